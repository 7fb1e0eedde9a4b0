// SeriesRecorder: per-second series of each stream, for the HTML report.
//
// Made only when a report asks for it (inspect --html), so a run without it
// does no per-packet work here. Each RTP packet adds to its stream's bucket
// (count, bytes, the gap since the stream's previous packet); when the
// packets' time moves into a later bucket, one collector snapshot closes the
// bucket before: the changes of the lost, out-of-order and duplicate counts
// since the previous snapshot, and the jitter estimate. Times are the
// packets' own (capture times for files), so a file read in a moment still
// gives one point per second of the capture.
//
// Bounded: at most kMaxBuckets buckets per stream (the width doubles and
// neighbours merge when time runs past them) and kMaxStreams streams (later
// streams are left out, and the series says so). Runs on the reading thread.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "analyze/collector.hpp"
#include "analyze/tracker.hpp"
#include "core/time.hpp"
#include "output/series.hpp"

namespace kvor::analyze {

class SeriesRecorder {
 public:
  static constexpr size_t kMaxBuckets = 1800;  // half an hour of seconds
  static constexpr size_t kMaxStreams = 256;

  // Before the collector sees an RTP packet that arrived at at: closes the
  // buckets the packets' time has left.
  void Advance(core::TimePoint at, const StatsCollector& collector);
  // After the collector has counted it.
  void Packet(uint32_t ssrc, const core::UDPAddr& dest, core::TimePoint at, size_t size);
  // Closes the current bucket; the series so far.
  const output::Series& Close(const StatsCollector& collector);

 private:
  struct Key {
    uint32_t SSRC;
    core::StreamDest Dest;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(k.Dest.Low ^ (k.Dest.High * 31) ^ (uint64_t{k.Dest.Port} << 32) ^ k.SSRC);
    }
  };
  struct Stream {
    size_t Index = 0;  // into series_.Streams
    core::TimePoint LastAt{};
    int64_t Lost = 0;  // the counts at the previous snapshot
    uint64_t OutOfOrder = 0;
    uint64_t Duplicates = 0;
    // The first packet of the stream those counts belong to: a retired
    // stream that comes back is a new one, counted from zero.
    core::TimePoint FirstSeen{};
  };

  int64_t bucketOf(core::TimePoint at);
  output::SeriesBucket& bucket(size_t stream, int64_t index);
  void coarsen();
  void sample(const StatsCollector& collector);

  output::Series series_;
  bool started_ = false;
  int64_t current_ = 0;  // bucket of the latest packet in time order
  std::unordered_map<Key, Stream, KeyHash> streams_;
};

}  // namespace kvor::analyze
