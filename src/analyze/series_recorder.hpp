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
// Per packet, for the first kMaxPacketStreams streams: arrival, extended
// sequence number, the gap since the stream's previous packet, the jitter
// estimate after it and its skew (arrival against RTP time); and the
// stream's events (loss runs, duplicates, late packets, restarts, payload
// type changes, telephone events, talk spurts), read from the stream's state
// right after it counted the packet. RTCP report blocks about a stream give
// its receiver-reported loss, jitter and round trip.
//
// Bounded: at most kMaxBuckets buckets per stream (the width doubles and
// neighbours merge when time runs past them) and kMaxStreams streams (later
// streams are left out, and the series says so); per packet, at most
// PacketSeries::kMaxPoints points (runs of packets merge into their lowest
// and highest values when more come), kMaxEvents events and kMaxReports
// report points per stream. Runs on the reading thread.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "analyze/collector.hpp"
#include "analyze/tracker.hpp"
#include "core/time.hpp"
#include "output/series.hpp"
#include "rtp/rtcp.hpp"
#include "rtp/types.hpp"

namespace kvor::analyze {

class SeriesRecorder {
 public:
  static constexpr size_t kMaxBuckets = 1800;  // half an hour of seconds
  static constexpr size_t kMaxStreams = 256;
  static constexpr size_t kMaxPacketStreams = 32;
  static constexpr size_t kMaxEvents = 20'000;
  static constexpr size_t kMaxReports = 10'000;
  static constexpr size_t kMaxSenderReports = 64;

  // Before the collector sees an RTP packet that arrived at at: closes the
  // buckets the packets' time has left.
  void Advance(core::TimePoint at, const StatsCollector& collector);
  // After the collector has counted it; state: the packet's stream (null
  // for a stream the collector does not track).
  void Packet(const rtp::RTPPacket& packet, const core::UDPAddr& dest, size_t size,
              const SessionState* state);
  // An RTCP packet after the collector has counted it.
  void RTCP(const rtp::RTCPPacket& packet, const StatsCollector& collector);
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
  // The lowest and highest values of a run of consecutive packets (one
  // packet while the stream is at full resolution).
  struct Run {
    double FirstAt, LastAt;
    uint64_t FirstSeq, LastSeq;
    float Min[3], Max[3];  // delta, jitter, skew
  };
  // A packet whose jitter and skew wait for its stream's clock, which is
  // being measured.
  struct Waiting {
    output::PacketPoint Point;
    core::TimePoint At;
    uint32_t Timestamp;
    uint8_t PT;
    bool Main;  // of the main payload type
  };
  struct PacketTrack {
    std::vector<Run> Runs;
    uint64_t Width = 1;    // packets per run
    uint64_t LastRun = 0;  // packets in the last run
    std::vector<Waiting> Held;
    // Skew: RTP time from the reference packet, at the reference's type and
    // clock, continuing from SkewBase.
    bool HaveRef = false;
    uint8_t RefPT = 0;
    uint32_t RefRate = 0;
    uint32_t LastTimestamp = 0;
    int64_t Units = 0;
    core::TimePoint RefAt{};
    double SkewBase = 0;
    float Skew = 0, Jitter = 0;  // the latest values
    // Events.
    bool HaveMediaPT = false;
    uint8_t MediaPT = 0;
    bool HaveEvent = false;
    uint32_t EventTimestamp = 0;  // of the latest telephone event
  };

  struct Stream {
    size_t Index = 0;                    // into series_.Streams
    std::unique_ptr<PacketTrack> Track;  // null: no per-packet views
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
  void perPacket(Stream& s, const rtp::RTPPacket& packet, const SessionState& state, double delta);
  void event(Stream& s, const output::StreamEvent& e);
  void arrivedLate(Stream& s, uint64_t seq);
  double skew(PacketTrack& t, core::TimePoint at, uint32_t ts, uint8_t pt, uint32_t rate, bool& continued);
  void settle(Stream& s, uint32_t rate);
  void add(Stream& s, const output::PacketPoint& p);
  double sinceOrigin(core::TimePoint at) const;
  void finishPoints(const StatsCollector& collector);

  output::Series series_;
  bool started_ = false;
  int64_t current_ = 0;  // bucket of the latest packet in time order
  size_t packetStreams_ = 0;
  // Sender reports seen lately, for the round trip of the blocks that
  // answer them (LSR: the middle 32 bits of the report's NTP time).
  struct SenderReport {
    uint32_t SSRC;
    uint32_t Middle;
    core::TimePoint At;
  };
  std::vector<SenderReport> senderReports_;
  std::unordered_map<Key, Stream, KeyHash> streams_;
};

}  // namespace kvor::analyze
