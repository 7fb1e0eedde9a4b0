// PacedSource: delivers the packets of another source with their recorded
// spacing, for replaying a capture file in real time.
//
// The schedule is absolute: a packet captured at time t is due at
//   first send time + (t - reference) / speed
// where the reference is the first packet's capture time, or the source's
// PacingOrigin() (an rtpdump file's recorded start) when it names one. Each
// packet is due at its own point of that schedule, so time spent sending,
// logging or skipping records is absorbed and errors never accumulate; a
// replay that falls behind sends without waiting until it catches up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capture/source.hpp"

namespace kvor::capture {

class PacedSource : public Source {
 public:
  // speed: 0 acts as 1.0; a negative or NaN speed removes every wait.
  PacedSource(std::unique_ptr<Source> inner, double speed);

  std::string Address() const override { return inner_->Address(); }
  core::Status Close() override { return inner_->Close(); }
  // Reads the next packet and waits until it is due: asleep, then for the
  // last 100 µs by watching the clock, so it leaves within microseconds. When
  // the context ends during the wait, its error is returned and the packet is
  // kept: the next call delivers it (still at its due time).
  core::Result<Packet> ReadPacket(core::Context& ctx) override;
  // Starts the inner source; the schedule starts with the first read.
  core::Status Start(core::Context& ctx) override;
  std::optional<core::TimePoint> PacingOrigin() const override { return inner_->PacingOrigin(); }
  std::optional<core::FileID> Identity() const override { return inner_->Identity(); }
  std::optional<uint64_t> CaptureDrops() const override { return inner_->CaptureDrops(); }

  // When the packet was due (for measuring pacing error), of the last packet
  // delivered.
  core::TimePoint LastDue() const { return lastDue_; }

 private:
  std::unique_ptr<Source> inner_;
  double speed_ = 1.0;
  bool started_ = false;       // the schedule's reference points are set
  core::TimePoint firstSend_;  // wall-clock time the schedule starts at
  core::TimePoint reference_;  // capture time that firstSend_ stands for
  std::optional<Packet> pending_;
  core::TimePoint lastDue_;
};

}  // namespace kvor::capture
