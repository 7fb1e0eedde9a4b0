// inspect as users and CI scripts meet it: the built binary over capture files
// with known loss, jitter and bitrate, over live loopback UDP, and interrupted
// by signals; checking the report, the "Exit condition" line and the exit code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/process.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using testing::Bytes;
using testing::RtpBuilder;
using testing::RunBinary;
using testing::RunResult;
using testing::TempDir;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // capture time of the first packet, ns
constexpr int64_t kMs = 1'000'000;

// A PCMU stream as a capture holds it: one packet every 20 ms (160 timestamp
// units at 8 kHz) with sequence numbers 0..count-1.
struct Stream {
  uint32_t ssrc = 0x11111111;
  int count = 102;
  std::set<int> lost;     // sequence numbers never captured
  int64_t lateOddMs = 0;  // every odd packet arrives this much late
  size_t payload = 160;
  uint16_t srcPort = 5000;
};

struct Frame {
  int64_t at;
  Bytes frame;
};

void addStream(std::vector<Frame>& frames, const Stream& s) {
  testing::UdpEndpoints ep;
  ep.SrcPort = s.srcPort;
  for (int i = 0; i < s.count; ++i) {
    if (s.lost.count(i)) continue;
    const Bytes rtp = RtpBuilder()
                          .pt(0)
                          .ssrc(s.ssrc)
                          .seq(static_cast<uint16_t>(i))
                          .ts(static_cast<uint32_t>(i * 160))
                          .payloadSize(s.payload)
                          .Build();
    const int64_t at = kT0 + i * 20 * kMs + (i % 2 ? s.lateOddMs * kMs : 0);
    frames.push_back({at, testing::EthernetUdp(rtp, ep)});
  }
}

std::string writeCapture(const TempDir& dir, const std::string& name, const std::vector<Stream>& streams,
                         int senderReports = 0) {
  std::vector<Frame> frames;
  for (const Stream& s : streams) addStream(frames, s);
  testing::UdpEndpoints rtcp;
  rtcp.SrcPort = 5001;
  rtcp.DstPort = 5005;
  for (int i = 0; i < senderReports; ++i)
    frames.push_back(
        {kT0 + i * 1000 * kMs + 5 * kMs,
         testing::EthernetUdp(testing::RtcpSenderReport(streams.empty() ? 0x5EED : streams[0].ssrc), rtcp)});
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.at < b.at; });
  testing::PcapWriter w;
  for (const Frame& f : frames) w.Add(f.at, f.frame);
  const std::string path = dir.File(name);
  w.Save(path);
  return path;
}

// Sequence numbers 0..101 with five lost after the stream's first packets:
// counting starts at sequence 2 (the first packets pass probation), so 100
// are expected, 95 received and 5 lost: 5.00 %.
Stream fivePercentLoss() {
  Stream s;
  s.ssrc = 0xAAAA0001;
  s.lost = {10, 30, 50, 70, 90};
  return s;
}

// Every odd packet 10 ms late: each spacing differs from the timestamps by
// 80 units at 8 kHz, so the jitter settles at 80 units: 9.985 ms after 101
// spacings, shown as 10.0.
Stream tenMsJitter() {
  Stream s;
  s.ssrc = 0xBBBB0002;
  s.lateOddMs = 10;
  return s;
}

using testing::contains;

TEST(Inspect, FileWithRTPAndNoThresholdsGivesFinalReportAndCodeZero) {
  TempDir dir;
  const std::string path = writeCapture(dir, "ok.pcap", {Stream{}}, 2);
  {
    RunResult r = RunBinary({"inspect", path, "--quiet", "--no-ansi", "--output", "console"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(contains(r.Stdout, "FINAL STATISTICS")) << r.Stdout;
    EXPECT_TRUE(contains(r.Stdout, "Source: " + path + "\nType: pcap\n")) << r.Stdout;
    EXPECT_TRUE(contains(r.Stdout, "  RTP Packets:     102\n  RTCP Packets:    2\n")) << r.Stdout;
    EXPECT_TRUE(contains(r.Stdout, "0x11111111   PCMU")) << r.Stdout;
    EXPECT_EQ(r.Stdout.find('\x1b'), std::string::npos);
    EXPECT_FALSE(contains(r.Stderr, "Exit condition")) << r.Stderr;
  }
}

// The JSON report's figures for a capture whose loss is known packet by packet.
TEST(Inspect, JSONReportCarriesTheCaptureFigures) {
  TempDir dir;
  Stream clean;
  clean.ssrc = 0xCCCC0003;
  clean.srcPort = 6000;
  clean.payload = 100;
  const std::string path = writeCapture(dir, "loss.pcap", {fivePercentLoss(), clean}, 3);
  RunResult r = RunBinary({"inspect", path, "--output", "json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  const nlohmann::json doc = nlohmann::json::parse(r.Stdout, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.Stdout;

  EXPECT_EQ(doc["source"], path);
  EXPECT_EQ(doc["type"], "pcap");
  const auto& sum = doc["summary"];
  EXPECT_EQ(sum["total_packets"], 97 + 102 + 3);
  EXPECT_EQ(sum["rtp_packets"], 97 + 102);
  EXPECT_EQ(sum["rtcp_packets"], 3);
  EXPECT_EQ(sum["total_ssrcs"], 2);
  EXPECT_EQ(sum["total_bytes"], 97 * (12 + 160) + 102 * (12 + 100));
  EXPECT_DOUBLE_EQ(sum["avg_loss_rate_pct"].get<double>(), 2.5);  // the plain mean of 5 and 0
  EXPECT_DOUBLE_EQ(sum["avg_jitter_ms"].get<double>(), 0);        // every packet on schedule

  ASSERT_EQ(doc["sessions"].size(), 2u);
  for (const auto& s : doc["sessions"]) {
    const bool lossy = s["ssrc"] == "0xAAAA0001";
    SCOPED_TRACE(s["ssrc"].get<std::string>());
    EXPECT_EQ(s["payload_type_name"], "PCMU");
    EXPECT_EQ(s["expected_packets"], 100);
    EXPECT_EQ(s["packets_received"], lossy ? 95 : 100);
    EXPECT_EQ(s["lost_packets"], lossy ? 5 : 0);
    EXPECT_DOUBLE_EQ(s["loss_rate_pct"].get<double>(), lossy ? 5.0 : 0.0);
    EXPECT_EQ(s["duplicate_packets"], 0);
    EXPECT_EQ(s["out_of_order_packets"], 0);
    EXPECT_EQ(s["has_rtcp"], lossy);
    // 97 or 102 datagrams over 101 packet spacings of 20 ms.
    const double bytes = lossy ? 97 * 172 : 102 * 112;
    EXPECT_NEAR(s["bitrate_kbps"].get<double>(), bytes * 8 / 2.02 / 1000, 1e-9);
  }
  EXPECT_EQ(doc["anomalies"]["total_lost"], 5);
}

// Thresholds decide the exit code; the message names the measured value first.
TEST(Inspect, ThresholdsGiveTheirExitCodesAndMessages) {
  TempDir dir;
  const std::string loss = writeCapture(dir, "loss.pcap", {fivePercentLoss()});
  const std::string jitter = writeCapture(dir, "jitter.pcap", {tenMsJitter()});
  const std::string both = writeCapture(dir, "both.pcap", {fivePercentLoss(), tenMsJitter()});
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> flags;
    int code;
    std::string message;  // a regular expression for the "Exit condition" text; empty: no line
  };
  const Case cases[] = {
      {"loss above", loss, {"--error-threshold", "1"}, 2, R"(Loss rate 5\.00% exceeds threshold 1\.00%)"},
      {"loss equal passes", loss, {"--error-threshold", "5"}, 0, ""},
      {"zero disables the loss test", loss, {"--error-threshold", "0"}, 0, ""},
      {"jitter above", jitter, {"--jitter-threshold", "5"}, 3, R"(Jitter 10\.0ms exceeds threshold 5\.0ms)"},
      {"jitter below", jitter, {"--jitter-threshold", "12.5"}, 0, ""},
      {"loss is tested before jitter",
       both,
       {"--error-threshold", "1", "--jitter-threshold", "1"},
       2,
       R"(Loss rate 2\.50% exceeds threshold 1\.00%)"},
      {"throughput below",
       loss,
       {"--throughput-threshold", "1000"},
       4,
       R"(Throughput 66 kbps below threshold 1000 kbps)"},
      {"throughput above", loss, {"--throughput-threshold", "60"}, 0, ""},
      {"json prints no condition line", loss, {"--error-threshold", "1", "--output", "json"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"inspect", c.file, "--quiet", "--no-ansi"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunBinary(args);
    EXPECT_EQ(r.ExitCode, c.code) << r.Stderr;
    // The final report is written whatever the outcome.
    EXPECT_TRUE(contains(r.Stdout, "FINAL STATISTICS") || contains(r.Stdout, "\"summary\"")) << r.Stdout;
    if (c.message.empty()) {
      EXPECT_FALSE(contains(r.Stderr, "Exit condition")) << r.Stderr;
    } else {
      EXPECT_TRUE(std::regex_search(r.Stderr, std::regex("(^|\n)Exit condition: " + c.message + "\n")))
          << r.Stderr;
    }
    EXPECT_FALSE(contains(r.Stderr, "Error:")) << r.Stderr;
  }
}

TEST(Inspect, OnlyRTCPGivesCodeFiveEvenWhenAThresholdFails) {
  TempDir dir;
  const std::string path = writeCapture(dir, "rtcp.pcap", {}, 4);
  RunResult r = RunBinary({"inspect", path, "--quiet", "--no-ansi", "--throughput-threshold", "100"});
  EXPECT_EQ(r.ExitCode, 5);
  EXPECT_TRUE(contains(r.Stdout, "  RTCP Packets:    4\n")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "  Active SSRCs:    0\n")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stderr, "Exit condition: No RTP packets received\n")) << r.Stderr;
}

TEST(Inspect, MissingFileGivesCodeSeven) {
  TempDir dir;
  const std::string path = dir.File("absent.pcap");

  RunResult console = RunBinary({"inspect", path, "--quiet"});
  EXPECT_EQ(console.ExitCode, 7);
  EXPECT_EQ(console.Stdout, "");  // no final report
  EXPECT_EQ(console.Stderr, "Exit condition: source not found: " + path + "\n");

  // JSON output writes no document, and says why in the same one line.
  RunResult json = RunBinary({"inspect", path, "--output", "json"});
  EXPECT_EQ(json.ExitCode, 7);
  EXPECT_EQ(json.Stdout, "");
  EXPECT_EQ(json.Stderr, "Exit condition: source not found: " + path + "\n");
}

TEST(Inspect, NonPositiveIntervalIsACommandLineError) {
  TempDir dir;
  const std::string path = writeCapture(dir, "ok.pcap", {Stream{}});
  for (const char* interval : {"0", "0s", "-500ms"}) {
    SCOPED_TRACE(interval);
    RunResult r = RunBinary({"inspect", path, "--interval", interval});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stdout, "");  // nothing opened, nothing drawn
    EXPECT_EQ(r.Stderr.rfind("Error: invalid interval: must be positive\n", 0), 0u) << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, "inspect <source>")) << r.Stderr;
  }
  // Without the live display the interval is not used.
  RunResult quiet = RunBinary({"inspect", path, "--interval", "0", "--quiet"});
  EXPECT_EQ(quiet.ExitCode, 0) << quiet.Stderr;
}

// ---- live UDP ---------------------------------------------------------------

using Sender = testing::PcmuSender;

TEST(Inspect, DurationEndsALiveRunWithAFinalReport) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string want;
  };
  const Case cases[] = {
      {"quiet", {"--quiet", "--no-ansi"}, "FINAL STATISTICS"},
      {"json", {"--output", "json"}, "\"type\": \"udp\""},
      {"live display", {"--no-ansi", "--interval", "100ms"}, "FINAL STATISTICS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testing::FreeUDPPort();
    Sender sender(port);
    std::vector<std::string> args = {"inspect", "udp://127.0.0.1:" + std::to_string(port), "--duration",
                                     "1500ms"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunBinary(args, "", 30);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(sender.Running()) << "the run outlasted the traffic";
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(contains(r.Stdout, c.want)) << r.Stdout;
    if (c.want == "FINAL STATISTICS") {
      EXPECT_TRUE(contains(r.Stdout, "Type: udp\n")) << r.Stdout;
      EXPECT_TRUE(contains(r.Stdout, "0x00005151")) << r.Stdout;
    }
    if (std::string(c.name) == "live display") {
      // Frames came before the report, and the report follows the last one.
      const size_t lastFrame = r.Stdout.rfind(" KVOR RTP Dump v");
      ASSERT_NE(lastFrame, std::string::npos) << r.Stdout;
      EXPECT_LT(lastFrame, r.Stdout.find("FINAL STATISTICS"));
      EXPECT_TRUE(contains(r.Stdout, "Press Ctrl+C to stop")) << r.Stdout;
    }
  }
}

using testing::Child;

TEST(Inspect, SignalsEndALiveRunWithTheFinalReportAndExitCode) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const uint16_t port = testing::FreeUDPPort();
    Sender sender(port);
    Child child(dir, {"inspect", "udp://127.0.0.1:" + std::to_string(port), "--quiet", "--no-ansi",
                      "--error-threshold", "50"});
    ASSERT_TRUE(child.WaitSignalsTaken(std::chrono::seconds(20))) << child.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some packets arrive
    child.Signal(sig);
    const int code = child.Wait(std::chrono::seconds(20));
    ASSERT_NE(code, -1) << "the run did not end after the signal";
    EXPECT_EQ(code, 0) << child.Stderr();
    const std::string out = child.Stdout();
    EXPECT_TRUE(contains(out, "FINAL STATISTICS")) << out;
    EXPECT_TRUE(contains(out, "0x00005151")) << out;
    // A UDP stream's destination is the address the socket is bound to; in a
    // file the table has room for the address columns.
    EXPECT_TRUE(contains(out, " 127.0.0.1:" + std::to_string(port) + "\n")) << out;
    EXPECT_FALSE(contains(child.Stderr(), "Exit condition")) << child.Stderr();
  }
}

// An interrupt before any RTP arrived is a normal end: the report, then code 5.
TEST(Inspect, InterruptBeforeAnyPacketGivesCodeFive) {
  TempDir dir;
  const uint16_t port = testing::FreeUDPPort();
  Child child(dir, {"inspect", "udp://127.0.0.1:" + std::to_string(port), "--quiet", "--no-ansi"});
  ASSERT_TRUE(child.WaitSignalsTaken(std::chrono::seconds(20))) << child.Stderr();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 5) << child.Stderr();
  EXPECT_TRUE(contains(child.Stdout(), "FINAL STATISTICS")) << child.Stdout();
  EXPECT_TRUE(contains(child.Stderr(), "Exit condition: No RTP packets received\n")) << child.Stderr();
}

// A second Ctrl-C while the run winds down does not kill the process.
TEST(Inspect, SecondSignalHasNoFurtherEffect) {
  TempDir dir;
  const uint16_t port = testing::FreeUDPPort();
  Sender sender(port);
  Child child(dir, {"inspect", "udp://127.0.0.1:" + std::to_string(port), "--no-ansi", "--interval", "50ms"});
  ASSERT_TRUE(child.WaitSignalsTaken(std::chrono::seconds(20))) << child.Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child.Signal(SIGINT);
  child.Signal(SIGINT);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Stderr();
  EXPECT_TRUE(contains(child.Stdout(), "FINAL STATISTICS")) << child.Stdout();
}

// The bundled demo capture: three streams, all with RTCP, extensions seen, and
// the thresholds `make demo` uses are met.
TEST(Inspect, DemoCaptureMeetsTheDemoThresholds) {
  const std::string demo = std::string(KVOR_SOURCE_DIR) + "/examples/demo.pcap";
  RunResult r = RunBinary(
      {"inspect", demo, "--quiet", "--no-ansi", "--error-threshold", "2", "--jitter-threshold", "20"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "Sessions: (3)")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "  abs-send-time (ID=3): ")) << r.Stdout;
  EXPECT_TRUE(contains(r.Stdout, "  Lost Packets:       ")) << r.Stdout;
  EXPECT_FALSE(contains(r.Stdout, " no ")) << r.Stdout;  // every stream has RTCP
  // The Opus stream (dynamic type 111) at its measured 48 kHz: well under a
  // millisecond of jitter, not the 9.4 ms a 90 kHz clock makes of it; and the
  // report spans the capture's five seconds.
  EXPECT_TRUE(std::regex_search(r.Stdout, std::regex(R"(0x5E6F7081 +111 +48000 .* 0\.[0-9]ms )")))
      << r.Stdout;
  EXPECT_TRUE(std::regex_search(r.Stdout, std::regex("Duration: \\S+ \u2192 \\S+ \\(5\\.0s\\)"))) << r.Stdout;
}

// A dynamic payload type's clock: measured from the stream, or set with
// --clock-rate; a bad value is a command-line error.
TEST(Inspect, ClockRateOfADynamicTypeIsMeasuredOrSet) {
  TempDir dir;
  std::vector<Frame> frames;
  for (int i = 0; i < 250; ++i) {  // 5 s of 20 ms packets at 48 kHz, every odd one 2 ms late
    const Bytes rtp =
        RtpBuilder().pt(107).ssrc(0x3760BFAA).seq(static_cast<uint16_t>(i)).ts(960u * i).Build();
    frames.push_back({kT0 + i * 20 * kMs + (i % 2 ? 2 * kMs : 0), testing::EthernetUdp(rtp)});
  }
  testing::PcapWriter w;
  for (const Frame& f : frames) w.Add(f.at, f.frame);
  const std::string path = dir.File("opus.pcap");
  w.Save(path);

  struct Case {
    std::vector<std::string> flags;
    unsigned clock;
    double jitterMs;  // every spacing off by 2 ms: the estimate settles at 2 ms (96 units, give or
                      // take the truncation of the arrival spacing)
  };
  const Case cases[] = {
      {{}, 48000, 2.0},
      {{"--clock-rate", "107=48000"}, 48000, 2.0},
      {{"--clock-rate", "0=8000", "--clock-rate", "8=8000,107=16000"}, 16000, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"inspect", path, "--output", "json", "--jitter-threshold", "5"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::string shown;
    for (const auto& a : c.flags) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult r = RunBinary(args);
    const nlohmann::json doc = nlohmann::json::parse(r.Stdout, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.Stdout << r.Stderr;
    ASSERT_EQ(doc["sessions"].size(), 1u);
    const auto& s = doc["sessions"][0];
    EXPECT_EQ(s["clock_rate_hz"], c.clock);
    if (c.jitterMs > 0) {
      EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
      EXPECT_NEAR(s["jitter_ms"].get<double>(), c.jitterMs, 0.025);
      EXPECT_NEAR(s["max_jitter_ms"].get<double>(), c.jitterMs, 0.025);
    } else {
      // At 16 kHz the 48 kHz timestamps run three times too fast: far above 5 ms.
      EXPECT_EQ(r.ExitCode, 3) << r.Stderr;
    }
    EXPECT_EQ(s["sender"], "10.0.0.1:5000");
    EXPECT_EQ(s["destination"], "10.0.0.2:5004");
    EXPECT_NEAR(s["max_delta_ms"].get<double>(), 22, 1e-9);
    EXPECT_EQ(doc["duration_s"], 4.982);  // the capture's span, not the reading time
  }

  RunResult bad = RunBinary({"inspect", path, "--clock-rate", "107=48000", "--clock-rate", "300=8000"});
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_EQ(bad.Stdout, "");
  EXPECT_TRUE(contains(bad.Stderr,
                       "Error: invalid argument \"300=8000\" for \"--clock-rate\" flag: payload "
                       "type 300 is outside 0..127\nUsage:\n"))
      << bad.Stderr;
}

// A long outage: 0..9999, then 15000..24999 with the timestamps gone on. The
// 5000 packets are lost, not hidden by a restart of the sequence checks.
TEST(Inspect, LongOutageIsLossNotARestart) {
  TempDir dir;
  testing::PcapWriter w;
  for (int seq = 0; seq < 25000; ++seq) {
    if (seq >= 10000 && seq < 15000) continue;
    const Bytes rtp =
        RtpBuilder().pt(0).ssrc(0x0D0D0D0D).seq(static_cast<uint16_t>(seq)).ts(160u * seq).Build();
    w.Add(kT0 + int64_t{seq} * 20 * kMs, testing::EthernetUdp(rtp));
  }
  const std::string path = dir.File("outage.pcap");
  w.Save(path);
  RunResult r = RunBinary({"inspect", path, "--output", "json", "--error-threshold", "1"});
  EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
  const nlohmann::json doc = nlohmann::json::parse(r.Stdout, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.Stdout;
  const auto& s = doc["sessions"][0];
  EXPECT_EQ(s["lost_packets"], 5000);
  EXPECT_EQ(s["expected_packets"], 24998);
  EXPECT_EQ(s["sequence_restarts"], 0);
  EXPECT_NEAR(s["max_delta_ms"].get<double>(), 5001 * 20, 1e-6);
}

}  // namespace
}  // namespace kvor::cli
