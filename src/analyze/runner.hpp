// Runner: what the inspect command runs.
//
// It picks the report (JSON, plain console or live console), ends the run on
// SIGINT, SIGTERM or the duration limit, runs an analysis session in live or
// plain mode, writes the final report and decides the exit condition: a
// process exit code and a message telling whether the streams met the
// thresholds.
//
// The reading and the duration limit are the run loop's (pipeline::Run), the
// signals the command's (its watcher's context is the parent of the run);
// the runner is what inspect adds: the reports and the exit condition. The
// runner is the run's consumer in front of the session, so the final report
// and the HTML page are written in the run's finish step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analyze/session.hpp"
#include "capture/source.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/file_writer.hpp"
#include "core/time.hpp"
#include "output/live.hpp"
#include "output/metrics_server.hpp"
#include "output/report_format.hpp"
#include "output/stats.hpp"

namespace kvor::analyze {

struct RunnerConfig {
  capture::SourceConfig Source;  // what to read
  core::Duration Duration{0};    // run time limit; 0 or less: none
  core::Duration Interval{0};    // period of the live display and JSON lines; positive when used
  output::ReportFormat Format = output::ReportFormat::Console;
  bool NoANSI = false;             // no escape sequences even on a terminal (off anyway elsewhere)
  double ErrorThreshold = 0;       // loss rate limit in percent; 0 or less: no test
  double JitterThreshold = 0;      // jitter limit in milliseconds; 0 or less: no test
  double ThroughputThreshold = 0;  // minimum total bitrate in kbps; 0 or less: no test
  double MOSThreshold = 0;         // lowest MOS of a stream with a known codec; 0 or less: no test
  core::Duration JitterBuffer = kDefaultJitterBuffer;  // nominal jitter buffer of the voice-quality loss
  bool Quiet = false;                                  // no live display, only the final report
  rtp::ClockRates ClockRates{};    // RTP clock rates the user set by payload type; 0: not set
  size_t MaxStreams = 0;           // streams tracked at most; 0: no cap
  rtp::PacketSelection Selection;  // --ssrc, --pt: RTP packets of other streams are left out
  // Live sources only (capture files keep every stream): a stream silent for
  // StreamTimeout is retired (0: none is), and the final report lists the
  // MaxEndedStreams most recent ended streams.
  core::Duration StreamTimeout{0};
  size_t MaxEndedStreams = 0;
  // Where snapshots are published while the run lasts (already listening,
  // kept alive by the caller); null: no metrics endpoint.
  output::MetricsServer* Metrics = nullptr;
  // Where the HTML report goes at the end (already created, kept alive by
  // the caller, committed once the page is written); null: no HTML report,
  // and no series are recorded.
  core::FileWriter* HTML = nullptr;
};

// The outcome of a run: the process exit code and its message.
//   0 "OK"; 1 "No statistics available"; 2 loss above threshold; 3 jitter
//   above threshold; 4 throughput below threshold; 5 "No RTP packets
//   received"; 6 voice quality below threshold; 7 the analysis failed (the
//   error's message).
struct ExitCondition {
  int64_t Code = 0;
  std::string Message;
};

inline constexpr int64_t ExitOK = 0;
inline constexpr int64_t ExitNoStats = 1;
inline constexpr int64_t ExitLoss = 2;
inline constexpr int64_t ExitJitter = 3;
inline constexpr int64_t ExitThroughput = 4;
inline constexpr int64_t ExitNoRTP = 5;
inline constexpr int64_t ExitVoiceQuality = 6;
inline constexpr int64_t ExitAnalysisFailed = 7;

// The analysis ended without error but produced no snapshot.
inline constexpr core::ErrorKind ErrNoStatistics{"no statistics available"};
// A report could not be written (the message names the stream and the cause).
inline constexpr core::ErrorKind ErrReportFailed{"failed to write report"};

// How often a run without a live display publishes metrics.
inline constexpr core::Duration kMetricsInterval = std::chrono::milliseconds(500);
// How often a run that ticks for nothing else looks for silent streams to
// retire (more often for a stream timeout under twice this).
inline constexpr core::Duration kRetireInterval = std::chrono::milliseconds(500);

class Runner : private pipeline::Consumer {
 public:
  // Chooses the report: Format JSON gives the JSON report, JSONLines the
  // JSON-lines report (a line per interval, then the final one); otherwise
  // Quiet gives the plain console report, and no Quiet the live console. out
  // and err are where the reports write (standard output and standard error,
  // or other descriptors in tests).
  explicit Runner(RunnerConfig config, int out = 1, int err = 2);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the analysis until the input ends, the given context is done, a
  // signal arrives or the duration limit passes; then writes the final report
  // and sets the exit condition. Returns the analysis error (no report is
  // written then), ErrNoStatistics when there was no snapshot, or
  // ErrReportFailed when a report could not be written (exit code 1). input:
  // the source already made from config.Source (the caller looked at what it
  // reads); null: the run makes it, and reports a failure to do so.
  core::Status Run(core::Context& ctx, std::unique_ptr<capture::Source> input = nullptr);

  // The outcome, or none before Run has ended.
  std::optional<ExitCondition> GetExitCondition() const { return exitCondition_; }

  // Sets the exit condition from a final snapshot: no RTP packet, then loss,
  // jitter and throughput against their thresholds, then the lowest MOS of
  // the streams with a known codec (strict comparisons, so a value equal to
  // its threshold passes), otherwise OK.
  void evaluateExitCondition(const output::RTPStats& stats);

  // The report the final snapshot goes to, and the live console when the
  // live display is used (the same object then).
  output::Output& Report() const { return *output_; }
  output::LiveConsole* Live() const { return liveConsole_; }
  // The session of the last run, or null before Run.
  const Session* GetSession() const { return session_.get(); }

 private:
  // The run's consumer: the session's, and the final outputs in Finish.
  core::Status Started(const capture::Source& source) override { return session_->Started(source); }
  core::Status Consume(const core::Packet& pkt) override { return session_->Consume(pkt); }
  core::Status Tick() override { return session_->Tick(); }
  core::Status Finish(const pipeline::RunInfo& info) override;
  // The final report, the HTML page and the exit condition of a run that
  // ended normally.
  core::Status writeFinal();
  // The final figures to the metrics endpoint, where they stay.
  void publishFinal(const std::optional<output::RTPStats>& snapshot);

  RunnerConfig config_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<output::Output> output_;
  output::LiveConsole* liveConsole_ = nullptr;
  // The report written every interval (live console, JSON lines), if any.
  output::Output* intervals_ = nullptr;
  std::optional<ExitCondition> exitCondition_;
  bool reportFailed_ = false;             // a live frame could not be written
  std::optional<core::Status> finished_;  // the outcome of Finish, once it ran
};

std::unique_ptr<Runner> NewRunner(RunnerConfig config);

}  // namespace kvor::analyze
