/*
 * Restamps the RTP packets of a wrapped source with times computed from each SSRC's RTP timestamps
 * and clock rate. ReadPacket returns errors, non-RTP datagrams, unparsable headers and streams
 * with no or zero rate unchanged. mediaTime keeps per-SSRC unwrap and anchor state between calls.
 */
#include "capture/rtp_clock.hpp"

#include <cmath>
#include <utility>

#include "rtp/header.hpp"

namespace kvor::capture {

RTPClockSource::RTPClockSource(std::unique_ptr<capture::Source> inner,
                               std::unordered_map<uint32_t, uint32_t> clockRates)
    : inner_(std::move(inner)) {
  // A rate of 0 leaves the stream on capture times, as ReadPacket checks.
  for (const auto& [ssrc, rate] : clockRates) streams_[ssrc].rate = rate;
}

core::Result<capture::Packet> RTPClockSource::ReadPacket(core::Context& ctx) {
  auto pkt = inner_->ReadPacket(ctx);
  if (!pkt || pkt->Kind != core::PacketKind::RTP) return pkt;
  auto header = rtp::ParseRTPPacket(pkt->Data, pkt->ReceivedAt, pkt->SourceAddr);
  if (!header) return pkt;  // keeps its capture time
  auto it = streams_.find(header->Header.SSRC);
  if (it == streams_.end() || it->second.rate == 0) return pkt;
  pkt->ReceivedAt = mediaTime(it->second, header->Header.Timestamp, pkt->ReceivedAt);
  return pkt;
}

core::TimePoint RTPClockSource::mediaTime(Stream& s, uint32_t timestamp, core::TimePoint captured) {
  if (!s.started) {
    s.started = true;
    s.lastTimestamp = timestamp;
    s.extTimestamp = timestamp;
    s.anchorTimestamp = timestamp;
    s.anchorTime = captured;
    return captured;
  }
  // The step from the previous timestamp as a signed 32-bit value, so the
  // timestamp may wrap and may step back (B-frames).
  s.extTimestamp += static_cast<int32_t>(timestamp - s.lastTimestamp);
  s.lastTimestamp = timestamp;
  // At 90000 Hz, an unwrapped distance of 45000 from the anchor gives 0.5 s after anchorTime.
  const double seconds = static_cast<double>(s.extTimestamp - s.anchorTimestamp) / s.rate;
  const core::TimePoint media = s.anchorTime + core::Duration(std::llround(seconds * 1e9));
  const core::Duration off = media - captured;
  // If that 0.5 s media time falls 1.5 s before the capture time, the stream re-anchors here and
  // the packet keeps its capture time.
  if (off > kReanchorDistance || off < -kReanchorDistance) {
    s.anchorTimestamp = s.extTimestamp;
    s.anchorTime = captured;
    return captured;
  }
  return media;
}

}  // namespace kvor::capture
