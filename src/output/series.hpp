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

// One arriving packet, or one end of a run of packets when the series is
// decimated. Times are seconds since the series' Origin.
struct PacketPoint {
  double AtSec = 0;    // arrival
  uint64_t Seq = 0;    // extended sequence number
  float DeltaMs = 0;   // since the stream's previous packet (0 for the first)
  float JitterMs = 0;  // the running RFC 3550 estimate after the packet
  float SkewMs = 0;    // arrival against RTP time, from the stream's first packet
};

// Something that happened to one stream at one moment.
enum class EventType : uint8_t {
  Lost,        // Seq .. Seq + Count - 1 never arrived (so far)
  Duplicate,   // a packet whose number had arrived already
  OutOfOrder,  // a packet later than one with a higher number
  Restart,     // the sender restarted its numbering at Seq
  PTChange,    // the media payload type became Value
  DTMF,        // a telephone event (RFC 4733) began: Value is the event code
  Marker,      // the marker bit of a stream that is not video: a talk spurt began
};

struct StreamEvent {
  EventType Type = EventType::Lost;
  double AtSec = 0;
  uint64_t Seq = 0;
  uint64_t Count = 1;  // Lost: numbers in the run
  int Value = 0;       // PTChange: the new type; DTMF: the event code
};

// The stream's packets one by one: every packet while there are at most
// kMaxPoints; beyond that, runs of Width consecutive packets each give two
// points, the lowest and the highest of each value (the first point carries
// the run's first arrival and number, the second its last), so peaks stay
// visible in about kMaxPoints points.
struct PacketSeries {
  static constexpr size_t kMaxPoints = 20'000;
  std::vector<PacketPoint> Points;
  uint64_t Packets = 0;  // packets the points stand for
  bool Decimated = false;
  std::vector<StreamEvent> Events;  // in order of arrival
  uint64_t EventsLeftOut = 0;       // events past the kept ones
};

// What one RTCP receiver said about a stream: a report block on it.
struct ReceiverReportPoint {
  double AtSec = 0;  // arrival of the report
  uint32_t Reporter = 0;
  double FractionLostPct = 0;
  double JitterMs = -1;  // negative: the stream's clock is unknown
  double RttMs = -1;     // negative: no round trip (no matching sender report seen)
};

struct StreamSeries {
  uint32_t SSRC = 0;
  core::UDPAddr Destination;  // empty when the source does not say
  std::vector<SeriesBucket> Buckets;
  // Per-packet views, kept for the first streams only.
  bool HasPerPacket = false;
  PacketSeries PerPacket;
  std::vector<ReceiverReportPoint> Reports;  // bounded: the first kept
};

struct Series {
  core::TimePoint Origin{};  // start of bucket 0: the first packet's whole second
  core::TimePoint First{};   // the first packet's arrival
  core::TimePoint Last{};    // the latest arrival
  int64_t BucketSeconds = 1;
  std::vector<StreamSeries> Streams;  // in order of first appearance
  bool StreamsLeftOut = false;        // more streams came than the recorder keeps
};

}  // namespace kvor::output
