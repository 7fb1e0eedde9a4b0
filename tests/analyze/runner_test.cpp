// The runner's report choice, its exit-condition rules, and its runs over
// capture files, with the reports written into a pipe.
#include "analyze/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "output/console.hpp"
#include "output/json.hpp"
#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::analyze {
namespace {

using testing::Pipe;

// The four cases pin the report choice: JSON wins whatever Quiet says, Quiet with the console
// format gives a plain Console report, and the default gives the live dashboard. No case may match
// more than one of the three checks below.
TEST(Runner, ChoosesTheReport) {
  struct Case {
    const char* name;
    output::ReportFormat format;
    bool quiet;
    const char* want;  // "json", "console" or "live"
  };
  const Case cases[] = {
      {"json", output::ReportFormat::JSON, false, "json"},
      {"json wins over quiet", output::ReportFormat::JSON, true, "json"},
      {"quiet", output::ReportFormat::Console, true, "console"},
      {"default", output::ReportFormat::Console, false, "live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerConfig cfg;
    cfg.Format = c.format;
    cfg.Quiet = c.quiet;
    Runner r(cfg);
    const std::string want = c.want;
    // dynamic_cast tells the concrete report type apart; it yields null unless Report() really is
    // that class.
    EXPECT_EQ(dynamic_cast<output::JSON*>(&r.Report()) != nullptr, want == "json");
    EXPECT_EQ(dynamic_cast<output::Console*>(&r.Report()) != nullptr, want == "console");
    EXPECT_EQ(r.Live() != nullptr, want == "live");
    // When a live dashboard is chosen, it must be the very object Report() returns, seen through
    // its Output base, not a second report.
    if (r.Live()) { EXPECT_EQ(static_cast<output::Output*>(r.Live()), &r.Report()); }
    // Building a Runner alone sets no exit condition; one appears only after a run or an
    // evaluation.
    EXPECT_FALSE(r.GetExitCondition().has_value());
  }
}

// Fills just the four fields the exit-rule cases vary: the RTP count, average loss in percent,
// average jitter in ms and total bitrate in kbps. Everything else keeps its default.
output::RTPStats snapshot(uint64_t rtp, double loss, double jitter, double kbps) {
  output::RTPStats s;
  s.RTPPackets = rtp;
  s.Summary.AvgLossRate = loss;
  s.Summary.AvgJitterMs = jitter;
  s.Summary.TotalBitrateKbps = kbps;
  return s;
}

TEST(Runner, ExitConditionRules) {
  struct Case {
    const char* name;
    double errT, jitT, thrT;
    output::RTPStats stats;
    int64_t code;
    std::string message;
  };
  // Read together, the cases give the rules. A threshold of zero or below is off. Loss (code 2)
  // and jitter (code 3) fail only when strictly above their thresholds, and throughput (code 4)
  // only when strictly below. Loss is reported before jitter, and no RTP at all (code 5) outranks
  // every other rule. Loss prints with two decimals and jitter with one, so 25.26 shows as 25.3.
  const Case cases[] = {
      {"no thresholds", 0, 0, 0, snapshot(10, 50, 100, 1), 0, "OK"},
      {"loss equal to its threshold passes", 1, 0, 0, snapshot(10, 1.0, 0, 0), 0, "OK"},
      {"loss above", 1, 0, 0, snapshot(10, 1.5, 0, 0), 2, "Loss rate 1.50% exceeds threshold 1.00%"},
      {"loss before jitter", 1, 1, 0, snapshot(10, 1.5, 30, 0), 2, "Loss rate 1.50% exceeds threshold 1.00%"},
      {"jitter above", 0, 20, 0, snapshot(10, 0, 25.26, 0), 3, "Jitter 25.3ms exceeds threshold 20.0ms"},
      {"jitter equal passes", 0, 20, 0, snapshot(10, 0, 20, 0), 0, "OK"},
      {"throughput below", 0, 0, 1000, snapshot(10, 0, 0, 640), 4,
       "Throughput 640 kbps below threshold 1000 kbps"},
      {"throughput equal passes", 0, 0, 640, snapshot(10, 0, 0, 640), 0, "OK"},
      {"negative thresholds are off", -1, -1, -1, snapshot(10, 99, 99, 0), 0, "OK"},
      {"no RTP comes first", 1, 1, 1000, snapshot(0, 5, 5, 0), 5, "No RTP packets received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerConfig cfg;
    cfg.Quiet = true;
    cfg.ErrorThreshold = c.errT;
    cfg.JitterThreshold = c.jitT;
    cfg.ThroughputThreshold = c.thrT;
    Runner r(cfg);
    // The rules are checked on a hand-made snapshot, with no run behind it.
    r.evaluateExitCondition(c.stats);
    ASSERT_TRUE(r.GetExitCondition().has_value());
    EXPECT_EQ(r.GetExitCondition()->Code, c.code);
    EXPECT_EQ(r.GetExitCondition()->Message, c.message);
  }
}

TEST(Runner, FileRunWritesTheFinalReportAndKeepsTheSession) {
  testing::TempDir dir;
  testing::PcapWriter w;
  // Capture times are Unix nanoseconds, 20 ms apart. The RTP timestamp steps by 160 per packet,
  // which is 20 ms at PCMU's 8000 Hz, so the stream has no gaps.
  for (uint16_t i = 0; i < 20; ++i)
    w.Add(1'700'000'000'000'000'000 + i * 20'000'000LL,
          testing::EthernetUdp(testing::RtpBuilder().pt(0).seq(i).ts(i * 160u).payloadSize(160).Build()));
  const std::string path = dir.File("a.pcap");
  w.Save(path);

  Pipe out, err;
  RunnerConfig cfg;
  cfg.Source.Source = path;
  cfg.Format = output::ReportFormat::Console;
  cfg.Quiet = true;
  cfg.NoANSI = true;
  // The pipes' write ends stand in for stdout and stderr, so the test can read back exactly what
  // the runner printed.
  Runner r(cfg, out.fd[1], err.fd[1]);
  core::Context ctx;
  ASSERT_TRUE(r.Run(ctx).has_value());
  EXPECT_EQ(r.GetExitCondition()->Code, 0);
  EXPECT_EQ(r.GetExitCondition()->Message, "OK");
  const std::string report = out.Drain();
  // With NoANSI the console report is plain text, so its line for the RTP count can be matched
  // byte for byte.
  EXPECT_NE(report.find("  RTP Packets:     20\n"), std::string::npos) << report;
  // After the run the runner still holds its session, and that session's snapshot agrees with the
  // printed report.
  ASSERT_NE(r.GetSession(), nullptr);
  ASSERT_TRUE(r.GetSession()->Stats().has_value());
  EXPECT_EQ(r.GetSession()->Stats()->RTPPackets, 20u);
  EXPECT_EQ(err.Drain(), "");
}

// For a missing file, quiet and live mode must behave alike: Run fails, code 7 carries the error's
// message, and neither pipe gets a byte.
TEST(Runner, SourceFailureIsCodeSevenWithoutAReport) {
  testing::TempDir dir;
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "live");
    Pipe out, err;
    RunnerConfig cfg;
    cfg.Source.Source = dir.File("missing.pcap");
    cfg.Quiet = quiet;
    cfg.NoANSI = true;
    cfg.Interval = std::chrono::milliseconds(500);
    Runner r(cfg, out.fd[1], err.fd[1]);
    core::Context ctx;
    auto st = r.Run(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "source not found: " + cfg.Source.Source);
    EXPECT_EQ(r.GetExitCondition()->Code, 7);
    EXPECT_EQ(r.GetExitCondition()->Message, st.error().message());
    EXPECT_EQ(out.Drain(), "");
    // No frame was drawn: nothing but the error reaches the terminal.
    EXPECT_EQ(err.Drain(), "");
  }
}

// A run whose caller's context is already cancelled ends at once with the
// report of what it saw: nothing, so code 5.
TEST(Runner, CancelledCallerEndsTheRun) {
  // A free port that nobody sends to. Since the context is cancelled before Run, nothing can
  // arrive; the run still ends successfully, and the final report is still printed, with code 5.
  Pipe out, err;
  RunnerConfig cfg;
  cfg.Source.Source = "udp://127.0.0.1:" + std::to_string(testing::FreeUDPPort());
  cfg.Quiet = true;
  cfg.NoANSI = true;
  Runner r(cfg, out.fd[1], err.fd[1]);
  core::Context ctx;
  ctx.Cancel();
  ASSERT_TRUE(r.Run(ctx).has_value());
  EXPECT_EQ(r.GetExitCondition()->Code, 5);
  EXPECT_NE(out.Drain().find("FINAL STATISTICS"), std::string::npos);
}

}  // namespace
}  // namespace kvor::analyze
