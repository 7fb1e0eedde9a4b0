// Captures made to hurt: text that would drive the terminal, and datagrams
// that look like RTP at first glance. Every command treats them alike, and
// none lets them reach the terminal as control sequences.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"
#include "support/udp_peer.hpp"

namespace kvor::testing {
namespace {

// The first control character in text other than a line feed, or npos.
size_t controlAt(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
  }
  return std::string::npos;
}

// The address of an rtpdump text line holds an escape sequence that sets the
// terminal's title: the report, the log lines and the HTML page show it as
// text.
TEST(HostileInput, TextFromACaptureNeverReachesTheTerminalAsControls) {
  TempDir dir;
  const std::string path = dir.File("evil.rtpdump");
  RTPDumpWriter w;
  w.line("#!rtpplay1.0 \x1b]0;pwned\x07\x1b[2J/5004\n");
  for (uint16_t i = 0; i < 5; ++i) w.Own(i * 20u, RtpBuilder().seq(i).ts(i * 160u).Build());
  w.Write(path);

  const std::string html = dir.File("report.html");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"plain report", {"inspect", path, "--quiet", "--log-level", "debug"}},
      {"record log lines", {"record", path, "--output-jsonl", dir.File("out.jsonl"), "--log-level", "debug"}},
      {"HTML page", {"inspect", path, "--quiet", "--html", html}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = RunBinary(c.args, "", 30);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(controlAt(r.Stdout), std::string::npos) << r.Stdout;
    EXPECT_EQ(controlAt(r.Stderr), std::string::npos) << r.Stderr;
    EXPECT_TRUE(contains(r.Stdout + r.Stderr, "\\x1b]0;pwned\\x07\\x1b[2J")) << r.Stdout << r.Stderr;
  }
  const Bytes page = ReadFile(html);
  const std::string text(page.begin(), page.end());
  EXPECT_EQ(controlAt(text), std::string::npos);
  EXPECT_TRUE(contains(text, "\\x1b]0;pwned\\x07\\x1b[2J"));
}

// Datagrams that pass a glance at the first byte (version 2) but whose
// header claims more than they hold (CSRCs, extension, padding): inspect and
// relay count the same RTP, RTCP and other datagrams.
TEST(HostileInput, InspectAndRelayClassifyEveryDatagramAlike) {
  TempDir dir;
  PcapWriter pcap;
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 3000; ++i) {
    Bytes b(8 + next() % 64);
    for (auto& x : b) x = static_cast<uint8_t>(next());
    b[0] = static_cast<uint8_t>(0x80 | (b[0] & 0x3F));
    if (i % 4 == 0) b[1] = static_cast<uint8_t>(192 + next() % 32);
    pcap.Add(1'700'000'000'000'000'000LL + i * 1'000'000LL, EthernetUdp(b));
  }
  pcap.Save(dir.File("hostile.pcap"));

  const auto inspect = RunBinary({"inspect", dir.File("hostile.pcap"), "--output", "json"}, "", 60);
  ASSERT_FALSE(inspect.Stdout.empty()) << inspect.Stderr;
  const auto a = nlohmann::json::parse(inspect.Stdout);
  UDPReceiver rx;
  const auto relay = RunBinary(
      {"relay", dir.File("hostile.pcap"), "127.0.0.1:" + std::to_string(rx.Port()), "--output", "json"}, "",
      60);
  ASSERT_EQ(relay.ExitCode, 0) << relay.Stderr;
  const auto b = nlohmann::json::parse(relay.Stdout);
  for (const char* key : {"total_packets", "rtp_packets", "rtcp_packets"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(a["summary"].contains(key)) << inspect.Stdout;
    EXPECT_EQ(a["summary"][key], b["summary"][key]);
  }
  const auto total = a["summary"]["total_packets"].get<uint64_t>();
  const auto rtp = a["summary"]["rtp_packets"].get<uint64_t>();
  const auto rtcp = a["summary"]["rtcp_packets"].get<uint64_t>();
  EXPECT_EQ(total, 3000u);
  EXPECT_GT(rtp, 100u);
  EXPECT_GT(rtcp, 100u);
  EXPECT_GT(total - rtp - rtcp, 100u);  // neither
}

}  // namespace
}  // namespace kvor::testing
