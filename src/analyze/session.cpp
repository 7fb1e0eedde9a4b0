#include "analyze/session.hpp"

#include <chrono>
#include <utility>

#include "core/format.hpp"
#include "log/logger.hpp"
#include "rtp/header.hpp"
#include "rtp/rtcp.hpp"

namespace kvor::analyze {

namespace {

// Closes the session's source on every way out of a run function.
template <typename F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

// A periodic timer polled between reads. Ticks fall on a fixed grid from the
// start; a tick that fell due while the loop was busy is served once, and
// the ticks it missed meanwhile are dropped. Measured on the monotonic clock,
// so a wall-clock step neither floods nor stalls the display.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(core::Duration period) : period_(period), next_(Clock::now() + period) {}

  // True once per due tick.
  bool Fired() {
    const auto now = Clock::now();
    if (now < next_) return false;
    const auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
    return true;
  }

 private:
  core::Duration period_;
  Clock::time_point next_;
};

}  // namespace

Session::Session(SessionConfig config) : config_(std::move(config)) {}

std::unique_ptr<Session> NewSession(SessionConfig config) {
  return std::make_unique<Session>(std::move(config));
}

core::Status Session::open(core::Context& ctx) {
  auto src = capture::NewSource(config_.Source, config_.Interface, config_.BufferSize, config_.Realtime,
                                config_.SpeedMult);
  if (!src) return core::Fail(src.error());
  source_ = std::move(*src);
  if (auto st = source_->Start(ctx); !st) {
    close();
    return st;
  }
  collector_ =
      NewStatsCollector(source_->Address(), capture::SourceType(config_.Source), &config_.ClockRates);
  return {};
}

void Session::close() {
  if (!source_) return;
  (void)source_->Close();
  source_.reset();
}

core::Result<output::RTPStats> Session::Analyze(core::Context& ctx) {
  if (auto st = open(ctx); !st) return core::Fail(st.error());
  OnExit closer{[this] { close(); }};

  for (;;) {
    if (ctx.Done()) return collector_->GetStats();
    auto pkt = source_->ReadPacket(ctx);
    if (!pkt) {
      if (pkt.error().is(core::ErrEOF) || ctx.Done()) return collector_->GetStats();
      log::Debug("Read error: %s", pkt.error().what());
      continue;
    }
    processPacket(*pkt);
  }
}

core::Status Session::AnalyzeLive(core::Context& ctx, core::Duration interval,
                                  const IntervalCallback& onInterval) {
  if (interval <= core::Duration::zero()) {
    return core::Fail(
        core::Format("invalid interval %s: must be positive", core::FormatDuration(interval).c_str()));
  }
  if (auto st = open(ctx); !st) return st;
  OnExit closer{[this] { close(); }};

  Ticker ticker(interval);
  for (;;) {
    if (ctx.Done()) return {};
    if (ticker.Fired()) {
      const output::RTPStats snapshot = collector_->GetStats();
      if (onInterval) onInterval(snapshot);
      continue;
    }
    auto pkt = source_->ReadPacket(ctx);
    if (!pkt) {
      if (pkt.error().is(core::ErrEOF) || ctx.Done()) return {};
      continue;  // a damaged record or a transient socket error: read on
    }
    processPacket(*pkt);
  }
}

void Session::processPacket(const core::Packet& pkt) {
  // The collector keeps no view into the datagram (only counters and the
  // reports' numeric fields), so the packets are parsed without taking a
  // reference to the buffer.
  if (pkt.Kind == core::PacketKind::RTP) {
    auto p = rtp::ParseRTPPacket(pkt.Data, pkt.ReceivedAt, pkt.SourceAddr);
    if (!p) {
      log::Debug("RTP parse error: %s", p.error().what());
      collector_->ProcessUnknownPacket(pkt.ReceivedAt);
      return;
    }
    p->DestAddr = pkt.DestAddr;  // a stream is its SSRC and its destination
    collector_->ProcessRTPPacket(*p);
  } else if (pkt.Kind == core::PacketKind::RTCP) {
    auto p = rtp::ParseRTCPPacket(pkt.Data, pkt.ReceivedAt, pkt.SourceAddr);
    if (!p) {
      log::Debug("RTCP parse error: %s", p.error().what());
      collector_->ProcessUnknownPacket(pkt.ReceivedAt);
      return;
    }
    collector_->ProcessRTCPPacket(*p);
  } else {
    collector_->ProcessUnknownPacket(pkt.ReceivedAt);
  }
}

std::optional<output::RTPStats> Session::Stats() const {
  if (!collector_) return std::nullopt;
  return collector_->GetStats();
}

}  // namespace kvor::analyze
