#include "analyze/runner.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <utility>

#include "core/format.hpp"
#include "output/console.hpp"
#include "output/json.hpp"

namespace kvor::analyze {

namespace {

// How often the watcher looks up from waiting for a signal to see whether the
// run has ended or the caller's context is done. Joining the watcher waits for
// this at most, so it is kept short: a run over a small file ends at once.
constexpr long kWatchPollNanos = 20'000'000;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Cancels a run's context on the first SIGINT or SIGTERM, or when the
// caller's context is done. Blocks the two signals on the constructing thread
// (the watcher thread inherits the mask and takes them with sigtimedwait);
// the destructor stops and joins the watcher, discards signals that arrived
// meanwhile (a second Ctrl-C must not kill the process on its way out), and
// restores the previous mask.
class SignalWatcher {
 public:
  SignalWatcher(core::Context& run, const core::Context& parent) : set_(stopSignals()) {
    blocked_ = pthread_sigmask(SIG_BLOCK, &set_, &previous_) == 0;
    thread_ = std::thread([this, &run, &parent] { watch(run, parent); });
  }

  ~SignalWatcher() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
    if (!blocked_) return;
    const timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {}
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void watch(core::Context& run, const core::Context& parent) {
    const timespec poll{0, kWatchPollNanos};
    while (!stop_.load(std::memory_order_acquire)) {
      if (parent.Done()) {
        run.Cancel();
        return;
      }
      if (!blocked_) {
        nanosleep(&poll, nullptr);
        continue;
      }
      if (sigtimedwait(&set_, nullptr, &poll) > 0) {
        run.Cancel();
        return;
      }
    }
  }

  sigset_t set_;
  sigset_t previous_{};
  bool blocked_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Runner::Runner(RunnerConfig config, int out, int err) : config_(std::move(config)) {
  if (config_.OutputFormat == "json") {
    output_ = std::make_unique<output::JSON>(out, err);
  } else if (config_.Quiet) {
    output_ = std::make_unique<output::Console>(config_.NoANSI, out);
  } else {
    auto live = std::make_unique<output::LiveConsole>(config_.NoANSI, out, err);
    liveConsole_ = live.get();
    output_ = std::move(live);
  }
}

std::unique_ptr<Runner> NewRunner(RunnerConfig config) { return std::make_unique<Runner>(std::move(config)); }

core::Status Runner::Run(core::Context& parent) {
  // The live display's timer needs a positive period; refuse before anything
  // is opened or any signal is taken over.
  if (liveConsole_ && config_.Interval <= core::Duration::zero()) {
    exitCondition_ = ExitCondition{1, ErrInvalidInterval.message};  // a command-line error
    return core::Fail(ErrInvalidInterval);
  }

  // The run's own context: cancelled by a signal or by the caller's context,
  // ending at the earlier of the caller's deadline and the duration limit.
  core::Context ctx;
  if (auto d = parent.Deadline()) ctx.SetDeadline(*d);
  if (config_.Duration > core::Duration::zero()) {
    const core::TimePoint limit = core::Now() + config_.Duration;
    if (!ctx.Deadline() || limit < *ctx.Deadline()) ctx.SetDeadline(limit);
  }
  SignalWatcher watcher(ctx, parent);

  session_ = NewSession(SessionConfig{config_.Source, config_.Interface, config_.BufferSize, config_.Realtime,
                                      config_.SpeedMult, config_.ClockRates});

  std::optional<output::RTPStats> snapshot;
  core::Status failure;
  if (liveConsole_) {
    failure = session_->AnalyzeLive(ctx, config_.Interval,
                                    [this](const output::RTPStats& s) { liveConsole_->WriteInterval(s); });
    if (failure) snapshot = session_->Stats();
    liveConsole_->Cleanup();
  } else {
    auto r = session_->Analyze(ctx);
    if (r) {
      snapshot = std::move(*r);
    } else {
      failure = core::Fail(r.error());
    }
  }

  if (!failure) {
    exitCondition_ = ExitCondition{ExitAnalysisFailed, failure.error().message()};
    return failure;
  }
  if (!snapshot) {
    exitCondition_ = ExitCondition{ExitNoStats, "No statistics available"};
    return core::Fail(ErrNoStatistics);
  }
  output_->WriteFinal(*snapshot);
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
  } else {
    exitCondition_ = ExitCondition{ExitOK, "OK"};
  }
}

}  // namespace kvor::analyze
