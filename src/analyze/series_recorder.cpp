/*
 * Turns packet times into bucket indices, counted in bucket widths from an origin floored to the
 * second of the first packet, and adds each packet to its stream's bucket. Advance must run before
 * the collector counts a packet. When the index moves past current_, sample then folds the
 * collector's counter changes and jitter into the bucket being left, and Close does the same for
 * the last bucket. When an index would reach kMaxBuckets, coarsen doubles the width and merges
 * neighbours pairwise, halving indices and current_ together.
 */
#include "analyze/series_recorder.hpp"

#include <algorithm>
#include <chrono>

namespace kvor::analyze {

namespace {

// Sums the counts and keeps the larger jitter and gap, taking b's value outright when into had
// none, so an empty bucket never adds a zero maximum.
void merge(output::SeriesBucket& into, const output::SeriesBucket& b) {
  into.Packets += b.Packets;
  into.Bytes += b.Bytes;
  into.Lost += b.Lost;
  into.OutOfOrder += b.OutOfOrder;
  into.Duplicates += b.Duplicates;
  if (b.HasJitter) into.JitterMs = into.HasJitter ? std::max(into.JitterMs, b.JitterMs) : b.JitterMs;
  into.HasJitter = into.HasJitter || b.HasJitter;
  if (b.HasGap) into.MaxGapMs = into.HasGap ? std::max(into.MaxGapMs, b.MaxGapMs) : b.MaxGapMs;
  into.HasGap = into.HasGap || b.HasGap;
}

}  // namespace

// The first call fixes the origin, so every later call uses the same grid. Example: with 1-second
// buckets, a packet 3.7 s after the origin gives secs 3 and index 3; one at 1800 s reaches
// kMaxBuckets and coarsens once, giving width 2 and index 900.
int64_t SeriesRecorder::bucketOf(core::TimePoint at) {
  if (!started_) {
    started_ = true;
    series_.Origin = std::chrono::floor<std::chrono::seconds>(at);
  }
  const auto since = at - series_.Origin;
  if (since <= core::Duration::zero()) return 0;  // a packet stamped before the first one
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  while (secs / series_.BucketSeconds >= static_cast<int64_t>(kMaxBuckets)) coarsen();
  return secs / series_.BucketSeconds;
}

// Old buckets 2k and 2k+1 become bucket k, which is why current_ halves too; an odd count leaves
// the last new bucket with a single old one.
void SeriesRecorder::coarsen() {
  series_.BucketSeconds *= 2;
  current_ /= 2;
  for (output::StreamSeries& s : series_.Streams) {
    std::vector<output::SeriesBucket> merged((s.Buckets.size() + 1) / 2);
    for (size_t i = 0; i < s.Buckets.size(); ++i) merge(merged[i / 2], s.Buckets[i]);
    s.Buckets = std::move(merged);
  }
}

// Grows the stream's vector on demand, so buckets a stream skipped remain as zero-valued entries.
output::SeriesBucket& SeriesRecorder::bucket(size_t stream, int64_t index) {
  auto& buckets = series_.Streams[stream].Buckets;
  const auto i = static_cast<size_t>(index);
  if (buckets.size() <= i) buckets.resize(i + 1);
  return buckets[i];
}

// On the first call current_ just takes the first index; afterwards a later index samples the
// collector once into the bucket being left, while an earlier or equal index changes nothing.
void SeriesRecorder::Advance(core::TimePoint at, const StatsCollector& collector) {
  const bool first = !started_;
  const int64_t index = bucketOf(at);
  if (first) {
    current_ = index;
  } else if (index > current_) {
    sample(collector);
    current_ = index;
  }
}

void SeriesRecorder::Packet(uint32_t ssrc, const core::UDPAddr& dest, core::TimePoint at, size_t size) {
  const Key key{ssrc, core::DestKey(dest)};
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    // Past kMaxStreams, a new stream is only flagged; streams already kept go on recording.
    if (streams_.size() >= kMaxStreams) {
      series_.StreamsLeftOut = true;
      return;
    }
    series_.Streams.push_back(output::StreamSeries{ssrc, dest, {}});
    it = streams_.emplace(key, Stream{series_.Streams.size() - 1}).first;
  }
  Stream& s = it->second;
  output::SeriesBucket& b = bucket(s.Index, bucketOf(at));
  ++b.Packets;
  b.Bytes += size;
  // A default TimePoint marks no previous packet; a packet stamped earlier than the last adds no
  // gap but still becomes LastAt.
  if (s.LastAt != core::TimePoint{} && at >= s.LastAt) {
    const double gap = std::chrono::duration<double, std::milli>(at - s.LastAt).count();
    b.MaxGapMs = b.HasGap ? std::max(b.MaxGapMs, gap) : gap;
    b.HasGap = true;
  }
  s.LastAt = at;
}

// The collector's counters are running totals, so a bucket gets the difference from the previous
// snapshot. Example: lost 12 at the last sample and 15 now adds 3 to the bucket at current_.
void SeriesRecorder::sample(const StatsCollector& collector) {
  if (streams_.empty()) return;
  const output::RTPStats stats = collector.GetStats();
  for (const output::SSRCStats& row : stats.Sessions) {
    auto it = streams_.find(Key{row.SSRC, core::DestKey(row.Destination)});
    if (it == streams_.end()) continue;
    Stream& s = it->second;
    // A changed FirstSeen means the collector's row started over, so the baseline goes back to
    // zero rather than subtracting totals from a different stream.
    if (row.FirstSeen != s.FirstSeen) {
      s.FirstSeen = row.FirstSeen;
      s.Lost = 0;
      s.OutOfOrder = 0;
      s.Duplicates = 0;
    }
    output::SeriesBucket& b = bucket(s.Index, current_);
    b.Lost += row.LostPackets - s.Lost;
    b.OutOfOrder += row.OutOfOrderPackets - s.OutOfOrder;
    b.Duplicates += row.DuplicatePackets - s.Duplicates;
    s.Lost = row.LostPackets;
    s.OutOfOrder = row.OutOfOrderPackets;
    s.Duplicates = row.DuplicatePackets;
    // The estimate of a stream that sent nothing in the bucket is not news.
    if (b.Packets > 0) {
      b.JitterMs = b.HasJitter ? std::max(b.JitterMs, row.JitterMs) : row.JitterMs;
      b.HasJitter = true;
    }
  }
}

const output::Series& SeriesRecorder::Close(const StatsCollector& collector) {
  sample(collector);
  return series_;
}

}  // namespace kvor::analyze
