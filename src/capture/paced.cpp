#include "capture/paced.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kvor::capture {

namespace {
// Sleeps in slices no longer than this, so a cancelled run ends its wait soon.
constexpr core::Duration kSleepSlice = std::chrono::milliseconds(100);
// The last stretch before a packet is due is waited by looking at the clock
// rather than by sleeping: a sleeping thread wakes tens of microseconds after
// its time (timer slack, wake-up latency), and that would be the pacing error
// of every packet. The spin costs at most this much CPU per packet.
constexpr core::Duration kSpinMargin = std::chrono::microseconds(100);
// About 146 years: keeps a tiny speed from overflowing a time point.
constexpr double kMaxOffsetNanos = 4.6e18;
}  // namespace

PacedSource::PacedSource(std::unique_ptr<Source> inner, double speed)
    : inner_(std::move(inner)), speed_(speed == 0 ? 1.0 : speed) {}

core::Status PacedSource::Start(core::Context& ctx) { return inner_->Start(ctx); }

core::Result<Packet> PacedSource::ReadPacket(core::Context& ctx) {
  if (!pending_) {
    auto pkt = inner_->ReadPacket(ctx);
    if (!pkt) return pkt;
    pending_ = std::move(*pkt);
  }
  const core::TimePoint captured = pending_->ReceivedAt;
  if (!started_) {
    started_ = true;
    firstSend_ = core::SteadyNow();
    reference_ = inner_->PacingOrigin().value_or(captured);
  }
  // Packets earlier than the reference, a negative speed and NaN never wait.
  const double offset = static_cast<double>((captured - reference_).count()) / speed_;
  core::TimePoint due = firstSend_;
  if (offset > 0) due += core::Duration(static_cast<int64_t>(std::min(offset, kMaxOffsetNanos)));
  for (;;) {
    const core::TimePoint now = core::SteadyNow();
    if (now >= due) break;
    if (ctx.Done()) return core::Fail(ctx.Err());
    core::Duration left = due - now;
    if (left <= kSpinMargin) continue;
    left -= kSpinMargin;
    if (auto dl = ctx.Deadline()) left = std::min(left, std::max(*dl - now, core::Duration::zero()));
    std::this_thread::sleep_for(std::min(left, kSleepSlice));
  }
  lastDue_ = due;
  Packet out = std::move(*pending_);
  pending_.reset();
  return out;
}

}  // namespace kvor::capture
