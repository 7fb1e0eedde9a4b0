#include "analyze/runner.hpp"

#include <algorithm>
#include <utility>

#include "core/format.hpp"
#include "core/heap.hpp"
#include "core/terminal.hpp"
#include "output/console.hpp"
#include "output/html.hpp"
#include "output/json.hpp"
#include "output/json_lines.hpp"

namespace kvor::analyze {

namespace {

// The stream rated lowest among those with a known codec, or null.
const output::SSRCStats* lowestMOS(const output::RTPStats& stats) {
  const output::SSRCStats* worst = nullptr;
  for (const output::SSRCStats& s : stats.Sessions) {
    if (s.MOS && (!worst || *s.MOS < *worst->MOS)) worst = &s;
  }
  return worst;
}

}  // namespace

Runner::Runner(RunnerConfig config, int out, int err) : config_(std::move(config)) {
  // Colours and screen control only on a terminal that takes them.
  const bool noANSI = config_.NoANSI || !core::UseEscapes(out);
  if (config_.Format == output::ReportFormat::JSON) {
    output_ = std::make_unique<output::JSON>(out);
  } else if (config_.Format == output::ReportFormat::JSONLines) {
    output_ = std::make_unique<output::JSONLines>(out);
    intervals_ = output_.get();
  } else if (config_.Quiet) {
    output_ = std::make_unique<output::Console>(noANSI, out);
  } else {
    auto live = std::make_unique<output::LiveConsole>(noANSI, out, err);
    liveConsole_ = live.get();
    intervals_ = liveConsole_;
    output_ = std::move(live);
  }
}

std::unique_ptr<Runner> NewRunner(RunnerConfig config) { return std::make_unique<Runner>(std::move(config)); }

core::Status Runner::Run(core::Context& parent, std::unique_ptr<capture::Source> input) {
  // Retirement is for runs that do not end: live sources only. A capture on
  // standard input is measured in its own capture time.
  const std::string inputType = capture::SourceType(config_.Source.Source);
  Retirement retirement;
  if (!capture::IsLiveSource(config_.Source.Source)) core::PrepareHeapForBatchRun();
  if (capture::IsLiveSource(config_.Source.Source) && config_.StreamTimeout > core::Duration::zero()) {
    retirement.Timeout = config_.StreamTimeout;
    retirement.MaxEnded = config_.MaxEndedStreams;
    retirement.ByCaptureTime = inputType == "stdin";
  }
  session_ = std::make_unique<Session>(inputType, config_.ClockRates, config_.MaxStreams, retirement,
                                       config_.JitterBuffer);
  if (config_.HTML) session_->EnableSeries();
  if (config_.Selection.Selects()) session_->SetSelection(config_.Selection);
  pipeline::Options options;
  options.Source = config_.Source;
  options.Duration = config_.Duration;
  if (intervals_) options.TickInterval = config_.Interval;
  if (config_.Metrics && !intervals_) options.TickInterval = kMetricsInterval;
  if (retirement.Timeout > core::Duration::zero() && options.TickInterval <= core::Duration::zero()) {
    options.TickInterval =
        std::clamp(retirement.Timeout / 2, core::Duration(std::chrono::milliseconds(10)), kRetireInterval);
  }
  if (intervals_ || config_.Metrics) {
    auto onTick = [this](const output::RTPStats& s) -> core::Status {
      if (config_.Metrics) config_.Metrics->Publish(s);
      if (!intervals_) return {};
      auto st = intervals_->WriteInterval(s);
      if (!st) reportFailed_ = true;
      return st;
    };
    // The metrics endpoint and the JSON-lines report show every stream, so
    // they take the full snapshot; the dashboard alone needs only the rows
    // it can show.
    if (config_.Metrics || !liveConsole_) {
      session_->SetIntervalCallback(onTick);
    } else {
      session_->SetLiveCallback(onTick, output::LiveConsole::kMaxRows);
    }
  }

  finished_.reset();
  auto ran = input ? pipeline::RunSource(parent, options, std::move(input), *this)
                   : pipeline::Run(parent, options, *this);
  // Once Finish ran, it wrote the final outputs and decided the outcome: its
  // own error (kept by kind) rather than the run loop's wrapping of it.
  if (ran || finished_) return finished_.value_or(core::Status{});
  // The run failed before it could finish: no report.
  if (liveConsole_) liveConsole_->Cleanup();
  publishFinal(session_->Stats());
  // A live display that could not be written is a report failure.
  if (reportFailed_) {
    exitCondition_ = ExitCondition{1, ran.error().message()};
    return core::Fail(core::Error(ErrReportFailed, ran.error().message()));
  }
  exitCondition_ = ExitCondition{ExitAnalysisFailed, ran.error().message()};
  return core::Fail(ran.error());
}

core::Status Runner::Finish(const pipeline::RunInfo& info) {
  finished_ = session_->Finish(info);
  if (*finished_) finished_ = writeFinal();
  return *finished_;
}

void Runner::publishFinal(const std::optional<output::RTPStats>& snapshot) {
  // The endpoint shows the final figures for as long as the process lives.
  if (config_.Metrics && snapshot) config_.Metrics->Publish(*snapshot);
}

core::Status Runner::writeFinal() {
  if (liveConsole_) liveConsole_->Cleanup();
  std::optional<output::RTPStats> snapshot = session_->Stats();
  publishFinal(snapshot);
  if (!snapshot) {
    exitCondition_ = ExitCondition{ExitNoStats, "No statistics available"};
    return core::Fail(ErrNoStatistics);
  }
  if (auto st = output_->WriteFinal(*snapshot); !st) {
    exitCondition_ = ExitCondition{1, st.error().message()};
    return core::Fail(core::Error(ErrReportFailed, st.error().message()));
  }
  if (config_.HTML) {
    const std::string page = output::RenderHTMLReport(*snapshot, *session_->Series());
    auto st = config_.HTML->Write(std::span(reinterpret_cast<const uint8_t*>(page.data()), page.size()));
    if (st) st = config_.HTML->Commit();
    if (!st) {
      const std::string msg = "failed to write HTML report: " + st.error().message();
      exitCondition_ = ExitCondition{1, msg};
      return core::Fail(core::Error(ErrReportFailed, msg));
    }
  }
  evaluateExitCondition(*snapshot);
  return {};
}

void Runner::evaluateExitCondition(const output::RTPStats& stats) {
  const output::Summary& sum = stats.Summary;
  if (stats.RTPPackets == 0) {
    exitCondition_ = ExitCondition{ExitNoRTP, "No RTP packets received"};
  } else if (config_.ErrorThreshold > 0 && sum.AvgLossRate > config_.ErrorThreshold) {
    exitCondition_ = ExitCondition{ExitLoss, core::Format("Loss rate %.2f%% exceeds threshold %.2f%%",
                                                          sum.AvgLossRate, config_.ErrorThreshold)};
  } else if (config_.JitterThreshold > 0 && sum.AvgJitterMs > config_.JitterThreshold) {
    exitCondition_ = ExitCondition{ExitJitter, core::Format("Jitter %.1fms exceeds threshold %.1fms",
                                                            sum.AvgJitterMs, config_.JitterThreshold)};
  } else if (config_.ThroughputThreshold > 0 && sum.TotalBitrateKbps < config_.ThroughputThreshold) {
    exitCondition_ =
        ExitCondition{ExitThroughput, core::Format("Throughput %.0f kbps below threshold %.0f kbps",
                                                   sum.TotalBitrateKbps, config_.ThroughputThreshold)};
  } else if (const output::SSRCStats* worst = lowestMOS(stats);
             config_.MOSThreshold > 0 && worst && *worst->MOS < config_.MOSThreshold) {
    exitCondition_ = ExitCondition{
        ExitVoiceQuality, core::Format("Voice quality MOS %.2f of stream 0x%08X below threshold %.2f",
                                       *worst->MOS, worst->SSRC, config_.MOSThreshold)};
  } else {
    exitCondition_ = ExitCondition{ExitOK, "OK"};
  }
}

}  // namespace kvor::analyze
