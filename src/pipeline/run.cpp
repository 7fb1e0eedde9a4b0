#include "pipeline/run.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "capture/errors.hpp"
#include "capture/paced.hpp"
#include "log/logger.hpp"
#include "pipeline/signals.hpp"

namespace kvor::pipeline {

namespace {

// Pause after a source failure before the next read, so a failing socket is
// retried a few times, not spun on.
constexpr core::Duration kFailurePause = std::chrono::milliseconds(10);
// Packets read from what a source already holds between two looks at the clocks.
constexpr unsigned kClockEvery = 64;
// Once the run has been stopped, at most this many packets that had already
// arrived are still read, so a flood cannot hold the stop back.
constexpr unsigned kDrainAtMost = 65536;

enum class ReadFault : uint8_t { Damaged, NotUDP, Failure };

// What a read error means for the run (end of input and context errors are
// handled before this).
ReadFault classify(const core::Error& e) {
  if (e.is(capture::ErrNotIP) || e.is(capture::ErrNotUDP) || e.is(capture::ErrFragmented) ||
      e.is(capture::ErrUnsupportedFormat) || e.is(capture::ErrTunnelNoDatagram))
    return ReadFault::NotUDP;
  if (e.is(capture::ErrBadLength) || e.is(capture::ErrBadTimestamp) || e.is(core::ErrUnexpectedEOF) ||
      e.is(capture::ErrShortBuffer) || e.is(capture::ErrBadIPHeader) || e.is(capture::ErrUnknownInterface) ||
      e.is(capture::ErrBadTunnel))
    return ReadFault::Damaged;
  return ReadFault::Failure;
}

// A periodic timer polled between reads, on the monotonic clock. Ticks fall on
// a fixed grid from the start; a tick that fell due while the loop was busy is
// served once, the ticks it missed meanwhile are dropped.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(core::Duration period) : period_(period), next_(Clock::now() + period) {}

  bool Fired() {
    const auto now = Clock::now();
    if (now < next_) return false;
    const auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
    return true;
  }
  // The time of the next tick on the context's clock, for a read's deadline.
  core::TimePoint NextDeadline() const {
    return core::SteadyNow() + std::chrono::duration_cast<core::Duration>(next_ - Clock::now());
  }

 private:
  core::Duration period_;
  Clock::time_point next_;
};

core::Error runFailure(const core::Error& cause) { return core::Error(ErrRunFailed, cause.message()); }

class Loop {
 public:
  Loop(core::Context& ctx, const Options& options, capture::Source& source, Consumer& consumer)
      : ctx_(ctx), options_(options), source_(source), consumer_(consumer) {}

  // Reads until the run ends; the error of a failing source or consumer.
  core::Status Read(RunInfo& info) {
    std::optional<Ticker> ticker;
    if (options_.TickInterval > core::Duration::zero()) ticker.emplace(options_.TickInterval);
    int failures = 0;
    // One packet, read into again and again: a file reader keeps its hold on
    // the shared read buffer instead of taking a new one per packet.
    core::Packet pkt;
    // While the source holds packets it has already taken in, a read cannot
    // wait, so it needs no deadline, and the clocks are looked at only every
    // kClockEvery packets: on some machines reading a clock costs more than
    // analysing a packet, and a busy capture would spend a third of its time
    // on it. A tick or the end of the run then comes at most that many
    // packets late.
    bool queued = false;
    unsigned sinceClock = 0;
    // After a stop (a signal, a cancel, the duration), the datagrams a live
    // source has already taken in or the system holds for it arrived before
    // the stop: they are read without waiting and counted, up to
    // kDrainAtMost. Sources that would have to wait, and files, end at once.
    bool stopped = false;
    unsigned drained = 0;
    for (;;) {
      if (stopped) {
        if (++drained > kDrainAtMost) return {};
      } else if (!queued || ++sinceClock >= kClockEvery) {
        sinceClock = 0;
        if (ctx_.Done()) {
          stopped = true;
          continue;
        }
        if (ticker && ticker->Fired()) {
          if (auto st = consumer_.Tick(); !st) return core::Fail(runFailure(st.error()));
          continue;
        }
      } else if (ctx_.Cancelled()) {
        stopped = true;
        continue;
      }
      core::Status read =
          ticker && !queued && !stopped ? readUntilTick(*ticker, pkt) : source_.ReadInto(ctx_, pkt);
      queued = read && pkt.MoreQueued;
      if (read) {
        failures = 0;
        ++info.Packets;
        if (auto st = consumer_.Consume(pkt); !st) return core::Fail(runFailure(st.error()));
        continue;
      }
      const core::Error& e = read.error();
      if (e.is(core::ErrEOF)) {
        info.Reason = StopReason::EndOfInput;
        ended_ = true;
        return {};
      }
      if (core::IsContextError(e) || ctx_.Done()) {
        if (stopped) return {};  // nothing more has arrived
        continue;                // the run ended, or a tick is due
      }
      switch (classify(e)) {
        case ReadFault::NotUDP:
          ++info.SkippedFrames;
          failures = 0;
          break;
        case ReadFault::Damaged: {
          ++info.DamagedRecords;
          failures = 0;
          const uint64_t record = info.Packets + info.SkippedFrames + info.DamagedRecords;
          if (e.is(core::ErrUnexpectedEOF)) {
            log::Warn("%s: capture ends in the middle of record %llu", info.SourceAddress.c_str(),
                      static_cast<unsigned long long>(record));
          } else {
            log::Debug("%s: damaged record %llu skipped: %s", info.SourceAddress.c_str(),
                       static_cast<unsigned long long>(record), e.what());
          }
          break;
        }
        case ReadFault::Failure:
          log::Debug("Read error: %s", e.what());
          if (++failures >= kMaxConsecutiveFailures) return core::Fail(runFailure(e));
          std::this_thread::sleep_for(kFailurePause);
          break;
      }
    }
  }

  bool Ended() const { return ended_; }

 private:
  // A read that returns when the next tick is due, so the consumer's ticks
  // run while no traffic arrives.
  core::Status readUntilTick(const Ticker& ticker, core::Packet& pkt) {
    core::Context readCtx(&ctx_);
    readCtx.SetDeadline(ticker.NextDeadline());
    return source_.ReadInto(readCtx, pkt);
  }

  core::Context& ctx_;
  const Options& options_;
  capture::Source& source_;
  Consumer& consumer_;
  bool ended_ = false;
};

}  // namespace

const char* StopReasonName(StopReason r) {
  switch (r) {
    case StopReason::EndOfInput:
      return "end of input";
    case StopReason::Duration:
      return "duration";
    case StopReason::Signal:
      return "signal";
    case StopReason::Cancelled:
      break;
  }
  return "cancelled";
}

core::Result<RunInfo> RunSource(core::Context& parent, const Options& options,
                                std::unique_ptr<capture::Source> source, Consumer& consumer) {
  // Live sources deliver at their own pace; only files are paced.
  if (options.Pace && !capture::IsLiveSource(options.Source.Source))
    source = std::make_unique<capture::PacedSource>(std::move(source), options.Speed);
  // From here on the source is closed on every way out.
  struct Closer {
    capture::Source& s;
    ~Closer() { (void)s.Close(); }
  } closer{*source};

  // The run's own context: done with the parent or at the duration limit.
  core::Context ctx(&parent);
  if (options.Duration > core::Duration::zero()) ctx.SetDeadline(core::SteadyNow() + options.Duration);

  if (auto st = source->Start(ctx); !st) return core::Fail(st.error());
  RunInfo info;
  info.SourceAddress = source->Address();
  if (auto st = consumer.Started(*source); !st) return core::Fail(st.error());

  Loop loop(ctx, options, *source, consumer);
  if (auto st = loop.Read(info); !st) return core::Fail(st.error());
  if (!loop.Ended()) {
    if (parent.Done()) {
      info.Reason = SignalArrived() ? StopReason::Signal : StopReason::Cancelled;
    } else {
      info.Reason = StopReason::Duration;
    }
  }
  info.CaptureDrops = source->CaptureDrops();
  if (auto st = consumer.Finish(info); !st) return core::Fail(runFailure(st.error()));
  return info;
}

core::Result<RunInfo> Run(core::Context& parent, const Options& options, Consumer& consumer) {
  auto src = capture::NewSource(options.Source);
  if (!src) return core::Fail(src.error());
  return RunSource(parent, options, std::move(*src), consumer);
}

}  // namespace kvor::pipeline
