// OverviewPass: the live dashboard's figures over every stream (counts,
// averages, jitter histogram, address widths; output::StreamOverview),
// counted without holding the reading thread for long however many streams
// there are.
//
// A pass walks the collector's streams in order and adds each one's figures.
// With few streams (kTickStreams or fewer) a tick makes a whole pass at once,
// exact at that moment. With more, a whole pass would stall reading for
// milliseconds (about 130 ns a stream): the pass then advances a few streams
// with each packet, at a pace that completes it in about half the packets of
// the previous interval, and a tick shows the latest complete pass (each
// stream counted as it was when the pass reached it, stale or not against
// its packet's receive time). A tick adds at most kTickStreams streams of its
// own, so a pass completes within a few ticks even when the packets slow
// down; when no packet arrived since the previous tick, nothing is read
// anyway, and the tick makes a whole pass.
//
// The collector's states and this pass belong to the reading thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analyze/collector.hpp"
#include "core/time.hpp"
#include "core/udp_addr.hpp"
#include "output/stats.hpp"

namespace kvor::analyze {

class OverviewPass {
 public:
  // Streams a tick counts at once (well under a millisecond).
  static constexpr size_t kTickStreams = 4096;

  // At a tick: the overview to show. packets: datagrams consumed since the
  // previous tick.
  const output::StreamOverview& Tick(const StatsCollector& c, core::TimePoint now, uint64_t packets);
  // Streams were retired (the collector's list closed up): the pass in
  // progress starts over, so no stream is skipped or counted twice.
  void StreamsRemoved() {
    if (active_) start(perPacket_);
  }
  // After each packet: advances the pass in progress by its share.
  void Packet(const StatsCollector& c, core::TimePoint at) {
    if (!active_) return;
    credit_ += perPacket_;
    if (credit_ >= 1) advance(c, static_cast<size_t>(credit_), at);
  }

 private:
  // Counts up to n more streams; at the end of the streams the pass is
  // complete and becomes the one shown.
  void advance(const StatsCollector& c, size_t n, core::TimePoint at);
  void start(double perPacket);
  size_t width(const core::UDPAddr& a, core::UDPAddr& memo, size_t& memoWidth);

  output::StreamOverview shown_;    // the latest complete pass
  output::StreamOverview partial_;  // the pass in progress
  bool complete_ = false;           // shown_ holds a complete pass
  bool active_ = false;             // a pass is in progress
  size_t next_ = 0;                 // the next stream of the pass in progress
  double perPacket_ = 0;            // streams per packet
  double credit_ = 0;               // streams due and not yet counted
  // The latest address cells measured: streams mostly share their
  // destination, and often their sender.
  core::UDPAddr sender_, destination_;
  size_t senderWidth_ = 1, destinationWidth_ = 1;  // "-" for the empty address
};

}  // namespace kvor::analyze
