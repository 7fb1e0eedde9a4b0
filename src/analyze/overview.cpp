/*
 * Computes the dashboard overview over every stream, either whole at a tick or a share of streams
 * per packet. Tick picks the mode and starts passes; Packet and Tick drive advance, which adds
 * streams into partial_ and copies it to shown_ at the last stream.
 */
#include "analyze/overview.hpp"

#include <algorithm>

#include "output/console.hpp"
#include "output/live.hpp"

namespace kvor::analyze {

const output::StreamOverview& OverviewPass::Tick(const StatsCollector& c, core::TimePoint now,
                                                 uint64_t packets) {
  const size_t streams = c.Streams().size();
  if (streams <= kTickStreams || packets == 0) {
    start(0);
    advance(c, streams, now);
    return shown_;
  }
  if (active_) advance(c, std::min(kTickStreams, streams - next_), now);
  // Done in about half the packets of an interval like the last one, and
  // never more than a tick's share at one packet.
  if (!active_) {
    // For example, 10000 streams after 5000 packets gives 4 streams a packet, so the pass ends in
    // about 2500 packets.
    start(std::min(2 * static_cast<double>(streams) / static_cast<double>(packets),
                   static_cast<double>(kTickStreams)));
  }
  // Until the first complete pass, the partial one is shown.
  return complete_ ? shown_ : partial_;
}

void OverviewPass::start(double perPacket) {
  partial_ = {};
  next_ = 0;
  credit_ = 0;
  perPacket_ = perPacket;
  active_ = true;
}

size_t OverviewPass::width(const core::UDPAddr& a, core::UDPAddr& memo, size_t& memoWidth) {
  if (!(a == memo)) {
    memo = a;
    memoWidth = output::VisibleWidth(output::AddressCell(a));
  }
  return memoWidth;
}

void OverviewPass::advance(const StatsCollector& c, size_t n, core::TimePoint at) {
  const std::vector<SessionState*>& streams = c.Streams();
  const size_t end = std::min(streams.size(), next_ + n);
  for (; next_ < end; ++next_) {
    const output::SSRCStats s = streams[next_]->GetStats();
    partial_.Add(s.LossRate, s.JitterMs, s.BitrateKbps, output::LiveConsole::IsStale(s.LastSeen, at),
                 width(s.Sender, sender_, senderWidth_),
                 width(s.Destination, destination_, destinationWidth_));
  }
  // Credit falls by the streams asked for and never goes below zero.
  credit_ = std::max(0.0, credit_ - static_cast<double>(n));
  if (next_ < streams.size()) return;
  shown_ = partial_;
  complete_ = true;
  active_ = false;
}

}  // namespace kvor::analyze
