#include "analyze/series_recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "rtp/clock.hpp"

namespace kvor::analyze {

namespace {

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

double millis(core::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Packets held for a clock under measurement, at most; past that the
// provisional rate serves (the measurement settles long before).
constexpr size_t kMaxHeld = 4096;
// A skew step larger than this is a new timeline of the sender, not delay.
constexpr double kTimelineJumpMs = 10'000;
constexpr double kJitterGain = 1.0 / 16.0;
// Payload of a telephone event (RFC 4733): event, E/R/volume, duration.
constexpr size_t kEventSize = 4;
constexpr uint8_t kMaxEventCode = 16;  // digits, *, #, A-D and flash
constexpr uint32_t kVideoClock = 90'000;
// Events searched back for the loss run of a late packet.
constexpr size_t kLateLookBack = 64;

void widen(float (&lo)[3], float (&hi)[3], const output::PacketPoint& p) {
  const float v[3] = {p.DeltaMs, p.JitterMs, p.SkewMs};
  for (int i = 0; i < 3; ++i) {
    lo[i] = std::min(lo[i], v[i]);
    hi[i] = std::max(hi[i], v[i]);
  }
}

}  // namespace

double SeriesRecorder::sinceOrigin(core::TimePoint at) const {
  return std::chrono::duration<double>(at - series_.Origin).count();
}

int64_t SeriesRecorder::bucketOf(core::TimePoint at) {
  if (!started_) {
    started_ = true;
    series_.Origin = std::chrono::floor<std::chrono::seconds>(at);
    series_.First = at;
    series_.Last = at;
  }
  series_.First = std::min(series_.First, at);
  series_.Last = std::max(series_.Last, at);
  const auto since = at - series_.Origin;
  if (since <= core::Duration::zero()) return 0;  // a packet stamped before the first one
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  while (secs / series_.BucketSeconds >= static_cast<int64_t>(kMaxBuckets)) coarsen();
  return secs / series_.BucketSeconds;
}

void SeriesRecorder::coarsen() {
  series_.BucketSeconds *= 2;
  current_ /= 2;
  for (output::StreamSeries& s : series_.Streams) {
    std::vector<output::SeriesBucket> merged((s.Buckets.size() + 1) / 2);
    for (size_t i = 0; i < s.Buckets.size(); ++i) merge(merged[i / 2], s.Buckets[i]);
    s.Buckets = std::move(merged);
  }
}

output::SeriesBucket& SeriesRecorder::bucket(size_t stream, int64_t index) {
  auto& buckets = series_.Streams[stream].Buckets;
  const auto i = static_cast<size_t>(index);
  if (buckets.size() <= i) buckets.resize(i + 1);
  return buckets[i];
}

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

void SeriesRecorder::Packet(const rtp::RTPPacket& packet, const core::UDPAddr& dest, size_t size,
                            const SessionState* state) {
  const uint32_t ssrc = packet.Header.SSRC;
  const core::TimePoint at = packet.ReceivedAt;
  const Key key{ssrc, core::DestKey(dest)};
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    if (streams_.size() >= kMaxStreams) {
      series_.StreamsLeftOut = true;
      return;
    }
    series_.Streams.push_back(output::StreamSeries{ssrc, dest, {}, false, {}, {}});
    it = streams_.emplace(key, Stream{series_.Streams.size() - 1, nullptr}).first;
    if (packetStreams_ < kMaxPacketStreams) {
      ++packetStreams_;
      it->second.Track = std::make_unique<PacketTrack>();
      series_.Streams.back().HasPerPacket = true;
    }
  }
  Stream& s = it->second;
  output::SeriesBucket& b = bucket(s.Index, bucketOf(at));
  ++b.Packets;
  b.Bytes += size;
  const bool first = s.LastAt == core::TimePoint{};
  const double delta = first ? 0 : millis(at - s.LastAt);
  if (!first && at >= s.LastAt) {
    b.MaxGapMs = b.HasGap ? std::max(b.MaxGapMs, delta) : delta;
    b.HasGap = true;
  }
  s.LastAt = at;
  if (s.Track && state) perPacket(s, packet, *state, delta);
}

void SeriesRecorder::event(Stream& s, const output::StreamEvent& e) {
  output::PacketSeries& out = series_.Streams[s.Index].PerPacket;
  if (out.Events.size() >= kMaxEvents) {
    ++out.EventsLeftOut;
    return;
  }
  out.Events.push_back(e);
}

// A late packet's number is no longer missing: it leaves its loss run
// (looked for among the recent events; an older run keeps it).
void SeriesRecorder::arrivedLate(Stream& s, uint64_t seq) {
  auto& ev = series_.Streams[s.Index].PerPacket.Events;
  const size_t stop = ev.size() > kLateLookBack ? ev.size() - kLateLookBack : 0;
  for (size_t i = ev.size(); i-- > stop;) {
    output::StreamEvent& e = ev[i];
    if (e.Type != output::EventType::Lost || seq < e.Seq || seq >= e.Seq + e.Count) continue;
    output::StreamEvent after = e;
    after.Seq = seq + 1;
    after.Count = e.Seq + e.Count - after.Seq;
    e.Count = seq - e.Seq;
    const auto pos = ev.begin() + static_cast<std::ptrdiff_t>(i);
    if (e.Count == 0 && after.Count == 0) {
      ev.erase(pos);
    } else if (e.Count == 0) {
      e = after;
    } else if (after.Count != 0) {
      ev.insert(pos + 1, after);
    }
    return;
  }
}

void SeriesRecorder::perPacket(Stream& s, const rtp::RTPPacket& packet, const SessionState& state,
                               double delta) {
  using Kind = SessionState::SeqKind;
  using output::EventType;
  PacketTrack& t = *s.Track;
  const core::TimePoint at = packet.ReceivedAt;
  const double atSec = sinceOrigin(at);
  const SessionState::SeqOutcome& seq = state.LastSeq();
  const uint8_t pt = packet.Header.PayloadType;

  switch (seq.Kind) {
    case Kind::InOrder:
      if (seq.Gap != 0) event(s, {EventType::Lost, atSec, seq.ExtSeq - seq.Gap, seq.Gap, 0});
      break;
    case Kind::Duplicate:
      event(s, {EventType::Duplicate, atSec, seq.ExtSeq, 1, 0});
      break;
    case Kind::Late:
      event(s, {EventType::OutOfOrder, atSec, seq.ExtSeq, 1, 0});
      arrivedLate(s, seq.ExtSeq);
      break;
    case Kind::Restart:
      event(s, {EventType::Restart, atSec, seq.ExtSeq, 1, 0});
      break;
    case Kind::Uncounted:
      break;
  }

  const uint8_t mainPT = state.MainPayloadType();
  const uint32_t rate = state.ClockRate();
  // A telephone event: a packet of another, dynamic type than the media's
  // with the 4-byte payload of an event; the packets of one event repeat
  // its timestamp.
  const bool telephoneEvent =
      pt != mainPT && pt >= 96 && packet.Payload.size() == kEventSize && packet.Payload[0] <= kMaxEventCode;
  if (telephoneEvent) {
    if (!t.HaveEvent || packet.Header.Timestamp != t.EventTimestamp) {
      event(s, {EventType::DTMF, atSec, seq.ExtSeq, 1, packet.Payload[0]});
    }
    t.HaveEvent = true;
    t.EventTimestamp = packet.Header.Timestamp;
  } else {
    if (t.HaveMediaPT && pt != t.MediaPT) event(s, {EventType::PTChange, atSec, seq.ExtSeq, 1, pt});
    t.HaveMediaPT = true;
    t.MediaPT = pt;
    // Video marks the end of every frame; elsewhere the marker starts a talk spurt.
    if (packet.Header.Marker && rate != kVideoClock && rtp::guessClockRate(pt) != kVideoClock) {
      event(s, {EventType::Marker, atSec, seq.ExtSeq, 1, 0});
    }
  }

  const bool main = pt == mainPT;
  const output::PacketPoint p{atSec, seq.ExtSeq, static_cast<float>(delta), 0, 0};
  // While the main type's clock is measured, its packets and those after
  // them wait for it, so the points stay in arrival order.
  if ((main && rate == 0) || !t.Held.empty()) {
    t.Held.push_back({p, at, packet.Header.Timestamp, pt, main});
    if (rate != 0) {
      settle(s, rate);
    } else if (t.Held.size() >= kMaxHeld) {
      settle(s, rtp::guessClockRate(mainPT));
    }
    return;
  }
  if (main) {
    bool continued = false;
    t.Skew = static_cast<float>(skew(t, at, packet.Header.Timestamp, pt, rate, continued));
    t.Jitter = static_cast<float>(state.JitterMs());
  }
  add(s, {p.AtSec, p.Seq, p.DeltaMs, t.Jitter, t.Skew});
}

// Arrival against RTP time: how much later than its timestamp says the
// packet arrived, counted from the reference packet (the first of the main
// type, its clock and timeline) and continuing the value from before it.
double SeriesRecorder::skew(PacketTrack& t, core::TimePoint at, uint32_t ts, uint8_t pt, uint32_t rate,
                            bool& continued) {
  continued = false;
  auto rebase = [&] {
    t.HaveRef = true;
    t.RefPT = pt;
    t.RefRate = rate;
    t.RefAt = at;
    t.LastTimestamp = ts;
    t.Units = 0;
    t.SkewBase = t.Skew;
    return t.SkewBase;
  };
  if (!t.HaveRef || pt != t.RefPT || rate != t.RefRate) return rebase();
  t.Units += static_cast<int32_t>(ts - t.LastTimestamp);
  t.LastTimestamp = ts;
  const double v =
      t.SkewBase + millis(at - t.RefAt) - static_cast<double>(t.Units) * 1000 / static_cast<double>(rate);
  if (std::fabs(v - t.Skew) > kTimelineJumpMs) return rebase();
  continued = true;
  return v;
}

// The held packets with the clock now known: their skew, and the jitter
// estimate over them as RFC 3550 forms it from one transit difference to the
// next (the stream's state fed them to its estimate all at once, so its
// value in between is not there to read).
void SeriesRecorder::settle(Stream& s, uint32_t rate) {
  PacketTrack& t = *s.Track;
  std::vector<Waiting> held;
  held.swap(t.Held);
  for (const Waiting& w : held) {
    if (w.Main) {
      const float before = t.Skew;
      bool continued = false;
      t.Skew = static_cast<float>(skew(t, w.At, w.Timestamp, w.PT, rate, continued));
      if (continued) t.Jitter += (std::fabs(t.Skew - before) - t.Jitter) * static_cast<float>(kJitterGain);
    }
    add(s, {w.Point.AtSec, w.Point.Seq, w.Point.DeltaMs, t.Jitter, t.Skew});
  }
}

// One more point. At the cap (two points per run once runs hold more than
// one packet), neighbouring runs merge and runs grow twice as long.
void SeriesRecorder::add(Stream& s, const output::PacketPoint& p) {
  PacketTrack& t = *s.Track;
  ++series_.Streams[s.Index].PerPacket.Packets;
  std::vector<Run>& runs = t.Runs;
  const size_t cap = t.Width == 1 ? output::PacketSeries::kMaxPoints : output::PacketSeries::kMaxPoints / 2;
  if (t.LastRun == t.Width && runs.size() >= cap) {
    const size_t n = runs.size();
    for (size_t i = 0; i < n; i += 2) {
      Run r = runs[i];
      if (i + 1 < n) {
        const Run& b = runs[i + 1];
        r.LastAt = b.LastAt;
        r.LastSeq = b.LastSeq;
        for (int k = 0; k < 3; ++k) {
          r.Min[k] = std::min(r.Min[k], b.Min[k]);
          r.Max[k] = std::max(r.Max[k], b.Max[k]);
        }
      }
      runs[i / 2] = r;
    }
    runs.resize((n + 1) / 2);
    t.LastRun = n % 2 == 0 ? t.Width * 2 : t.Width;
    t.Width *= 2;
  }
  if (!runs.empty() && t.LastRun < t.Width) {
    Run& r = runs.back();
    r.LastAt = p.AtSec;
    r.LastSeq = p.Seq;
    widen(r.Min, r.Max, p);
    ++t.LastRun;
    return;
  }
  const float v[3] = {p.DeltaMs, p.JitterMs, p.SkewMs};
  runs.push_back({p.AtSec, p.AtSec, p.Seq, p.Seq, {v[0], v[1], v[2]}, {v[0], v[1], v[2]}});
  t.LastRun = 1;
}

// The points of every stream from its runs: one per run at full resolution,
// else the lowest values at the run's first packet and the highest at its
// last. Packets still waiting for a clock take the one measured so far.
void SeriesRecorder::finishPoints(const StatsCollector& collector) {
  for (auto& [key, s] : streams_) {
    if (!s.Track) continue;
    PacketTrack& t = *s.Track;
    if (!t.Held.empty()) {
      uint32_t rate = 0;
      for (const SessionState* st : collector.Streams()) {
        if (st->SSRC == key.SSRC && st->Dest == key.Dest) rate = st->GetStats().ClockRateHz;
      }
      settle(s, rate != 0 ? rate : rtp::guessClockRate(t.Held.front().PT));
    }
    output::PacketSeries& out = series_.Streams[s.Index].PerPacket;
    out.Decimated = t.Width > 1;
    out.Points.clear();
    out.Points.reserve(t.Runs.size() * (out.Decimated ? 2 : 1));
    for (const Run& r : t.Runs) {
      out.Points.push_back({r.FirstAt, r.FirstSeq, r.Min[0], r.Min[1], r.Min[2]});
      if (out.Decimated) out.Points.push_back({r.LastAt, r.LastSeq, r.Max[0], r.Max[1], r.Max[2]});
    }
  }
}

void SeriesRecorder::RTCP(const rtp::RTCPPacket& packet, const StatsCollector& collector) {
  if (!started_) return;  // no stream yet to report on
  const double atSec = sinceOrigin(packet.ReceivedAt);
  const std::vector<rtp::RTCPReportBlock>* blocks = nullptr;
  uint32_t reporter = 0;
  if (packet.SenderReport) {
    const rtp::RTCPSenderReport& sr = *packet.SenderReport;
    if (senderReports_.size() >= kMaxSenderReports) senderReports_.erase(senderReports_.begin());
    senderReports_.push_back({sr.SSRC, static_cast<uint32_t>(sr.NTPTimestamp >> 16), packet.ReceivedAt});
    blocks = &sr.ReportBlocks;
    reporter = sr.SSRC;
  } else if (packet.ReceiverReport) {
    blocks = &packet.ReceiverReport->ReportBlocks;
    reporter = packet.ReceiverReport->SSRC;
  }
  if (!blocks) return;
  for (const rtp::RTCPReportBlock& block : *blocks) {
    output::ReceiverReportPoint point{atSec, reporter, block.FractionLost * 100.0 / 256, -1, -1};
    // Round trip: from the sender report the block answers (seen in this
    // capture) to the block's arrival, less the time the receiver held it.
    if (block.LastSR != 0) {
      for (const SenderReport& sr : senderReports_) {
        if (sr.SSRC != block.SSRC || sr.Middle != block.LastSR) continue;
        const double rtt = millis(packet.ReceivedAt - sr.At) - block.DelaySinceLastSR * 1000.0 / 65536;
        if (rtt >= 0) point.RttMs = rtt;
      }
    }
    for (const SessionState* st : collector.Streams()) {
      if (st->SSRC != block.SSRC) continue;
      auto it = streams_.find(Key{st->SSRC, st->Dest});
      if (it == streams_.end()) continue;
      auto& reports = series_.Streams[it->second.Index].Reports;
      if (reports.size() >= kMaxReports) continue;
      const uint32_t rate = st->ClockRate();
      point.JitterMs = rate != 0 ? block.Jitter * 1000.0 / rate : -1;
      reports.push_back(point);
    }
  }
}

void SeriesRecorder::sample(const StatsCollector& collector) {
  if (streams_.empty()) return;
  const output::RTPStats stats = collector.GetStats();
  for (const output::SSRCStats& row : stats.Sessions) {
    auto it = streams_.find(Key{row.SSRC, core::DestKey(row.Destination)});
    if (it == streams_.end()) continue;
    Stream& s = it->second;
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
    // The estimate of a stream that sent nothing in the bucket is not news;
    // a stream whose clock is unknown has none.
    if (b.Packets > 0 && row.HasJitter()) {
      b.JitterMs = b.HasJitter ? std::max(b.JitterMs, row.JitterMs) : row.JitterMs;
      b.HasJitter = true;
    }
  }
}

const output::Series& SeriesRecorder::Close(const StatsCollector& collector) {
  sample(collector);
  finishPoints(collector);
  return series_;
}

}  // namespace kvor::analyze
