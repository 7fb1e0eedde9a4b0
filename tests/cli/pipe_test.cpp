// pipe as users meet it: the built binary over capture files of every kind and
// over live UDP, checking the exact bytes on standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/mpegts.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using testing::Bytes;
using testing::RtpBuilder;
using testing::RunBinary;
using testing::TempDir;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // capture time of the first frame, ns
constexpr int64_t kMs = 1'000'000;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Concat(const std::vector<Bytes>& parts) {
  std::string s;
  for (const auto& p : parts) s += Str(p);
  return s;
}

// One datagram of a test capture, with its capture offset.
struct Datagram {
  Bytes bytes;
  int64_t atMs = 0;
};

void SavePcap(const std::string& path, const std::vector<Datagram>& dgs) {
  testing::PcapWriter w;
  for (const auto& d : dgs) w.Add(kT0 + d.atMs * kMs, testing::EthernetUdp(d.bytes));
  w.Save(path);
}

// An RTP packet of stream ssrc with a payload that names its sequence number.
Bytes Rtp(uint16_t seq, uint32_t ssrc = 0x11223344, uint8_t pt = 96) {
  Bytes payload = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0xC0, 0xDE};
  return RtpBuilder().seq(seq).ssrc(ssrc).pt(pt).ts(seq * 160u).payload(payload).Build();
}

// A mixed capture: RTP packets of several shapes, RTCP, a UDP datagram that is
// not RTP, and frames that carry no UDP at all.
struct Mixed {
  std::vector<Bytes> rtp;       // the RTP datagrams, in capture order
  std::vector<Bytes> payloads;  // their payloads (padding removed)
};

Mixed WriteMixedCaptures(const TempDir& dir) {
  Mixed m;
  const Bytes plain = RtpBuilder().seq(1).payload({1, 2, 3, 4, 5}).Build();
  const Bytes withCSRC = [] {
    RtpBuilder b;
    b.seq(2).payload({6, 7});
    b.CSRC = {0xAAAAAAAA, 0xBBBBBBBB};
    return b.Build();
  }();
  const Bytes withExt = RtpBuilder().seq(3).element(1, {0x42}).payload({8, 9, 10}).Build();
  const Bytes padded = RtpBuilder().seq(4).payload({11, 12}).padding(3).Build();
  const Bytes empty = RtpBuilder().seq(5).Build();  // no payload: writes nothing with --payload
  const Bytes otherStream = RtpBuilder().seq(900).ssrc(0x55667788).pt(0).payload({13}).Build();
  m.rtp = {plain, withCSRC, withExt, padded, empty, otherStream};
  m.payloads = {{1, 2, 3, 4, 5}, {6, 7}, {8, 9, 10}, {11, 12}, {}, {13}};

  const Bytes sr = testing::RtcpSenderReport(0x11223344, 1000, 5, 500);
  const Bytes notRTP = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
  // Version 2 and long enough to look like RTP, but the extension runs past the end.
  const Bytes brokenRTP = {0x90, 96, 0, 6, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0xBE, 0xDE, 0x00, 0x09};

  testing::IPv4Header tcpHeader;
  tcpHeader.Protocol = 6;
  testing::PcapWriter pcap;
  testing::PcapngWriter pcapng;
  pcapng.Interface(1);
  testing::RTPDumpWriter rd;
  int64_t t = 0;
  auto udp = [&](const Bytes& dg) {
    pcap.Add(kT0 + t * kMs, testing::EthernetUdp(dg));
    pcapng.Packet(static_cast<uint64_t>((kT0 + t * kMs) / 1000), testing::EthernetUdp(dg));
    rd.Own(static_cast<uint32_t>(t), dg);
    ++t;
  };
  auto other = [&](const Bytes& frame) {
    pcap.Add(kT0 + t * kMs, frame);
    pcapng.Packet(static_cast<uint64_t>((kT0 + t * kMs) / 1000), frame);
    ++t;
  };
  udp(plain);
  other(testing::ArpFrame());
  udp(sr);
  udp(withCSRC);
  other(testing::EthernetFrame(0x0800, testing::IPv4Packet(tcpHeader, testing::TcpSegment(1, 2, {1, 2}))));
  udp(notRTP);
  udp(withExt);
  udp(brokenRTP);
  udp(padded);
  udp(empty);
  udp(otherStream);
  pcap.Save(dir.File("mixed.pcap"));
  pcapng.Save(dir.File("mixed.pcapng"));
  rd.Write(dir.File("mixed.rtpdump"));
  // The same capture cut short in its last record still ends cleanly.
  Bytes cut = pcap.Data();
  Bytes partial = testing::PcapWriter().Add(kT0, testing::EthernetUdp(plain)).Data();
  cut.insert(cut.end(), partial.begin() + 24, partial.end() - 10);
  testing::WriteFile(dir.File("cut.pcap"), cut);
  return m;
}

TEST(PipeCommand, WritesExactlyTheRTPDatagramsOfEveryFileKind) {
  TempDir dir;
  const Mixed m = WriteMixedCaptures(dir);
  for (const char* name : {"mixed.pcap", "mixed.pcapng", "mixed.rtpdump", "cut.pcap"}) {
    SCOPED_TRACE(name);
    auto raw = RunBinary({"pipe", dir.File(name)});
    EXPECT_EQ(raw.ExitCode, 0) << raw.Stderr;
    EXPECT_EQ(raw.Stdout, Concat(m.rtp));
    // Warn level by default: a normal run says nothing; a capture cut short
    // says where.
    if (std::string(name) == "cut.pcap") {
      EXPECT_NE(raw.Stderr.find(dir.File(name) + ": capture ends in the middle of record 12\n"),
                std::string::npos)
          << raw.Stderr;
    } else {
      EXPECT_EQ(raw.Stderr, "");
    }

    auto payload = RunBinary({"pipe", dir.File(name), "--payload"});
    EXPECT_EQ(payload.ExitCode, 0) << payload.Stderr;
    EXPECT_EQ(payload.Stdout, Concat(m.payloads));
  }
}

TEST(PipeCommand, InfoLevelLogsOnStandardErrorOnly) {
  TempDir dir;
  const Mixed m = WriteMixedCaptures(dir);
  auto r = RunBinary({"pipe", dir.File("mixed.pcap"), "--log-level", "info", "--jitter-buffer", "50",
                      "--reorder-window", "8"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, Concat(m.rtp));
  // Standard error is a file here, so the lines are plain.
  EXPECT_NE(r.Stderr.find("] INFO: Piping from " + dir.File("mixed.pcap") + "\n"), std::string::npos)
      << r.Stderr;
  EXPECT_NE(r.Stderr.find("] INFO: Jitter buffer enabled: 50ms latency, 8 packet window\n"),
            std::string::npos)
      << r.Stderr;
  EXPECT_EQ(r.Stderr.find('\x1b'), std::string::npos) << r.Stderr;
}

TEST(PipeCommand, SourceErrorsFailWithExitCode1) {
  TempDir dir;
  auto r = RunBinary({"pipe", dir.File("missing.pcap")});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_TRUE(r.Stderr.starts_with("Error: ")) << r.Stderr;
  EXPECT_NE(r.Stderr.find("missing.pcap"), std::string::npos) << r.Stderr;
}

// ---- MPEG-TS payloads --------------------------------------------------------

bool HaveFfprobe() { return std::system("ffprobe -version >/dev/null 2>&1") == 0; }

// ffprobe's view of a file: "format=...;programs=...;streams=codec,codec".
std::string Probe(const std::string& path) {
  std::string cmd =
      "ffprobe -v error -show_entries format=format_name,nb_programs:stream=codec_name "
      "-of compact=p=0:nk=0 '" +
      path + "' 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(PipeCommand, PayloadOfMpegTsOverRtpIsTheTransportStream) {
  TempDir dir;
  const Bytes ts = testing::MpegTsStream(60);
  const std::vector<Bytes> rtp = testing::MpegTsOverRtp(ts, 0xCAFEF00D, 65500);  // crosses the wrap
  std::vector<Datagram> dgs;
  for (size_t i = 0; i < rtp.size(); ++i) {
    dgs.push_back({rtp[i], static_cast<int64_t>(i)});
    if (i % 20 == 0) dgs.push_back({testing::RtcpSenderReport(0xCAFEF00D), static_cast<int64_t>(i)});
  }
  SavePcap(dir.File("ts.pcap"), dgs);

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--jitter-buffer", "100"}, {"--pt", "33", "--ssrc", "0xcafef00d"}}) {
    std::vector<std::string> args = {"pipe", dir.File("ts.pcap"), "--payload"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunBinary(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    ASSERT_EQ(r.Stdout.size(), ts.size());
    EXPECT_TRUE(r.Stdout == Str(ts));
  }

  if (!HaveFfprobe())
    GTEST_SKIP() << "ffprobe not installed: the stream's bytes were checked, not its decoding";
  auto r = RunBinary({"pipe", dir.File("ts.pcap"), "--payload"});
  testing::WriteFile(dir.File("out.ts"), Bytes(r.Stdout.begin(), r.Stdout.end()));
  const std::string probe = Probe(dir.File("out.ts"));
  EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;
  EXPECT_NE(probe.find("format_name=mpegts"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_programs=1"), std::string::npos) << probe;
  EXPECT_EQ(probe.find("rror"), std::string::npos) << probe;
}

// A capture from a real ffmpeg sender, with the payload stream it must give.
TEST(PipeCommand, PayloadOfRealFfmpegCaptureMatchesItsTransportStream) {
  const std::string data = testing::TestdataDir();
  if (data.empty()) GTEST_SKIP() << "shared test captures not present";
  const std::string pcap = data + "/real-senders/c_ffmpeg_mpegts.pcap";
  const std::string want = data + "/real-senders/c_ffmpeg_mpegts.rtp-payload.ts";
  if (!std::filesystem::exists(pcap) || !std::filesystem::exists(want)) GTEST_SKIP() << "capture absent";
  const Bytes expected = testing::ReadFile(want);
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--jitter-buffer", "20"}}) {
    std::vector<std::string> args = {"pipe", pcap, "--payload"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunBinary(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    ASSERT_EQ(r.Stdout.size(), expected.size());
    EXPECT_TRUE(r.Stdout == Str(expected)) << "payload stream differs";
  }
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe not installed";
  TempDir dir;
  auto r = RunBinary({"pipe", pcap, "--payload"});
  testing::WriteFile(dir.File("out.ts"), Bytes(r.Stdout.begin(), r.Stdout.end()));
  const std::string probe = Probe(dir.File("out.ts"));
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;
  EXPECT_NE(probe.find("format_name=mpegts"), std::string::npos) << probe;
}

// ---- Reordering ----------------------------------------------------------------

TEST(PipeCommand, JitterBufferPutsPacketsInSequenceOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint16_t, int64_t>> in;  // sequence number, capture offset in ms
    std::vector<std::string> flags;
    std::vector<uint16_t> want;
  };
  const std::vector<Case> cases = {
      {"without the buffer: capture order", {{1, 0}, {3, 1}, {2, 2}, {2, 3}, {4, 4}}, {}, {1, 3, 2, 2, 4}},
      {"reordered, duplicate dropped",
       {{1, 0}, {3, 1}, {2, 2}, {2, 3}, {5, 4}, {4, 5}, {6, 6}},
       {"--jitter-buffer", "100"},
       {1, 2, 3, 4, 5, 6}},
      {"late packet dropped",
       {{1, 0}, {2, 1}, {3, 2}, {2, 3}, {1, 4}, {4, 5}},
       {"--jitter-buffer", "100"},
       {1, 2, 3, 4}},
      {"held packets come out at end of input",
       {{10, 0}, {12, 1}, {14, 2}, {13, 3}},
       {"--jitter-buffer", "1000"},
       {10, 12, 13, 14}},
      // Window 2: when 4 and 5 are held together the window is full, 4 goes
      // out by force and 2 and 3 are late.
      {"small window forces release",
       {{1, 0}, {4, 1}, {5, 2}, {2, 3}, {3, 4}},
       {"--jitter-buffer", "1000", "--reorder-window", "2"},
       {1, 4, 5}},
      {"window 1 releases in arrival order, late dropped",
       {{1, 0}, {3, 1}, {2, 2}, {4, 3}},
       {"--jitter-buffer", "1000", "--reorder-window", "1"},
       {1, 3, 4}},
      // Latency in capture times: 3 has waited 150 ms when 4 arrives.
      {"latency by capture times forces release",
       {{1, 0}, {3, 10}, {4, 160}, {2, 170}},
       {"--jitter-buffer", "100"},
       {1, 3, 4}},
      {"latency not reached keeps waiting for the gap",
       {{1, 0}, {3, 10}, {4, 60}, {2, 70}},
       {"--jitter-buffer", "100"},
       {1, 2, 3, 4}},
      {"sequence wrap",
       {{65534, 0}, {0, 1}, {65535, 2}, {1, 3}},
       {"--jitter-buffer", "100"},
       {65534, 65535, 0, 1}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Datagram> dgs;
    for (const auto& [seq, at] : c.in) dgs.push_back({Rtp(seq), at});
    SavePcap(dir.File("r.pcap"), dgs);
    std::vector<std::string> args = {"pipe", dir.File("r.pcap")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = RunBinary(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    std::vector<Bytes> want;
    for (uint16_t s : c.want) want.push_back(Rtp(s));
    EXPECT_EQ(r.Stdout, Concat(want));
  }
}

TEST(PipeCommand, JitterBufferKeepsStreamsApart) {
  TempDir dir;
  // Two streams interleaved, each reordered on its own.
  SavePcap(dir.File("two.pcap"),
           {{Rtp(1, 0xA)}, {Rtp(100, 0xB)}, {Rtp(3, 0xA)}, {Rtp(102, 0xB)}, {Rtp(2, 0xA)}, {Rtp(101, 0xB)}});
  auto r = RunBinary({"pipe", dir.File("two.pcap"), "--jitter-buffer", "100"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout,
            Concat({Rtp(1, 0xA), Rtp(100, 0xB), Rtp(2, 0xA), Rtp(3, 0xA), Rtp(101, 0xB), Rtp(102, 0xB)}));
}

// ---- Filters -------------------------------------------------------------------

TEST(PipeCommand, SSRCAndPayloadTypeFilters) {
  TempDir dir;
  const Bytes a1 = Rtp(1, 0x1A2B3C4D, 96), b1 = Rtp(1, 0x0BADCAFE, 0), a2 = Rtp(2, 0x1A2B3C4D, 97),
              b2 = Rtp(2, 0x0BADCAFE, 96);
  SavePcap(dir.File("f.pcap"), {{a1}, {b1}, {a2}, {b2}});
  struct Case {
    std::vector<std::string> flags;
    std::vector<Bytes> want;
  };
  const std::vector<Case> cases = {
      {{"--ssrc", "0x1A2B3C4D"}, {a1, a2}},
      {{"--ssrc", "0X1A2B3C4D"}, {a1, a2}},
      {{"--ssrc", "0x1a2b3c4d"}, {a1, a2}},
      {{"--ssrc", "439041101"}, {a1, a2}},
      {{"--ssrc", "0x00000000BADCAFE"}, {b1, b2}},
      {{"--ssrc", "4294967295"}, {}},
      {{"--pt", "96"}, {a1, b2}},
      {{"--pt", "0"}, {b1}},
      {{"--pt", "-1"}, {a1, b1, a2, b2}},
      {{"--pt", "96", "--ssrc", "0x0badcafe"}, {b2}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pipe", dir.File("f.pcap")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(c.flags[0] + " " + c.flags[1]);
    auto r = RunBinary(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, Concat(c.want));
  }
}

// At the end pipe says what it did: packets written, left out by the
// filters, and dropped by the reorder buffer as late or duplicate (at info
// level); and a filter that let nothing through is a warning, shown by
// default, naming the streams that were there.
TEST(PipeCommand, TellsWhatItWroteAndWhatItLeftOut) {
  TempDir dir;
  // Stream A: 1, 3, 3 (a duplicate while 3 is held), 2, 1 (late), 4; stream B: two packets.
  SavePcap(dir.File("f.pcap"), {{Rtp(1)},
                                {Rtp(3)},
                                {Rtp(3)},
                                {Rtp(1, 0x0BADCAFE, 0)},
                                {Rtp(2)},
                                {Rtp(1)},
                                {Rtp(2, 0x0BADCAFE, 0)},
                                {Rtp(4)}});
  struct Case {
    std::vector<std::string> flags;
    std::string wantLine;  // the end-of-run line; empty: none
    std::string wantWarning;
  };
  const std::vector<Case> cases = {
      {{"--log-level", "info"}, "Wrote 8 packets; 0 filtered out\n", ""},
      {{"--log-level", "info", "--ssrc", "0x11223344", "--jitter-buffer", "100"},
       "Wrote 4 packets; 2 filtered out; reorder buffer dropped 1 late, 1 duplicate\n",
       ""},
      {{}, "", ""},  // the line is at info level; pipe logs warnings only by default
      {{"--ssrc", "0x12345678", "--pt", "8"},
       "",
       "WARN: No RTP packet matched --ssrc 0x12345678 --pt 8; seen: SSRC 0x0BADCAFE (PT 0), SSRC 0x11223344 "
       "(PT 96)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pipe", dir.File("f.pcap")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(args.size() > 2 ? args[2] + " " + args.back() : "no flags");
    auto r = RunBinary(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr.find("Wrote ") != std::string::npos, !c.wantLine.empty()) << r.Stderr;
    if (!c.wantLine.empty()) { EXPECT_TRUE(r.Stderr.ends_with("] INFO: " + c.wantLine)) << r.Stderr; }
    if (c.wantWarning.empty()) {
      EXPECT_EQ(r.Stderr.find("WARN"), std::string::npos) << r.Stderr;
    } else {
      EXPECT_NE(r.Stderr.find(c.wantWarning), std::string::npos) << r.Stderr;
      EXPECT_EQ(r.Stdout, "");
    }
  }
}

// An SSRC filter that holds no number, anything after it, or one wider than
// 32 bits, is refused before the source is opened (the source here does not
// exist).
TEST(PipeCommand, InvalidSSRCFilterIsRefused) {
  for (const char* text : {"zz", "0x", "0X", "x12", "-1", " 12", "12 ", "0x45393F08junk", "1e3",
                           "0x100000000", "4294967296", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    auto r = RunBinary({"pipe", "/nonexistent/in.pcap", "--ssrc", text});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_TRUE(r.Stderr.starts_with(std::string("Error: invalid SSRC filter: ") + text + "\n")) << r.Stderr;
  }
}

// ---- Reader going away -----------------------------------------------------------

// `pipe ... | head -c 1000` ends quietly: by SIGPIPE or with 0, no error text,
// also when the shell started it with SIGPIPE ignored.
TEST(PipeCommand, ReaderClosingThePipeEndsQuietly) {
  TempDir dir;
  std::vector<Datagram> dgs;
  for (uint16_t i = 0; i < 3000; ++i) dgs.push_back({RtpBuilder().seq(i).payloadSize(1316).Build(), i});
  SavePcap(dir.File("big.pcap"), dgs);
  for (const char* trap : {"", "trap '' PIPE; "}) {
    SCOPED_TRACE(trap);
    // bash -c '<script>' <binary> <capture> <stderr file>; the script's own
    // single quotes are escaped for the outer shell.
    const std::string script =
        std::string(trap) + "\"$0\" pipe \"$1\" 2>\"$2\" | head -c 1000 | wc -c; echo \"${PIPESTATUS[0]}\"";
    std::string quoted;
    for (char ch : script) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    const std::string cmd = "bash -c '" + quoted + "' '" KVOR_BINARY "' '" + dir.File("big.pcap") + "' '" +
                            dir.File("err.txt") + "'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    const bool quiet = out == "1000\n141\n" || out == "1000\n0\n";
    EXPECT_TRUE(quiet) << out;
    auto err = testing::ReadFile(dir.File("err.txt"));
    EXPECT_EQ(Str(err), "");
  }
}

// ---- Live UDP --------------------------------------------------------------------

// A running `pipe` process with its standard output readable.
struct Child {
  pid_t pid = -1;
  int out = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

void StartPipe(Child& c, const std::vector<std::string>& args) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(fds[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string bin = KVOR_BINARY;
    argv.push_back(bin.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  c.out = fds[0];
}

// Sends numbered packets to dest every 5 ms until `want` of them came out of
// the process (packets sent before it listened are lost), at most 2000 packets
// or 10 s. The output must be whole packets, consecutive, each exactly as sent.
void SendAndCheck(Child& c, const std::string& destIP, uint16_t port, bool payloadOnly) {
  const size_t want = 30;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, destIP.c_str(), &dst.sin_addr);
  if (destIP.starts_with("239.")) {
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  }
  auto packet = [](uint16_t seq) {
    return RtpBuilder().seq(seq).ssrc(0x5EED).payloadSize(100, static_cast<uint8_t>(seq)).Build();
  };
  const size_t size = payloadOnly ? 100 : packet(0).size();
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (uint16_t seq = 0;
       seq < 2000 && out.size() < want * size && std::chrono::steady_clock::now() < deadline; ++seq) {
    const Bytes p = packet(seq);
    ::sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    pollfd pfd{c.out, POLLIN, 0};
    while (::poll(&pfd, 1, 5) > 0) {
      char buf[65536];
      ssize_t n = ::read(c.out, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(s);
  ASSERT_GE(out.size(), want * size) << "too little came through";
  ASSERT_EQ(out.size() % size, 0u);
  // The first packet that came through names where the run starts (its
  // sequence number, or with --payload the low byte that fills its payload).
  const uint16_t seq0 =
      payloadOnly ? static_cast<uint8_t>(out[0])
                  : static_cast<uint16_t>((static_cast<uint8_t>(out[2]) << 8) | static_cast<uint8_t>(out[3]));
  for (size_t i = 0; i * size < out.size(); ++i) {
    const Bytes p = packet(static_cast<uint16_t>(seq0 + i));
    const std::string wantPacket = payloadOnly ? Str(Bytes(p.end() - 100, p.end())) : Str(p);
    ASSERT_EQ(out.substr(i * size, size), wantPacket) << "packet " << i;
  }
}

TEST(PipeLive, UnicastDatagramsReachStandardOutput) {
  for (bool payload : {false, true}) {
    SCOPED_TRACE(payload ? "--payload" : "raw");
    const uint16_t port = testing::FreeUDPPort();
    Child c;
    std::vector<std::string> args = {"pipe", "udp://127.0.0.1:" + std::to_string(port)};
    if (payload) args.push_back("--payload");
    StartPipe(c, args);
    SendAndCheck(c, "127.0.0.1", port, payload);
  }
}

// Multicast runs inside a private network namespace: the test re-executes
// this binary under `unshare -n` with only itself selected.
TEST(PipeLive, MulticastDatagramsReachStandardOutput) {
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  ASSERT_EQ(std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo"), 0);
  Child c;
  StartPipe(c, {"pipe", "udp://239.1.1.1:5004", "--iface", "lo", "--payload"});
  SendAndCheck(c, "239.1.1.1", 5004, true);
}

}  // namespace
}  // namespace kvor::cli
