// Per-stream time series of a run, for the HTML report's plots.
//
// Time is cut into buckets of BucketSeconds from Origin (one second at
// first; on long runs the width doubles and neighbouring buckets merge, so
// the number of buckets, and the memory, stays bounded). Counts are summed
// over a bucket; the jitter estimate and the largest inter-arrival gap are
// the highest of the bucket.
#pragma once

#include <cstdint>
#include <vector>

#include "core/time.hpp"
#include "core/udp_addr.hpp"

namespace kvor::output {

struct SeriesBucket {
  uint64_t Packets = 0;     // RTP packets that arrived in the bucket
  uint64_t Bytes = 0;       // their datagram sizes
  int64_t Lost = 0;         // change of the lost count (a late packet lowers it)
  uint64_t OutOfOrder = 0;  // packets counted out of order
  uint64_t Duplicates = 0;  // packets counted as duplicates
  double JitterMs = 0;      // the highest jitter estimate at the bucket's samples
  double MaxGapMs = 0;      // the largest gap before a packet that arrived in the bucket
  bool HasJitter = false;   // JitterMs was sampled (the stream was alive)
  bool HasGap = false;      // a packet with one before it arrived in the bucket
};

struct StreamSeries {
  uint32_t SSRC = 0;
  core::UDPAddr Destination;  // empty when the source does not say
  std::vector<SeriesBucket> Buckets;
};

struct Series {
  core::TimePoint Origin{};  // start of bucket 0: the first packet's whole second
  int64_t BucketSeconds = 1;
  std::vector<StreamSeries> Streams;  // in order of first appearance
  bool StreamsLeftOut = false;        // more streams came than the recorder keeps
};

}  // namespace kvor::output
