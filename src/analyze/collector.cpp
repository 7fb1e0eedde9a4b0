/*
 * Turns parsed packets into statistics. It counts every packet and routes each RTP packet to a
 * per-stream SessionState, found through a small direct-mapped cache in front of the session
 * tracker. RTCP reports go to the reporter's stream, and reports that arrive before that stream
 * are held for a while. streams_ lists the live states in creation order and the cache holds raw
 * pointers to them, so retirement clears the cache before the tracker frees any state.
 */
#include "analyze/collector.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "log/logger.hpp"

namespace kvor::analyze {

// Every input type but "udp" and "iface" counts as a file, whose reported span comes from packet
// times rather than the wall clock; a null clockRates leaves the tracker's rates unset.
StatsCollector::StatsCollector(std::string source, std::string inputType, const rtp::ClockRates* clockRates,
                               size_t maxStreams)
    : tracker_(NewSessionTracker()),
      startTime_(core::SteadyNow()),
      source_(std::move(source)),
      inputType_(std::move(inputType)),
      fileInput_(inputType_ != "udp" && inputType_ != "iface"),
      maxStreams_(maxStreams) {
  if (clockRates) tracker_->SetClockRates(*clockRates);
}

std::unique_ptr<StatsCollector> NewStatsCollector(std::string source, std::string inputType,
                                                  const rtp::ClockRates* clockRates, size_t maxStreams) {
  return std::make_unique<StatsCollector>(std::move(source), std::move(inputType), clockRates, maxStreams);
}

// The 32-bit product wraps, and its top four bits, masked to the cache size, choose the slot; a
// hit needs the SSRC, all 16 address bytes (compared as two words), the address length and the
// port to match.
inline SessionState* StatsCollector::sessionFor(uint32_t ssrc, const core::UDPAddr& dest) {
  // Fibonacci hashing spreads sequential and random SSRCs alike over the slots.
  const size_t slot = static_cast<size_t>((ssrc * 2654435769u) >> 28) & (kCacheSize - 1);
  const CacheEntry& e = cache_[slot];
  uint64_t ip[2];
  std::memcpy(ip, dest.IP.data(), sizeof ip);
  if (e.state != nullptr && e.ssrc == ssrc && e.ip[0] == ip[0] && e.ip[1] == ip[1] && e.ipLen == dest.IPLen &&
      e.port == dest.Port) {
    return e.state;
  }
  return cacheMiss(slot, ssrc, dest);
}

// Out of line, so the hit above needs no stack frame.
[[gnu::noinline]] SessionState* StatsCollector::cacheMiss(size_t slot, uint32_t ssrc,
                                                          const core::UDPAddr& dest) {
  // A known stream is served even past the limit; a new one is refused once maxStreams_ streams
  // exist (0 means no limit), and the refusal is not cached, so each of its packets misses again.
  SessionState* known = tracker_->GetSession(ssrc, dest);
  if (known == nullptr && maxStreams_ != 0 && tracker_->StreamCount() >= maxStreams_) return nullptr;
  SessionState* state = known;
  if (state == nullptr) {
    state = &tracker_->GetOrCreateSession(ssrc, dest);
    streams_.push_back(state);
    // Only a stream created here asks the call tracker, so a description that arrives later does
    // not reach a stream that already exists.
    if (calls_) {
      if (auto named = calls_->Find(dest)) {
        // The description's payload types: their clocks, and which carry
        // telephone events or comfort noise, for every stream sent there.
        for (const signalling::MediaFormat& f : named->Formats)
          tracker_->SetClockHint(dest, f.PayloadType, {f.ClockRate, rtp::PayloadKindOf(f.Encoding)});
        state->SetSignalling(std::move(*named));
      }
    }
  }
  // The slot is overwritten whatever it held, so two streams sharing a slot evict each other and
  // both fall back to the tracker.
  CacheEntry& e = cache_[slot];
  e.ssrc = ssrc;
  e.port = static_cast<uint16_t>(dest.Port);
  e.ipLen = dest.IPLen;
  std::memcpy(e.ip, dest.IP.data(), sizeof e.ip);
  e.state = state;
  return state;
}

void StatsCollector::untrackedPacket(uint32_t ssrc, const core::UDPAddr& dest) {
  ++untrackedPackets_;
  const core::StreamDest d = core::DestKey(dest);
  // The SSRC fills the low 32 bits, the port the next 16 and the address length sits from bit 48;
  // the mixed address words form the second part.
  const uint64_t key = FingerprintSet::Of(uint64_t{ssrc} | uint64_t{d.Port} << 32 | uint64_t{d.IPLen} << 48,
                                          FingerprintSet::mix(d.High) ^ d.Low);
  // Every packet is counted, but the warning is logged once, when the first distinct untracked
  // stream is inserted.
  if (untracked_.Insert(key) && untracked_.Size() == 1) {
    log::Warn("More than %zu streams: further streams are counted as untracked (--max-streams)", maxStreams_);
  }
}

inline void StatsCollector::sawPacketAt(core::TimePoint t) {
  if (t < firstPacket_) firstPacket_ = t;
  if (t > lastPacket_) lastPacket_ = t;
}

void StatsCollector::ProcessRTPPacket(const rtp::RTPPacket& packet) {
  ++totalPackets_;
  ++rtpPackets_;
  sawPacketAt(packet.ReceivedAt);
  // A streams_ list that grew during sessionFor means this packet created a stream, and only then
  // are the held reports tried again.
  const size_t known = streams_.size();
  if (SessionState* s = sessionFor(packet.Header.SSRC, packet.DestAddr)) {
    // A new stream takes the reports its sender sent before its first packet.
    if (streams_.size() != known && !earlyReports_.empty()) attachEarlyReports(packet.ReceivedAt);
    s->ProcessPacket(packet);
  } else {
    untrackedPacket(packet.Header.SSRC, packet.DestAddr);
  }
  for (const auto& el : packet.Extensions) ++extensionCounts_[el.ID];
}

void StatsCollector::ProcessRTCPPacket(const rtp::RTCPPacket& packet) {
  ++totalPackets_;
  ++rtcpPackets_;
  sawPacketAt(packet.ReceivedAt);
  // A report whose reporter has no stream yet is kept, to be tried again when a new stream
  // appears.
  if (!attachReport(packet)) holdEarlyReport(packet);
  // Report blocks tell the round trip of the streams they are about.
  const std::vector<rtp::RTCPReportBlock>* blocks = nullptr;
  if (packet.SenderReport) blocks = &packet.SenderReport->ReportBlocks;
  if (packet.ReceiverReport) blocks = &packet.ReceiverReport->ReportBlocks;
  if (blocks) {
    for (const rtp::RTCPReportBlock& b : *blocks)
      for (SessionState* s : tracker_->SessionsOf(b.SSRC)) s->ProcessReportBlock(b, packet.ReceivedAt);
  }
}

// Reports attach to the reporter's own stream only when it has sent RTP;
// FindReporter never creates a state.
bool StatsCollector::attachReport(const rtp::RTCPPacket& packet) {
  bool attached = false;
  if (packet.SenderReport) {
    if (SessionState* s = tracker_->FindReporter(packet.SenderReport->SSRC, packet.SourceAddr)) {
      s->ProcessRTCP(packet);
      attached = true;
    }
  }
  if (packet.ReceiverReport) {
    if (SessionState* s = tracker_->FindReporter(packet.ReceiverReport->SSRC, packet.SourceAddr)) {
      s->ProcessRTCP(packet);
      attached = true;
    }
  }
  // A packet with neither a sender nor a receiver report counts as attached, so it is never held.
  return attached || (!packet.SenderReport && !packet.ReceiverReport);
}

void StatsCollector::holdEarlyReport(const rtp::RTCPPacket& packet) {
  if (earlyReports_.size() == kEarlyReports) earlyReports_.erase(earlyReports_.begin());
  earlyReports_.push_back(packet);
}

void StatsCollector::attachEarlyReports(core::TimePoint now) {
  std::erase_if(earlyReports_, [&](const rtp::RTCPPacket& r) {
    // Reports older than kEarlyReportWait at the new stream's first packet are dropped; the rest
    // are processed by attachReport as a side effect and are dropped once they attach.
    return now - r.ReceivedAt > kEarlyReportWait || attachReport(r);
  });
}

void StatsCollector::ProcessUnknownPacket(core::TimePoint receivedAt) {
  ++totalPackets_;
  ++unknownPackets_;
  if (!core::IsZero(receivedAt)) sawPacketAt(receivedAt);
}

void StatsCollector::ended(const SessionState& s) {
  output::SSRCStats row = s.GetStats();
  endedTotals_.Add(row);
  // The totals always include the stream; only the last MaxEnded rows are kept, and each row
  // dropped or never kept counts as omitted.
  if (retirement_.MaxEnded == 0) {
    ++endedOmitted_;
    return;
  }
  if (ended_.size() == retirement_.MaxEnded) {
    ended_.pop_front();
    ++endedOmitted_;
  }
  ended_.push_back(std::move(row));
}

size_t StatsCollector::RetireSilent() {
  if (retirement_.Timeout <= core::Duration::zero() || streams_.empty()) return 0;
  core::TimePoint now;
  // By capture time, the clock is the latest packet's time, so a replayed file retires streams by
  // the capture's own clock.
  if (retirement_.ByCaptureTime) {
    if (firstPacket_ > lastPacket_) return 0;  // no packet yet
    now = lastPacket_;
  } else {
    now = core::SteadyNow();
  }
  // This call's share of the sweep: kSweepStreams streams from where the
  // last one stopped, going round; retired ones are marked null, then the
  // list is closed up in one pass.
  const size_t n = streams_.size();
  const size_t count = std::min(n, kSweepStreams);
  const size_t from = sweepAt_ < n ? sweepAt_ : 0;
  std::vector<SessionState*> gone;
  // For example, with a share of 4 on 10 streams and sweepAt_ at 8, streams 8, 9, 0 and 1 are
  // checked and next is 0.
  for (size_t k = 0; k < count; ++k) {
    SessionState*& s = streams_[(from + k) % n];
    if (now - s->LastSeen() < retirement_.Timeout) continue;
    ended(*s);
    gone.push_back(s);
    s = nullptr;
  }
  const size_t next = from + count >= n ? 0 : from + count;
  if (gone.empty()) {
    sweepAt_ = next;
    return 0;
  }
  size_t kept = 0;
  sweepAt_ = 0;
  // sweepAt_ becomes the compacted index of the stream that stood at next, so the following sweep
  // resumes at that same stream.
  for (size_t i = 0; i < n; ++i) {
    if (i == next) sweepAt_ = kept;
    if (streams_[i] != nullptr) streams_[kept++] = streams_[i];
  }
  streams_.resize(kept);
  cache_.fill(CacheEntry{});  // before the states go
  tracker_->RemoveSessions(gone);
  return gone.size();
}

output::RTPStats StatsCollector::counters() const {
  output::RTPStats st;
  st.Source = source_;
  if (fileInput_ && firstPacket_ <= lastPacket_) {
    st.StartTime = firstPacket_;
    st.EndTime = lastPacket_;
  } else {
    st.StartTime = startTime_;
    st.EndTime = core::SteadyNow();
  }
  const int64_t ns = (st.EndTime - st.StartTime).count();
  // Whole seconds and the remainder are converted separately, so a large nanosecond count keeps
  // its fraction: 1,500,000,000 ns gives 1 + 0.5.
  st.DurationSec = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  st.InputType = inputType_;
  st.TotalPackets = totalPackets_;
  st.RTPPackets = rtpPackets_;
  st.RTCPPackets = rtcpPackets_;
  st.UnknownPkts = unknownPackets_;
  st.UntrackedStreams = untracked_.Size();
  st.UntrackedEstimated = untracked_.Estimated();
  st.UntrackedPackets = untrackedPackets_;
  st.Retirement = retirement_.Timeout > core::Duration::zero();
  st.Ended = endedTotals_;
  st.EndedStreamsOmitted = endedOmitted_;
  for (size_t id = 0; id < extensionCounts_.size(); ++id) {
    if (extensionCounts_[id] != 0) st.ExtensionCounts.emplace(static_cast<uint8_t>(id), extensionCounts_[id]);
  }
  return st;
}

output::RTPStats StatsCollector::GetStats() const {
  output::RTPStats st = counters();
  st.Sessions.reserve(streams_.size());
  // Rows follow the order of streams_, which Report relies on to pair each row with its state; the
  // summary is computed before the calls are added.
  for (const SessionState* s : streams_) st.Sessions.push_back(s->GetStats());
  st.EndedStreams.assign(ended_.begin(), ended_.end());
  st.CalcSummary();
  if (calls_) {
    st.Calls = calls_->Report(st.Sessions, streams_);
    st.Signalling = calls_->Counts();
  }
  return st;
}

output::RTPStats StatsCollector::LiveStats(size_t rows, const output::StreamOverview& overview) const {
  output::RTPStats st = counters();
  rows = std::min(rows, streams_.size());
  st.Sessions.reserve(rows);
  for (size_t i = 0; i < rows; ++i) st.Sessions.push_back(streams_[i]->GetStats());
  // As CalcSummary sums them, over the streams the overview counted.
  output::Summary& sum = st.Summary;
  if (!streams_.empty()) {
    sum.TotalSSRCs = static_cast<int64_t>(streams_.size());
    // This counts all RTP packets, including those of untracked streams.
    sum.TotalPackets = rtpPackets_;
  }
  if (overview.Streams != 0) {
    const auto n = static_cast<double>(overview.Streams);
    sum.TotalBitrateKbps = overview.BitrateKbpsSum;
    sum.AvgLossRate = overview.LossRateSum / n;
    // Jitter is averaged only over the streams that have it, and is 0 when none does.
    sum.AvgJitterMs =
        overview.WithJitter != 0 ? overview.JitterMsSum / static_cast<double>(overview.WithJitter) : 0;
  }
  st.Overview = overview;
  return st;
}

}  // namespace kvor::analyze
