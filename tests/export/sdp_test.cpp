#include "export/sdp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtp/payload_types.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::exporter {
namespace {

using testing::RtpBuilder;

const core::TimePoint kNow = core::FromUnix(1700000000, 999999999);

output::SSRCStats Row(uint8_t pt, uint32_t ssrc, uint32_t clockRateHz = 0) {
  output::SSRCStats row;
  row.PayloadType = pt;
  row.SSRC = ssrc;
  row.ClockRateHz = clockRateHz;
  return row;
}

output::RTPStats Snapshot(std::vector<output::SSRCStats> rows) {
  output::RTPStats stats;
  stats.Sessions = std::move(rows);
  return stats;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(GenerateSDP, WholeDescription) {
  const std::string header =
      "v=0\n"
      "o=- 1700000000 1700000000 IN IP4 0.0.0.0\n"
      "s=RTP Session\n";
  struct Case {
    std::string name;
    std::vector<output::SSRCStats> rows;
    std::string address;
    uint16_t port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no stream: the session lines alone", {}, "0.0.0.0", 5004, header + "c=IN IP4 0.0.0.0\nt=0 0\n"},
      {"one PCMU stream",
       {Row(0, 4660)},
       "239.1.1.1",
       5004,
       header + "c=IN IP4 239.1.1.1\n"
                "t=0 0\n"
                "m=audio 5004 RTP/AVP 0\n"
                "a=rtpmap:0 PCMU/8000\n"
                "a=ssrc:4660 cname:observed-stream\n"
                "a=recvonly\n"},
      {"two streams in the snapshot's order, one port, SSRC above 2^31 unsigned",
       {Row(8, 4294967295u), Row(96, 1, 90000)},
       "127.0.0.1",
       6000,
       header + "c=IN IP4 127.0.0.1\n"
                "t=0 0\n"
                "m=audio 6000 RTP/AVP 8\n"
                "a=rtpmap:8 PCMA/8000\n"
                "a=ssrc:4294967295 cname:observed-stream\n"
                "a=recvonly\n"
                "m=video 6000 RTP/AVP 96\n"
                "a=rtpmap:96 dynamic/90000\n"
                "a=ssrc:1 cname:observed-stream\n"
                "a=recvonly\n"},
      {"IPv6 connection address", {}, "ff0e::1", 5004, header + "c=IN IP6 ff0e::1\nt=0 0\n"},
  };
  const SDPGenerator gen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gen.GenerateSDP(Snapshot(c.rows), c.address, c.port, kNow), c.want);
  }
}

TEST(GenerateSDP, MediaAndRtpmapPerPayloadType) {
  struct Case {
    uint8_t pt;
    uint32_t clockRateHz;  // the stream's measured clock, 0 = unknown
    std::string media, rtpmap;
  };
  const Case cases[] = {
      {0, 0, "m=audio 5004 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"},
      {3, 0, "m=audio 5004 RTP/AVP 3", "a=rtpmap:3 GSM/8000"},
      {5, 0, "m=audio 5004 RTP/AVP 5", "a=rtpmap:5 DVI4/8000"},
      {6, 0, "m=audio 5004 RTP/AVP 6", "a=rtpmap:6 DVI4/16000"},
      {9, 0, "m=audio 5004 RTP/AVP 9", "a=rtpmap:9 G722/8000"},
      {10, 0, "m=audio 5004 RTP/AVP 10", "a=rtpmap:10 L16/44100/2"},
      {11, 0, "m=audio 5004 RTP/AVP 11", "a=rtpmap:11 L16/44100"},
      {14, 0, "m=audio 5004 RTP/AVP 14", "a=rtpmap:14 MPA/90000"},
      {17, 0, "m=audio 5004 RTP/AVP 17", "a=rtpmap:17 DVI4/22050"},
      {28, 0, "m=video 5004 RTP/AVP 28", "a=rtpmap:28 nv/90000"},
      {33, 0, "m=video 5004 RTP/AVP 33", "a=rtpmap:33 MP2T/90000"},
      // A static type keeps the profile's clock whatever was measured.
      {0, 16000, "m=audio 5004 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"},
      // Dynamic and unassigned types: the measured clock decides the media.
      {96, 0, "m=video 5004 RTP/AVP 96", "a=rtpmap:96 dynamic/90000"},
      {111, 48000, "m=audio 5004 RTP/AVP 111", "a=rtpmap:111 dynamic/48000"},
      {127, 90000, "m=video 5004 RTP/AVP 127", "a=rtpmap:127 dynamic/90000"},
      {20, 8000, "m=audio 5004 RTP/AVP 20", "a=rtpmap:20 dynamic/8000"},
      {2, 0, "m=video 5004 RTP/AVP 2", "a=rtpmap:2 dynamic/90000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pt) + " at " + std::to_string(c.clockRateHz));
    const auto lines = Lines(SDPGenerator{}.GenerateSDP(Snapshot({Row(c.pt, 7, c.clockRateHz)}), "", 5004));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[5], c.media);
    EXPECT_EQ(lines[6], c.rtpmap);
  }
}

// A dynamic type is announced as the format its payloads showed, with the
// fmtp line its decoder needs, on the port of its own description; a static
// type keeps the profile's name whatever was recognised.
TEST(GenerateSDP, RecognisedFormatsOfDynamicTypes) {
  const output::RTPStats stats =
      Snapshot({Row(96, 1, 90000), Row(97, 2, 48000), Row(98, 3, 90000), Row(0, 4, 8000), Row(99, 5)});
  const MediaDescription media[] = {
      {5004, rtp::PayloadFormat::H264, "packetization-mode=1; sprop-parameter-sets=Z0I=,aM4="},
      {5006, rtp::PayloadFormat::Opus, ""},
      {5008, rtp::PayloadFormat::VP8, ""},
      {5010, rtp::PayloadFormat::H264, "packetization-mode=1"},
      {5012, rtp::PayloadFormat::Unknown, ""},
  };
  const std::string sdp = SDPGenerator{}.GenerateSDP(stats, "0.0.0.0", media, kNow);
  const std::string want =
      "m=video 5004 RTP/AVP 96\n"
      "a=rtpmap:96 H264/90000\n"
      "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0I=,aM4=\n"
      "a=ssrc:1 cname:observed-stream\na=recvonly\n"
      "m=audio 5006 RTP/AVP 97\n"
      "a=rtpmap:97 opus/48000/2\n"
      "a=ssrc:2 cname:observed-stream\na=recvonly\n"
      "m=video 5008 RTP/AVP 98\n"
      "a=rtpmap:98 VP8/90000\n"
      "a=ssrc:3 cname:observed-stream\na=recvonly\n"
      "m=audio 5010 RTP/AVP 0\n"
      "a=rtpmap:0 PCMU/8000\n"
      "a=ssrc:4 cname:observed-stream\na=recvonly\n"
      "m=video 5012 RTP/AVP 99\n"
      "a=rtpmap:99 dynamic/90000\n"
      "a=ssrc:5 cname:observed-stream\na=recvonly\n";
  ASSERT_NE(sdp.find("t=0 0\n"), std::string::npos);
  EXPECT_EQ(sdp.substr(sdp.find("t=0 0\n") + 6), want);
}

TEST(GenerateSDP, ConnectionLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"239.1.1.1", "c=IN IP4 239.1.1.1"},
      {"0.0.0.0", "c=IN IP4 0.0.0.0"},
      {"", "c=IN IP4 0.0.0.0"},  // listening on every address
      {"::1", "c=IN IP6 ::1"},
      {"[::1]", "c=IN IP6 ::1"},
      {"::", "c=IN IP6 ::"},
      {"media.example", "c=IN IP4 media.example"},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Lines(SDPGenerator{}.GenerateSDP({}, address, 5004))[3], want);
  }
}

TEST(GenerateSDP, SessionIdAndVersionAreTheCurrentSecond) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto before = duration_cast<seconds>(core::Now().time_since_epoch()).count();
  const auto lines = Lines(SDPGenerator{}.GenerateSDP({}, "0.0.0.0", 5004));
  const auto after = duration_cast<seconds>(core::Now().time_since_epoch()).count();
  long long id = 0, version = 0;
  char addr[32] = {};
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "o=- %lld %lld IN IP4 %31s", &id, &version, addr), 3) << lines[1];
  EXPECT_GE(id, before);
  EXPECT_LE(id, after);
  EXPECT_EQ(version, id);
  EXPECT_STREQ(addr, "0.0.0.0");
}

// ---- A real player reads the descriptions --------------------------------------

bool HaveFfprobe() { return std::system("ffprobe -version >/dev/null 2>&1") == 0; }

// ffprobe on a description, ended after limitSec seconds. A description it
// accepts leaves it waiting for packets (exit 124 from `timeout`); a rejected
// one ends it at once with its complaint in the output.
std::vector<std::string> ProbeCommand(const std::string& sdpPath, int limitSec) {
  return {"timeout",
          std::to_string(limitSec),
          "ffprobe",
          "-v",
          "error",
          "-protocol_whitelist",
          "file,udp,rtp",
          "-show_entries",
          "stream=codec_name,sample_rate,channels",
          "-of",
          "csv=p=0",
          sdpPath};
}
constexpr int kTimedOut = 124;

struct ProbeResult {
  int ExitCode = -1;
  std::string Output;
};

// Runs the probes side by side, so that waiting for each costs the time of one.
std::vector<ProbeResult> ProbeAll(const std::vector<std::string>& sdpPaths, int limitSec) {
  std::vector<ProbeResult> results(sdpPaths.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sdpPaths.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i].ExitCode = testing::RunCommand(ProbeCommand(sdpPaths[i], limitSec), "", &results[i].Output);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

// Sends the streams, one packet of each every 20 ms, to host:port until stop
// is set or 250 rounds (5 s) have gone.
void SendStreams(const std::string& host, uint16_t port, std::vector<RtpBuilder> streams, uint32_t tsStep,
                 const std::atomic<bool>& stop) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ASSERT_EQ(inet_pton(AF_INET, host.c_str(), &to.sin_addr), 1);
  for (uint16_t i = 0; i < 250 && !stop; ++i) {
    for (auto& s : streams) {
      const auto pkt = s.seq(i).ts(i * tsStep).Build();
      sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
}

// ffprobe's stream list ("codec,rate,channels" lines) for the description
// while the streams are sent to host:port.
ProbeResult ProbeWhileSending(const std::string& sdpPath, const std::string& host, uint16_t port,
                              std::vector<RtpBuilder> streams, uint32_t tsStep) {
  ProbeResult r;
  std::atomic<bool> stop = false;
  std::thread probe([&] {
    r.ExitCode = testing::RunCommand(ProbeCommand(sdpPath, 10), "", &r.Output);
    stop = true;
  });
  SendStreams(host, port, std::move(streams), tsStep, stop);
  probe.join();
  return r;
}

void WriteText(const std::string& path, const std::string& text) {
  testing::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(GenerateSDPWithPlayer, DecodesTheDescribedStream) {
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe not installed";
  struct Case {
    uint8_t pt;
    size_t payloadSize;  // 20 ms of the codec
    uint32_t tsStep;     // 20 ms of the RTP clock
    std::string want;    // codec, sample rate, channels as the player decodes them
  };
  const Case cases[] = {
      {0, 160, 160, "pcm_mulaw,8000,1"},
      {8, 160, 160, "pcm_alaw,8000,1"},
      {10, 3528, 882, "pcm_s16be,44100,2"},
      // G722 samples at 16000 Hz on an 8000 Hz RTP clock.
      {9, 160, 160, "adpcm_g722,16000,1"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pt));
    const uint16_t port = testing::FreeUDPPort();
    const std::string path = dir.File("s.sdp");
    WriteText(path, SDPGenerator{}.GenerateSDP(Snapshot({Row(c.pt, 4660)}), "127.0.0.1", port));
    const auto r = ProbeWhileSending(
        path, "127.0.0.1", port, {RtpBuilder{}.pt(c.pt).ssrc(4660).payloadSize(c.payloadSize, 0)}, c.tsStep);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(r.Output, c.want + "\n");
  }
}

TEST(GenerateSDPWithPlayer, AcceptsEveryConnectionAddressForm) {
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe not installed";
  testing::TempDir dir;
  const std::vector<std::string> addresses = {"127.0.0.1", "0.0.0.0", "", "::1", "[::1]", "::"};
  std::vector<std::string> paths;
  std::set<uint16_t> ports;
  for (size_t i = 0; i < addresses.size(); ++i) {
    uint16_t port = testing::FreeUDPPort();  // each probe binds port and port + 1
    while (ports.count(port) || ports.count(static_cast<uint16_t>(port + 1)) ||
           ports.count(static_cast<uint16_t>(port - 1)))
      port = testing::FreeUDPPort();
    ports.insert(port);
    paths.push_back(dir.File("a" + std::to_string(i) + ".sdp"));
    WriteText(paths.back(), SDPGenerator{}.GenerateSDP(Snapshot({Row(0, 1)}), addresses[i], port));
  }
  const auto results = ProbeAll(paths, 3);
  for (size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE("address \"" + addresses[i] + "\"");
    EXPECT_EQ(results[i].ExitCode, kTimedOut) << results[i].Output;
    EXPECT_EQ(results[i].Output, "");
  }
  // The control: a connection line without an address is refused, so the
  // probes above can tell acceptance from refusal. The refusal comes at once;
  // its limit is long only so that a loaded machine cannot turn it into a
  // time-out.
  const std::string control = dir.File("control.sdp");
  WriteText(control, "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=RTP Session\nc=IN IP4 \nt=0 0\nm=audio " +
                         std::to_string(testing::FreeUDPPort()) + " RTP/AVP 0\na=rtpmap:0 PCMU/8000\n");
  const auto refused = ProbeAll({control}, 60);
  EXPECT_EQ(refused[0].ExitCode, 1) << refused[0].Output;
  EXPECT_NE(refused[0].Output, "");
}

// Multicast, where several media descriptions can share the port, runs inside
// a private network namespace: the test re-executes this binary under
// `unshare -n` with only itself selected.
TEST(GenerateSDPWithPlayer, MulticastDescriptions) {
  if (!HaveFfprobe()) GTEST_SKIP() << "ffprobe not installed";
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  ASSERT_EQ(std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo"), 0);
  testing::TempDir dir;
  const SDPGenerator gen;

  // Two streams on one group and port: one media description each.
  const std::string two = dir.File("two.sdp");
  WriteText(two, gen.GenerateSDP(Snapshot({Row(0, 1), Row(8, 2)}), "239.1.1.1", 5004));
  const auto r = ProbeWhileSending(
      two, "239.1.1.1", 5004,
      {RtpBuilder{}.pt(0).ssrc(1).payloadSize(160, 0), RtpBuilder{}.pt(8).ssrc(2).payloadSize(160, 0)}, 160);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "pcm_mulaw,8000,1\npcm_alaw,8000,1\n");

  // Every payload-type row the generator can write, in one description.
  std::vector<output::SSRCStats> rows;
  for (int pt = 0; pt < 128; ++pt) {
    if (rtp::LookupStaticPayloadType(static_cast<uint8_t>(pt)))
      rows.push_back(Row(static_cast<uint8_t>(pt), static_cast<uint32_t>(pt)));
  }
  rows.push_back(Row(96, 200, 0));
  rows.push_back(Row(111, 201, 48000));
  rows.push_back(Row(20, 202, 8000));
  const std::string all = dir.File("all.sdp");
  WriteText(all, gen.GenerateSDP(Snapshot(rows), "239.1.1.2", 5006));
  const auto results = ProbeAll({all}, 3);
  EXPECT_EQ(results[0].ExitCode, kTimedOut) << results[0].Output;
  EXPECT_EQ(results[0].Output, "");
}

}  // namespace
}  // namespace kvor::exporter
