/*
 * Builds the JSON-lines report. IntervalLine turns each snapshot into one compact object whose
 * interval figures are differences from the counts it stored at the previous call. FinalLine wraps
 * the JSON report's members in a "final" object. Both write methods pass the finished line,
 * newline included, to WriteReport on the stored descriptor. IntervalLine calls must come in
 * snapshot order, because each call overwrites the totals, end time and per-stream counts that the
 * next call subtracts from.
 */
#include "output/json_lines.hpp"

#include <algorithm>

#include "output/json.hpp"

namespace kvor::output {

namespace {

void member(JSONWriter& w, std::string_view key, uint64_t v) {
  w.Key(key);
  w.Uint(v);
}
void member(JSONWriter& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}
void member(JSONWriter& w, std::string_view key, double v) {
  w.Key(key);
  w.Number(v);
}

// A zero or negative interval, such as two snapshots with the same EndTime, gives a rate of 0
// rather than a division by zero.
double perSecond(double count, double seconds) { return seconds > 0 ? count / seconds : 0; }

}  // namespace

std::string JSONLines::IntervalLine(const RTPStats& stats, core::TimePoint now) {
  // The first line measures from the run's start and later ones from the previous snapshot's end,
  // so end times of 10 s then 15 s give a 5 s interval.
  const core::TimePoint from = first_ ? stats.StartTime : lastEnd_;
  const double seconds = core::Seconds(stats.EndTime - from);
  first_ = false;
  lastEnd_ = stats.EndTime;

  JSONWriter w(0);
  w.BeginObject();
  w.Key("type");
  w.String("interval");
  w.Key("time");
  w.String(FormatUTC(now, UTCPrecision::Millis));
  member(w, "interval_s", seconds);
  member(w, "duration_s", stats.DurationSec);
  w.Key("source");
  w.String(stats.Source);
  w.Key("input_type");
  w.String(stats.InputType);

  // The run over the interval.
  const Counts run{stats.RTPPackets, stats.Summary.TotalBytes, stats.Anomalies.TotalLost,
                   stats.Anomalies.TotalDuplicates, stats.Anomalies.TotalOutOfOrder};
  // Streams ever started are the active rows plus those already ended: 3 active and 2 ended make
  // 5, and with 4 at the previous line this line reports 1 started.
  const uint64_t started = stats.Sessions.size() + stats.Ended.Streams;
  const uint64_t newlyEnded = stats.Ended.Streams - ended_;
  w.Key("interval");
  w.BeginObject();
  member(w, "rtp_packets", run.Packets - run_.Packets);
  member(w, "rtcp_packets", stats.RTCPPackets - rtcp_);
  member(w, "total_bytes", run.Bytes - run_.Bytes);
  member(w, "lost_packets", run.Lost - run_.Lost);
  member(w, "duplicate_packets", run.Duplicates - run_.Duplicates);
  member(w, "out_of_order_packets", run.OutOfOrder - run_.OutOfOrder);
  member(w, "streams_started", started - started_);
  member(w, "streams_ended", newlyEnded);
  member(w, "packets_per_second", perSecond(static_cast<double>(run.Packets - run_.Packets), seconds));
  // Bytes times 8 over 1000 gives kilobits, so 250000 bytes in 2 s is 1000 kbps.
  member(w, "bitrate_kbps", perSecond(static_cast<double>(run.Bytes - run_.Bytes) * 8 / 1000, seconds));
  w.EndObject();
  run_ = run;
  rtcp_ = stats.RTCPPackets;
  started_ = started;
  ended_ = stats.Ended.Streams;

  w.Key("summary");
  w.BeginObject();
  WriteSummaryMembers(w, stats);
  w.EndObject();

  // Each stream since its start, and over the interval (all of it for a
  // stream new since the previous line).
  std::map<StreamKey, Counts> seen;
  w.Key("sessions");
  w.BeginArray();
  for (const SSRCStats& s : stats.Sessions) {
    // The first-packet time is part of the key, so a stream whose SSRC and destination come back
    // with a new first packet starts its interval figures from zero.
    StreamKey key{s.SSRC, s.Destination.IPLen != 0 ? s.Destination.String() : "",
                  core::UnixNanos(s.FirstSeen)};
    const Counts now{s.PacketsReceived, s.BytesReceived, s.LostPackets, s.DuplicatePackets,
                     s.OutOfOrderPackets};
    Counts before;
    if (auto it = streams_.find(key); it != streams_.end()) before = it->second;
    seen.emplace(std::move(key), now);
    w.BeginObject();
    WriteSessionMembers(w, s);
    w.Key("interval");
    w.BeginObject();
    member(w, "packets_received", now.Packets - before.Packets);
    member(w, "bytes_received", now.Bytes - before.Bytes);
    member(w, "lost_packets", now.Lost - before.Lost);
    member(w, "duplicate_packets", now.Duplicates - before.Duplicates);
    member(w, "out_of_order_packets", now.OutOfOrder - before.OutOfOrder);
    member(w, "packets_per_second", perSecond(static_cast<double>(now.Packets - before.Packets), seconds));
    member(w, "bitrate_kbps", perSecond(static_cast<double>(now.Bytes - before.Bytes) * 8 / 1000, seconds));
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  // Only streams in this snapshot are kept, so the counts of a stream that is gone are dropped
  // with it.
  streams_.swap(seen);

  // The streams retired since the previous line, as far as the ended list
  // still holds them (it keeps the most recent).
  if (stats.Retirement) {
    // Only the last newlyEnded entries are listed; if 7 streams ended but the list holds 5, all 5
    // are written.
    const size_t listed = std::min<uint64_t>(newlyEnded, stats.EndedStreams.size());
    w.Key("ended_streams");
    w.BeginArray();
    for (size_t i = stats.EndedStreams.size() - listed; i < stats.EndedStreams.size(); ++i) {
      w.BeginObject();
      WriteSessionMembers(w, stats.EndedStreams[i]);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

std::string JSONLines::FinalLine(const RTPStats& stats) const {
  JSONWriter w(0);
  w.BeginObject();
  w.Key("type");
  w.String("final");
  WriteReportMembers(w, stats, "input_type");
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

core::Status JSONLines::WriteInterval(const RTPStats& stats) {
  return WriteReport(out_, IntervalLine(stats, core::Now()));
}

core::Status JSONLines::WriteFinal(const RTPStats& stats) { return WriteReport(out_, FinalLine(stats)); }

}  // namespace kvor::output
