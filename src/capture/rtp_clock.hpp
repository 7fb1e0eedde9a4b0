// RTPClockSource: the times of `replay --pacing rtp-timestamp`.
//
// Wraps a file source and restamps each RTP packet with the time its stream's
// RTP clock gives it: the stream's first capture time plus the timestamp's
// distance from the first timestamp (unwrapped across 2^32), divided by the
// stream's clock rate. RTCP and other datagrams keep their capture times. The
// pacing wrapper put in front of it then sends each packet at that time, so
// the replay follows the sender's media clock rather than the network's
// arrival times: capture jitter goes away, and the packets of one video frame
// (one timestamp) leave together.
//
// A stream whose RTP time drifts more than kReanchorDistance from its capture
// spacing (timestamps that restarted or jumped, or a wrong clock rate) is
// anchored again at that packet's capture time, so one bad timestamp cannot
// hold the replay back for minutes. A stream without a known rate keeps its
// capture times.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "capture/source.hpp"
#include "core/time.hpp"

namespace kvor::capture {

class RTPClockSource : public capture::Source {
 public:
  // clockRates: RTP clock rate in Hz by SSRC.
  RTPClockSource(std::unique_ptr<capture::Source> inner, std::unordered_map<uint32_t, uint32_t> clockRates);

  std::string Address() const override { return inner_->Address(); }
  core::Status Close() override { return inner_->Close(); }
  core::Result<capture::Packet> ReadPacket(core::Context& ctx) override;
  core::Status Start(core::Context& ctx) override { return inner_->Start(ctx); }
  std::optional<core::TimePoint> PacingOrigin() const override { return inner_->PacingOrigin(); }

  static constexpr core::Duration kReanchorDistance = std::chrono::seconds(1);

 private:
  struct Stream {
    uint32_t rate = 0;
    bool started = false;
    uint32_t lastTimestamp = 0;
    int64_t extTimestamp = 0;      // unwrapped timestamp of the latest packet
    int64_t anchorTimestamp = 0;   // unwrapped timestamp at the anchor
    core::TimePoint anchorTime{};  // capture time at the anchor
  };
  core::TimePoint mediaTime(Stream& s, uint32_t timestamp, core::TimePoint captured);

  std::unique_ptr<capture::Source> inner_;
  std::unordered_map<uint32_t, Stream> streams_;
};

}  // namespace kvor::capture
