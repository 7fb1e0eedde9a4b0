// sdp as users meet it: the built binary over capture files and live loopback
// UDP, the description it prints, and a player (ffprobe) reading that
// description while the stream is sent to the described port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/live.hpp"
#include "support/mpegts.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Bytes;
using testing::RtpBuilder;
using testing::RunBinary;
using testing::RunResult;
using testing::TempDir;
using testing::UdpSender;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // capture time of the first frame, ns
constexpr int64_t kMs = 1'000'000;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The description with its origin line taken out: that line carries the
// current time, so two runs differ there. The line itself is checked here.
std::string WithoutOrigin(const std::string& sdp) {
  static const std::regex origin(R"(o=- (\d+) \1 IN IP4 0\.0\.0\.0\n)");
  std::smatch m;
  if (!std::regex_search(sdp, m, origin)) return "<no origin line>\n" + sdp;
  return m.prefix().str() + m.suffix().str();
}

// The session lines (origin taken out) for a connection address.
std::string Header(const std::string& address) {
  return "v=0\ns=RTP Session\nc=IN IP4 " + address + "\nt=0 0\n";
}

// One media description.
std::string Media(const std::string& mline, const std::string& rtpmap, uint32_t ssrc) {
  return mline + "\n" + rtpmap + "\na=ssrc:" + std::to_string(ssrc) + " cname:observed-stream\na=recvonly\n";
}

Bytes Rtp(uint16_t seq, uint32_t ssrc, uint8_t pt) {
  return RtpBuilder().seq(seq).ssrc(ssrc).pt(pt).ts(seq * 160u).payloadSize(160).Build();
}

// A capture of two streams to port 7000 with RTCP and a datagram that is not
// RTP between them: the PCMA stream appears first, the PCMU stream (with the
// larger SSRC) second.
void WriteTwoStreamCaptures(const TempDir& dir) {
  testing::UdpEndpoints to;
  to.DstPort = 7000;
  const std::vector<Bytes> dgs = {
      Rtp(1, 0xB0B, 8),
      testing::RtcpSenderReport(0xFFFFFFF0),
      Rtp(1, 0xFFFFFFF0, 0),
      Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C},
      Rtp(2, 0xB0B, 8),
      Rtp(2, 0xFFFFFFF0, 0),
  };
  testing::PcapWriter pcap;
  testing::PcapngWriter pcapng;
  pcapng.Interface(1);
  testing::RTPDumpWriter rd;
  for (size_t i = 0; i < dgs.size(); ++i) {
    const int64_t at = kT0 + static_cast<int64_t>(i) * 20 * kMs;
    pcap.Add(at, testing::EthernetUdp(dgs[i], to));
    pcapng.Packet(static_cast<uint64_t>(at / 1000), testing::EthernetUdp(dgs[i], to));
    rd.Own(static_cast<uint32_t>(i * 20), dgs[i]);
  }
  pcap.Save(dir.File("two.pcap"));
  pcapng.Save(dir.File("two.pcapng"));
  rd.Write(dir.File("two.rtpdump"));
}

// ---- Files -----------------------------------------------------------------------

// A file is described at 0.0.0.0 (any address) with the port its packets
// were sent to, one media description per stream in order of first
// appearance, and read to its end without waiting for --duration.
TEST(SDPCommand, FileStreamsAreDescribedAtTheirCapturedPorts) {
  TempDir dir;
  WriteTwoStreamCaptures(dir);
  // rtpdump records one destination for the whole file in its header.
  const std::string want = Header("0.0.0.0") +
                           Media("m=audio 7000 RTP/AVP 8", "a=rtpmap:8 PCMA/8000", 0xB0B) +
                           Media("m=audio 7000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", 0xFFFFFFF0) + "\n";
  const std::string wantRTPDump = std::regex_replace(want, std::regex(" 7000 "), " 5004 ");
  // The source as the log line names it: an rtpdump file by its recorded sender.
  const std::pair<std::string, std::string> files[] = {{"two.pcap", dir.File("two.pcap")},
                                                       {"two.pcapng", dir.File("two.pcapng")},
                                                       {"two.rtpdump", "127.0.0.1:5004 (rtpdump)"}};
  for (const auto& [name, address] : files) {
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--duration", "1h"}}) {
      SCOPED_TRACE(name + (extra.empty() ? "" : " " + extra[0] + " " + extra[1]));
      std::vector<std::string> args = {"sdp", dir.File(name), "--no-ansi"};
      args.insert(args.end(), extra.begin(), extra.end());
      const auto start = std::chrono::steady_clock::now();
      const RunResult r = RunBinary(args, "", 20);
      EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
      EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
      EXPECT_EQ(WithoutOrigin(r.Stdout), name == "two.rtpdump" ? wantRTPDump : want);
      // A file is not waited for: the log says so.
      EXPECT_TRUE(Contains(r.Stderr, "INFO: Observing " + address + " to its end\n")) << r.Stderr;
    }
  }
}

TEST(SDPCommand, NothingToDescribeIsAnError) {
  TempDir dir;
  testing::PcapWriter rtcpOnly;
  rtcpOnly.Add(kT0, testing::EthernetUdp(testing::RtcpSenderReport(0x1234)));
  rtcpOnly.Add(kT0 + kMs, testing::EthernetUdp(testing::RtcpReceiverReport(0x1234, 0x99, 0, 0, 0)));
  rtcpOnly.Save(dir.File("rtcp.pcap"));
  testing::PcapWriter().Add(kT0, testing::ArpFrame()).Save(dir.File("arp.pcap"));

  const std::string silentPort = "udp://127.0.0.1:" + std::to_string(testing::FreeUDPPort());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"sdp", dir.File("rtcp.pcap")},
           {"sdp", dir.File("arp.pcap")},
           {"sdp", silentPort, "--duration", "300ms"},
       }) {
    SCOPED_TRACE(args[1]);
    std::vector<std::string> quiet = args;
    quiet.insert(quiet.end(), {"--log-level", "warn"});
    const RunResult r = RunBinary(quiet, "", 20);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stdout, "");
    // A run that saw nothing is not a command-line mistake: no usage.
    EXPECT_EQ(r.Stderr, "Error: no RTP sessions detected\n");
  }
}

TEST(SDPCommand, BadFlagsAndSourcesAreCommandLineErrors) {
  TempDir dir;
  WriteTwoStreamCaptures(dir);
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the first line of standard error
  };
  const Case cases[] = {
      // --output did nothing here and is gone.
      {{"sdp", dir.File("two.pcap"), "--output", "json"}, "Error: unknown flag: --output"},
      {{"sdp", dir.File("two.pcap"), "--duration", "-1s"},
       "Error: invalid value -1s for --duration: must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = RunBinary(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(Lines(r.Stderr).at(0), c.want) << r.Stderr;
    EXPECT_TRUE(Contains(r.Stderr, "Usage:\n  kvor-rtpdump sdp <source> [flags]\n")) << r.Stderr;
  }
  // A source that cannot be opened is a run error: one line, no usage.
  for (const auto& [source, want] : std::vector<std::pair<std::string, std::string>>{
           {dir.File("missing.pcap"), "Error: source not found: " + dir.File("missing.pcap") + "\n"},
           {"udp://127.0.0.1:99999", "Error: invalid address 127.0.0.1:99999: unknown port 99999\n"}}) {
    SCOPED_TRACE(source);
    const RunResult r = RunBinary({"sdp", source});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, want);
  }
  // An unknown log level is only warned about.
  const RunResult r = RunBinary({"sdp", dir.File("two.pcap"), "--log-level", "loud", "--no-ansi"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(Contains(r.Stderr, "WARN: unknown log level \"loud\"")) << r.Stderr;
  EXPECT_TRUE(Contains(r.Stdout, "m=audio 7000 RTP/AVP 0\n")) << r.Stdout;
}

TEST(SDPCommand, FailedWriteIsAnErrorWithoutUsage) {
  if (!testing::HaveDevFull()) GTEST_SKIP() << testing::kNoDevFull;
  TempDir dir;
  WriteTwoStreamCaptures(dir);
  std::string output;
  const int rc = testing::RunCommand(
      {"sh", "-c", "\"$0\" sdp \"$1\" --log-level warn >/dev/full", KVOR_BINARY, dir.File("two.pcap")}, "",
      &output);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(output, "Error: write stdout: no space left on device\n");
}

// ---- Live UDP ----------------------------------------------------------------------

// The description of a live source names the address and port of the source
// string, observes for --duration and no longer.
TEST(SDPCommand, LiveSourceGivesItsAddressAndPort) {
  struct Case {
    std::string source;      // with %d for the port
    std::string sendTo;      // where the sender sends
    std::string connection;  // the c= line
  };
  const Case cases[] = {
      {"udp://127.0.0.1:%d", "127.0.0.1", "c=IN IP4 127.0.0.1"},
      {"udp://0.0.0.0:%d", "127.0.0.1", "c=IN IP4 0.0.0.0"},
      // Every local address: 0.0.0.0 in the description (an empty address is refused by players).
      {"udp://:%d", "127.0.0.1", "c=IN IP4 0.0.0.0"},
      {"udp://[::1]:%d", "::1", "c=IN IP6 ::1"},
  };
  for (const auto& c : cases) {
    const uint16_t port = testing::FreeUDPPort();
    const std::string source = std::regex_replace(c.source, std::regex("%d"), std::to_string(port));
    SCOPED_TRACE(source);
    UdpSender sender(c.sendTo, port, testing::PcmuStream(0x5151), milliseconds(20), 250);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunBinary({"sdp", source, "--duration", "1s", "--no-ansi"}, "", 20);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(sender.Running()) << "the observation outlasted the traffic";
    EXPECT_GE(took, seconds(1));
    EXPECT_LT(took, seconds(4));
    if (c.sendTo == "::1" && Contains(r.Stderr, "address not available")) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const auto lines = Lines(r.Stdout);
    ASSERT_EQ(lines.size(), 10u) << r.Stdout;
    EXPECT_EQ(lines[3], c.connection);
    EXPECT_EQ(lines[5], "m=audio " + std::to_string(port) + " RTP/AVP 0");
    EXPECT_EQ(lines[7], "a=ssrc:20817 cname:observed-stream");
    EXPECT_EQ(lines[9], "");
    EXPECT_TRUE(Contains(r.Stderr, "INFO: Observing " + source + " for 1s\n")) << r.Stderr;
  }
}

// The group of a multicast source is the connection address. Inside a
// private network namespace, where the test may route multicast over lo.
TEST(SDPCommand, MulticastGroupIsTheConnectionAddress) {
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  ASSERT_EQ(std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo"), 0);
  UdpSender sender("239.1.1.1", 6000, testing::PcmuStream(4660), milliseconds(20), 250);
  const RunResult r = RunBinary({"sdp", "udp://239.1.1.1:6000", "--duration", "1s", "--iface", "lo"}, "", 20);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(WithoutOrigin(r.Stdout),
            Header("239.1.1.1") + Media("m=audio 6000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", 4660) + "\n");
}

// Ctrl-C (or SIGTERM) ends the observation early, and what was seen until
// then is described.
TEST(SDPCommand, InterruptEndsTheObservationWithTheDescription) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const uint16_t port = testing::FreeUDPPort();
    UdpSender sender("127.0.0.1", port, testing::PcmuStream(0x5151), milliseconds(10), 3000);
    testing::Child child(dir, {"sdp", "udp://127.0.0.1:" + std::to_string(port), "--duration", "1h"});
    ASSERT_TRUE(child.WaitSignalsTaken(seconds(20))) << child.Stderr();
    std::this_thread::sleep_for(milliseconds(300));  // some packets arrive
    child.Signal(sig);
    const int code = child.Wait(seconds(10));
    ASSERT_NE(code, -1) << "the observation did not end on the signal";
    EXPECT_EQ(code, 0) << child.Stderr();
    EXPECT_TRUE(Contains(child.Stdout(), "m=audio " + std::to_string(port) + " RTP/AVP 0\n"))
        << child.Stdout();
    EXPECT_TRUE(child.Stdout().ends_with("a=recvonly\n\n")) << child.Stdout();
  }
}

// ---- A player reads the description -------------------------------------------------

bool HaveFfprobe() { return std::system("ffprobe -version >/dev/null 2>&1") == 0; }

struct ProbeResult {
  int ExitCode = -1;
  std::vector<std::string> Streams;  // "codec,sample rate,channels" (audio) or "codec" of each stream
  std::string Output;                // everything ffprobe wrote
};

// ffprobe on an SDP file: it waits at most waitSec for packets, and is ended
// after limitSec.
ProbeResult Probe(const std::string& sdpPath, double waitSec, int limitSec) {
  ProbeResult r;
  r.ExitCode =
      testing::RunCommand({"timeout", std::to_string(limitSec), "ffprobe", "-v", "error", "-listen_timeout",
                           std::to_string(waitSec), "-protocol_whitelist", "file,udp,rtp", "-show_entries",
                           "stream=codec_name,sample_rate,channels", "-of", "csv", "-i", sdpPath},
                          "", &r.Output);
  // Streams of the input are "stream,..." lines; a stream inside an MPEG-TS
  // program is listed again as "program,stream,...".
  for (const auto& line : Lines(r.Output))
    if (line.starts_with("stream,")) r.Streams.push_back(line.substr(7));
  return r;
}

// As the issue's user does: observe a stream with sdp, save the description,
// and point ffprobe at it while the stream goes on arriving at that port.
TEST(SDPCommandWithPlayer, PlayerDecodesTheObservedStream) {
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe not installed";
  const std::vector<Bytes> ts = testing::MpegTsOverRtp(testing::MpegTsStream(1200), 0x7575);
  struct Case {
    std::string name;
    std::function<Bytes(int)> stream;
    std::string mline, rtpmap;  // with %d for the port
    std::string decoded;        // codec, sample rate and channels as ffprobe finds them
  };
  const std::vector<Case> cases = {
      {"PCMU", testing::PcmuStream(0x5151), "m=audio %d RTP/AVP 0", "a=rtpmap:0 PCMU/8000",
       "pcm_mulaw,8000,1"},
      // The transport stream's MPEG-1 audio, found through its program
      // (ffprobe names it by the stream type: mp2 or mp3).
      {"MPEG-TS", [&ts](int i) { return ts[static_cast<size_t>(i) % ts.size()]; }, "m=video %d RTP/AVP 33",
       "a=rtpmap:33 MP2T/90000", "mp[23],48000,1"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testing::FreeUDPPort();
    const auto withPort = [port](const std::string& s) {
      return std::regex_replace(s, std::regex("%d"), std::to_string(port));
    };
    UdpSender sender("127.0.0.1", port, c.stream, milliseconds(20), 600);
    const RunResult r = RunBinary(
        {"sdp", "udp://127.0.0.1:" + std::to_string(port), "--duration", "1s", "--log-level", "warn"}, "",
        20);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const auto lines = Lines(r.Stdout);
    ASSERT_GE(lines.size(), 7u) << r.Stdout;
    EXPECT_EQ(lines[3], "c=IN IP4 127.0.0.1");
    EXPECT_EQ(lines[5], withPort(c.mline));
    EXPECT_EQ(lines[6], c.rtpmap);

    const std::string path = dir.File(c.name + ".sdp");
    testing::WriteFile(path, Bytes(r.Stdout.begin(), r.Stdout.end()));
    const ProbeResult p = Probe(path, 5, 10);
    EXPECT_EQ(p.ExitCode, 0) << p.Output;
    ASSERT_EQ(p.Streams.size(), 1u) << p.Output;
    EXPECT_TRUE(std::regex_match(p.Streams[0], std::regex(c.decoded))) << p.Output;
    EXPECT_TRUE(sender.Running()) << "the stream ended before the player found it";
  }
}

// The description with each media description on a port pair of its own, so
// that ffmpeg, which opens a socket pair per media description, can open
// them all.
std::string WithDistinctPorts(const std::string& sdp) {
  std::set<uint16_t> used;
  std::string out;
  for (const auto& line : Lines(sdp)) {
    if (!line.starts_with("m=")) {
      out += line + "\n";
      continue;
    }
    uint16_t port = testing::FreeUDPPort();
    while (used.count(port) || used.count(static_cast<uint16_t>(port + 1)) ||
           used.count(static_cast<uint16_t>(port - 1)))
      port = testing::FreeUDPPort();
    used.insert(port);
    out += std::regex_replace(line, std::regex("^(m=\\w+) \\d+ "), "$1 " + std::to_string(port) + " ") + "\n";
  }
  return out;
}

size_t MediaCount(const std::string& sdp) {
  size_t n = 0;
  for (const auto& line : Lines(sdp)) n += line.starts_with("m=");
  return n;
}

// ffprobe's answer for a description it parsed while no packet came: the
// streams that the description itself announces (static payload types tell
// the codec, dynamic ones "unknown"), or for MPEG-TS, whose streams only
// the packets tell, the end of the wait.
void ExpectParsed(const ProbeResult& p, const std::string& sdp, const std::string& path) {
  const size_t media = MediaCount(sdp);
  if (Contains(sdp, " RTP/AVP 33\n")) {
    EXPECT_EQ(p.Output, path + ": Connection timed out\n");
    return;
  }
  EXPECT_EQ(p.ExitCode, 0) << p.Output;
  EXPECT_EQ(Lines(p.Output).size(), media) << p.Output;
  EXPECT_EQ(p.Streams.size(), media) << p.Output;
}

// Every public capture with RTP gives a description that ffprobe parses. No
// packet arrives (nothing plays the capture), so it ends after a short wait.
// ffmpeg cannot open a description of several streams on one port as it is
// (a second socket on the port is refused); such a description is also probed
// with a port of its own per stream.
TEST(SDPCommandWithPlayer, EveryTestCaptureGivesADescriptionThePlayerParses) {
  const std::string data = testing::TestdataDir();
  if (data.empty()) GTEST_SKIP() << "shared test captures not present";
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe not installed";
  // Captures whose descriptions differ only in SSRCs and time are probed once.
  struct Described {
    std::string capture;  // the first capture with these media descriptions
    std::string sdp;      // its description
  };
  std::map<std::string, Described> byMedia;
  size_t described = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() ||
        (ext != ".pcap" && ext != ".pcapng" && ext != ".rtpdump" && ext != ".rtp"))
      continue;
    const std::string path = entry.path().string();
    const RunResult r = RunBinary({"sdp", path, "--log-level", "error"}, "", 20);
    if (r.ExitCode != 0) {
      // No RTP in it, or a file the readers refuse: nothing to describe.
      EXPECT_EQ(r.ExitCode, 1) << path;
      EXPECT_EQ(r.Stdout, "") << path;
      continue;
    }
    ++described;
    std::string key;
    for (const auto& line : Lines(r.Stdout))
      if (!line.starts_with("o=") && !line.starts_with("a=ssrc:")) key += line + "\n";
    byMedia.emplace(key, Described{path, r.Stdout});
  }
  EXPECT_GE(described, 10u) << "fewer captures with RTP than expected";

  TempDir dir;
  const std::string asPrinted = dir.File("as-printed.sdp");
  const std::string apart = dir.File("apart.sdp");
  for (const auto& [key, d] : byMedia) {
    SCOPED_TRACE(d.capture);
    testing::WriteFile(asPrinted, Bytes(d.sdp.begin(), d.sdp.end()));
    const ProbeResult p = Probe(asPrinted, 0.3, 5);
    if (MediaCount(d.sdp) == 1) {
      ExpectParsed(p, d.sdp, asPrinted);
      continue;
    }
    const std::string distinct = WithDistinctPorts(d.sdp);
    EXPECT_TRUE(p.ExitCode == 0 || Contains(p.Output, "bind failed: Address already in use")) << p.Output;
    testing::WriteFile(apart, Bytes(distinct.begin(), distinct.end()));
    ExpectParsed(Probe(apart, 0.3, 5), distinct, apart);
  }
}

testing::ChildOptions RecorderOptions(const std::string& name) {
  testing::ChildOptions o;
  o.Name = name;
  return o;
}

testing::ChildOptions PlayerOptions(const std::string& name) {
  testing::ChildOptions o = RecorderOptions(name);
  o.Program = "ffmpeg";
  return o;
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Whether something on this machine holds UDP port on 127.0.0.1 (a bind fails).
bool PortTaken(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

// The whole road of a stream that nobody described, as a user takes it:
// ffmpeg sends H.264 or Opus over RTP with a dynamic payload type, record
// captures it, sdp describes the capture, and ffmpeg, pointed at that
// description, decodes the capture replayed to the described port. ffmpeg
// ends by itself once it has decoded the frames asked for (the stream holds
// a few more, since a decoder gives the last frames only at an end that a
// live stream never has).
TEST(SDPCommandWithPlayer, FfmpegDecodesAReplayThroughTheDescription) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  struct Case {
    std::string name;
    std::vector<std::string> encode;  // ffmpeg input and encoder arguments
    std::string mline;                // its start: media
    std::string rtpmap;
    std::string fmtpStart;  // the fmtp value's start; empty: no fmtp line
    std::string frames;     // ffmpeg's option for the frames to decode
  };
  const Case cases[] = {
      {"H.264",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=50", "-frames:v", "160", "-pix_fmt", "yuv420p",
        "-c:v", "libx264", "-bf", "0", "-g", "50"},
       "m=video",
       "a=rtpmap:96 H264/90000",
       "a=fmtp:96 packetization-mode=1; profile-level-id=",
       "-frames:v"},
      {"Opus",
       {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "3.2", "-c:a", "libopus"},
       "m=audio",
       "a=rtpmap:97 opus/48000/2",
       "",
       "-frames:a"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testing::FreeUDPPort();
    const std::string pcap = dir.File(c.name + ".pcapng");
    const std::string rtp = "rtp://127.0.0.1:" + std::to_string(port);
    {
      testing::Child record(
          dir,
          {"record", "udp://127.0.0.1:" + std::to_string(port), "--output-pcap", pcap, "--log-level", "warn"},
          RecorderOptions(c.name + "-record-"));
      ASSERT_TRUE(record.WaitSignalsTaken(seconds(20))) << record.Stderr();
      ASSERT_TRUE(testing::WaitFor([&] { return PortTaken(port); }, milliseconds(20000))) << record.Stderr();
      std::vector<std::string> send = {"timeout",   "60",    "ffmpeg",  "-hide_banner",
                                       "-loglevel", "error", "-nostdin"};
      send.insert(send.end(), c.encode.begin(), c.encode.end());
      // The payload types ffmpeg gives: 96 for video, 97 for audio.
      send.insert(send.end(), {"-f", "rtp", rtp});
      std::string out;
      ASSERT_EQ(testing::RunCommand(send, "", &out), 0) << out;
      std::this_thread::sleep_for(milliseconds(300));  // the last datagrams reach the recorder
      record.Signal(SIGINT);
      ASSERT_EQ(record.Wait(seconds(20)), 0) << record.Stderr();
    }

    const RunResult described = RunBinary({"sdp", pcap, "--log-level", "warn"}, "", 30);
    ASSERT_EQ(described.ExitCode, 0) << described.Stderr;
    const auto lines = Lines(described.Stdout);
    ASSERT_GE(lines.size(), 7u) << described.Stdout;
    // The port the stream was sent to, not a default.
    EXPECT_EQ(lines[5], c.mline + " " + std::to_string(port) + " RTP/AVP " + c.rtpmap.substr(9, 2));
    EXPECT_EQ(lines[6], c.rtpmap);
    if (!c.fmtpStart.empty()) {
      EXPECT_TRUE(lines[7].starts_with(c.fmtpStart)) << described.Stdout;
      EXPECT_TRUE(Contains(lines[7], "; sprop-parameter-sets=Z")) << described.Stdout;  // an SPS: 0x67...
    }
    const std::string sdpPath = dir.File(c.name + ".sdp");
    testing::WriteFile(sdpPath, Bytes(described.Stdout.begin(), described.Stdout.end()));

    // A player that timed out before the first datagram reached it (a busy
    // machine) gets one more replay; the frames must then all decode.
    size_t frames = 0;
    std::string playerErrors;
    for (int attempt = 0; attempt < 2 && frames != 150; ++attempt) {
      // One decoding thread: a frame-threaded decoder holds frames back.
      testing::Child player(
          dir,
          {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1", "-protocol_whitelist",
           "file,udp,rtp", "-i", sdpPath, c.frames, "150", "-f", "framecrc", "-"},
          PlayerOptions(c.name + "-player-" + std::to_string(attempt) + "-"));
      ASSERT_TRUE(testing::WaitFor([&] { return PortTaken(port); }, milliseconds(20000))) << player.Stderr();
      const RunResult replayed = RunBinary(
          {"replay", pcap, "--dest", "127.0.0.1:" + std::to_string(port), "--log-level", "warn"}, "", 30);
      EXPECT_EQ(replayed.ExitCode, 0) << replayed.Stderr;
      const int code = player.Wait(seconds(30));
      frames = 0;
      for (const auto& line : Lines(player.Stdout())) frames += !line.empty() && line[0] != '#';
      playerErrors = player.Stderr();
      if (frames == 150) { EXPECT_EQ(code, 0) << playerErrors; }
    }
    EXPECT_EQ(frames, 150u) << playerErrors;
  }
}

}  // namespace
}  // namespace kvor::cli
