// relay as users meet it: the built binary between a test sender (or a
// capture file) and a test receiver on loopback, with its report on
// standard output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/process.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"
#include "support/udp_peer.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RtpBuilder;
using testing::RunBinary;
using testing::TempDir;

// Capture timestamps are in nanoseconds: kT0 is the first one and later packets sit kMs (one
// millisecond) multiples after it.
constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int64_t kMs = 1'000'000;

using testing::contains;

// Every packet shares one SSRC and its RTP timestamp steps 160 per sequence number, so only the
// sequence number tells test packets apart.
Bytes Rtp(uint16_t seq) { return RtpBuilder().ssrc(0xCAFE).seq(seq).ts(seq * 160u).payloadSize(20).Build(); }

// Maps each received datagram to its RTP sequence number (bytes 2 and 3, big-endian; bytes 00 03
// give 3), or to -1 when it is shorter than the 12-byte RTP header or its second byte is 200, the
// sender report's packet type.
std::vector<int> SeqsOf(const std::vector<testing::Received>& got) {
  std::vector<int> s;
  for (const auto& r : got)
    s.push_back(r.Bytes.size() >= 12 && r.Bytes[1] != 200 ? (r.Bytes[2] << 8) | r.Bytes[3] : -1);
  return s;
}

// Loopback host and the receiver's bound port, the host:port form the relay takes as its
// destination.
std::string Dest(const testing::UDPReceiver& rx) { return "127.0.0.1:" + std::to_string(rx.Port()); }

// RTP 1, 3, an RTCP report, 4 (which forces 3 out after 50 ms), then 2, late.
std::string LateCapture(const TempDir& dir) {
  // With a 50 ms buffer, 3 is held from 10 ms waiting for 2; 4 at 70 ms releases it, and 2 at 80
  // ms is behind packets already sent.
  testing::PcapWriter w;
  w.Add(kT0, testing::EthernetUdp(Rtp(1)));
  w.Add(kT0 + 10 * kMs, testing::EthernetUdp(Rtp(3)));
  w.Add(kT0 + 20 * kMs, testing::EthernetUdp(testing::RtcpSenderReport(0xCAFE)));
  w.Add(kT0 + 70 * kMs, testing::EthernetUdp(Rtp(4)));
  w.Add(kT0 + 80 * kMs, testing::EthernetUdp(Rtp(2)));
  const std::string path = dir.File("late.pcap");
  w.Save(path);
  return path;
}

TEST(RelayCommand, FlagsDecideWhatAFileRelaySends) {
  TempDir dir;
  const std::string file = LateCapture(dir);
  struct Case {
    std::vector<std::string> flags;
    std::vector<int> want;  // -1: the RTCP report
    // Prefixed to the destination; empty gives the bare host:port.
    std::string scheme = "";
  };
  // In the mirror case each RTP packet goes out once on arrival and again when the buffer releases
  // it, the report only once, and late 2 only on arrival, giving 1,1,3,-1,4,3,4,2.
  const Case cases[] = {
      {{"--jitter-buffer", "50"}, {1, -1, 3, 4}},                          // late 2 dropped
      {{"--jitter-buffer", "0.05s"}, {1, -1, 3, 4}},                       // the same with a unit
      {{"--jitter-buffer", "50", "--drop-late=false"}, {1, -1, 3, 4, 2}},  // late 2 forwarded late
      {{"--jitter-buffer", "0"}, {1, 3, -1, 4, 2}},                        // arrival order
      {{"--jitter-buffer", "50", "--mirror"}, {1, 1, 3, -1, 4, 3, 4, 2}},
      {{}, {1, -1, 2, 3, 4}},            // 100 ms by default: 2 arrives in time
      {{}, {1, -1, 2, 3, 4}, "udp://"},  // the destination written as sources are
  };
  for (const Case& c : cases) {
    // The trace name joins scheme and flags so a failing case can be told apart from the others.
    std::string name = c.scheme;
    for (const auto& f : c.flags) name += f + " ";
    SCOPED_TRACE(name);
    testing::UDPReceiver rx;
    // Flags are appended after the positional source and destination.
    std::vector<std::string> args = {"relay", file, c.scheme + Dest(rx), "--no-ansi"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = RunBinary(args, "", 30);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(SeqsOf(rx.ReceiveUntilQuiet(200ms, 5s)), c.want);
    EXPECT_TRUE(contains(r.Stdout, "Relay Summary")) << r.Stdout;
  }
}

TEST(RelayCommand, ConsoleSummaryAndJSONReport) {
  TempDir dir;
  const std::string file = LateCapture(dir);
  testing::UDPReceiver rx;
  auto r = RunBinary({"relay", file, Dest(rx), "--no-ansi", "--jitter-buffer", "50"}, "", 30);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  // Reordering 25% is 1 of 4 RTP packets (2, arriving after 3 and 4); Datagrams Out 4 is 1, the
  // report, 3 and 4, with 2 dropped late.
  for (const std::string& line : std::vector<std::string>{
           "  Source:           " + file + "\n",
           "  Destination:      " + Dest(rx) + "\n",
           "  Datagrams In:     5 (RTP 4, RTCP 1, other 0)\n",
           "  Datagrams Out:    4\n",
           "  Late Drops:       1\n",
           "  Duplicate Drops:  0\n",
           "  Reordering:       1 out of order in (25.00%), 0 out (0.00%)\n",
           "  Reordering Fixed: 0 (0.0%)\n",
           "  Queue Depth:      avg 1.3, max 2\n",
       }) {
    EXPECT_TRUE(contains(r.Stdout, line)) << "missing: " << line << r.Stdout;
  }
  // The start line goes to standard error, keeping standard output for the report alone.
  EXPECT_TRUE(contains(r.Stderr, "INFO: Relay started: " + file + " -> " + Dest(rx))) << r.Stderr;

  testing::UDPReceiver rx2;
  auto j = RunBinary({"relay", file, Dest(rx2), "--output", "json", "--jitter-buffer", "50"}, "", 30);
  ASSERT_EQ(j.ExitCode, 0) << j.Stderr;
  // ordered_json keeps keys in document order, so the key list below checks the order the binary
  // writes; with exceptions off, bad JSON yields a discarded value instead of throwing.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(j.Stdout, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << j.Stdout;
  EXPECT_EQ(doc["source"], file);
  EXPECT_EQ(doc["summary"]["total_packets"], 5);
  EXPECT_EQ(doc["sessions"].size(), 1u);
  const nlohmann::ordered_json& relay = doc["relay"];
  ASSERT_TRUE(relay.is_object()) << j.Stdout;
  std::vector<std::string> keys;
  for (const auto& [k, v] : relay.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"input_ooo_percent", "output_ooo_percent", "late_drops",
                                            "queue_depth_avg", "queue_depth_max", "added_latency_p50_ms",
                                            "added_latency_p95_ms", "reordering_fix_rate_pct"}));
  EXPECT_EQ(relay["late_drops"], 1);
  EXPECT_EQ(relay["queue_depth_max"], 2);
  EXPECT_DOUBLE_EQ(relay["input_ooo_percent"].get<double>(), 25.0);
  // 3 waited from 10 ms to 70 ms of capture time; the others not at all.
  EXPECT_NEAR(relay["added_latency_p95_ms"].get<double>(), 60.0, 1.0);
}

TEST(RelayCommand, CommandLineErrors) {
  TempDir dir;
  const std::string file = LateCapture(dir);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"relay", file, "127.0.0.1:5004", "--reorder-window", "0"},
       "invalid value 0 for --reorder-window: must be at least 1"},
      {{"relay", file, "127.0.0.1:5004", "--jitter-buffer", "-1"},
       "invalid value -1ms for --jitter-buffer: must not be negative"},
      {{"relay", file, "127.0.0.1:5004", "--output", "xml"},
       "invalid value \"xml\" for --output: must be console or json"},
      {{"relay", file, "127.0.0.1:5004", "--duration", "-1s"},
       "invalid value -1s for --duration: must not be negative"},
      {{"relay", file, "127.0.0.1:port"}, "invalid destination address: unknown port port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = RunBinary(c.args, "", 20);
    EXPECT_EQ(r.ExitCode, 1);
    // Each error exits 1 with the message and usage text on standard error and leaves standard
    // output empty.
    EXPECT_TRUE(contains(r.Stderr, "Error: " + c.message + "\n")) << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, "Usage:")) << r.Stderr;
    EXPECT_EQ(r.Stdout, "");
  }
}

// A reordered live stream from a test sender: mirror mode gives the
// destination both orders; the run ends at --duration with exit code 0.
TEST(RelayCommand, LiveMirrorGivesBothOrdersAndEndsAtItsDuration) {
  TempDir dir;
  testing::UDPReceiver rx;
  const uint16_t port = testing::FreeUDPPort();
  testing::ChildProcess child(dir, {"relay", "udp://127.0.0.1:" + std::to_string(port), Dest(rx), "--mirror",
                                    "--jitter-buffer", "1000", "--duration", "3s", "--no-ansi"});
  // Sending before the relay's socket is bound would lose the datagrams.
  ASSERT_TRUE(testing::WaitUDPListening(port, 10s));
  testing::UDPSenderPeer tx;
  for (int seq : {1, 3, 2}) tx.Send(port, Rtp(static_cast<uint16_t>(seq)));
  // Mirror output: 1 on arrival and in order, 3 on arrival and held, 2 on arrival, then 2 and 3 in
  // order, six in all.
  EXPECT_EQ(SeqsOf(rx.Receive(6, 5s)), (std::vector<int>{1, 1, 3, 2, 2, 3}));
  EXPECT_EQ(child.Wait(15s), 0) << child.Stderr();
  EXPECT_TRUE(contains(child.Stderr(), "INFO: Relay stopped (duration): 3 datagrams in, 6 out"))
      << child.Stderr();
  // The one out-of-order packet was put back in order, hence 1 (100.0%).
  EXPECT_TRUE(contains(child.Stdout(), "  Reordering Fixed: 1 (100.0%)\n")) << child.Stdout();
}

// SIGINT and SIGTERM end a live relay cleanly: what the buffer holds is sent,
// then the report is written.
TEST(RelayCommand, SignalSendsHeldPacketsThenTheReport) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    testing::UDPReceiver rx;
    const uint16_t port = testing::FreeUDPPort();
    testing::ChildProcess child(dir, {"relay", "udp://127.0.0.1:" + std::to_string(port), Dest(rx),
                                      "--jitter-buffer", "60000", "--output", "json"});
    ASSERT_TRUE(child.WaitSignalsTaken(10s));
    ASSERT_TRUE(testing::WaitUDPListening(port, 10s));
    testing::UDPSenderPeer tx;
    for (int seq : {1, 4, 3}) tx.Send(port, Rtp(static_cast<uint16_t>(seq)));
    // 1 is forwarded at once; 3 and 4 stay queued because 2 never comes.
    EXPECT_EQ(SeqsOf(rx.Receive(1, 5s)), std::vector<int>{1});
    EXPECT_TRUE(rx.Receive(1, 300ms).empty()) << "3 and 4 wait for 2";
    child.Signal(sig);
    EXPECT_EQ(child.Wait(10s), 0) << child.Stderr();
    // After the signal the held 3 and 4 arrive in sequence order before the process exits 0.
    EXPECT_EQ(SeqsOf(rx.Receive(2, 5s)), (std::vector<int>{3, 4}));
    const nlohmann::json doc = nlohmann::json::parse(child.Stdout(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << child.Stdout();
    // Two packets, 3 and 4, were queued at once, and the signal flush put the reordering right,
    // giving 100%.
    EXPECT_EQ(doc["relay"]["queue_depth_max"], 2);
    EXPECT_DOUBLE_EQ(doc["relay"]["reordering_fix_rate_pct"].get<double>(), 100.0);
  }
}

}  // namespace
}  // namespace kvor::cli
