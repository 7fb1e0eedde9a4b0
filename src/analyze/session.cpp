/*
 * Routes each datagram by its classification. RTP is parsed into the reused rtp_ record and, when
 * it matches the selection, goes to the collector, with the series recorder advanced before and
 * fed after. RTCP goes to the collector; TCP segments and other datagrams go to the call tracker.
 * Started must come first, as it creates the collector that later calls dereference. Tick retires
 * silent streams and builds a full or a dashboard snapshot for the callback, and Stats joins the
 * collector's figures with the read counts Finish stored.
 */
#include "analyze/session.hpp"

#include <utility>

#include "log/logger.hpp"
#include "rtp/header.hpp"
#include "rtp/rtcp.hpp"

namespace kvor::analyze {

Session::Session(std::string inputType, rtp::ClockRates clockRates, size_t maxStreams, Retirement retirement,
                 core::Duration jitterBuffer)
    : inputType_(std::move(inputType)),
      clockRates_(clockRates),
      maxStreams_(maxStreams),
      retirement_(retirement),
      jitterBuffer_(jitterBuffer) {}

// Each run gets a new collector, wired to the retirement, jitter buffer and call tracker held by
// the session; it receives the address of clockRates_, a member of the session.
core::Status Session::Started(const capture::Source& source) {
  collector_ = NewStatsCollector(source.Address(), inputType_, &clockRates_, maxStreams_);
  collector_->SetRetirement(retirement_);
  collector_->Tracker().SetJitterBuffer(jitterBuffer_);
  collector_->SetCalls(&calls_);
  info_.SourceAddress = source.Address();
  source_ = &source;
  return {};
}

core::Status Session::Consume(const core::Packet& pkt) {
  consume(pkt);
  counted(pkt);
  return {};
}

core::Status Session::ConsumeRTP(const core::Packet& pkt, const rtp::RTPPacket* parsed) {
  consumeRTP(pkt, parsed);
  counted(pkt);
  return {};
}

// Only dashboard mode counts packets and feeds the overview pass; with a full-snapshot callback,
// or none, this does nothing.
void Session::counted(const core::Packet& pkt) {
  if (!liveRows_) return;
  ++packetsSinceTick_;
  overview_.Packet(*collector_, pkt.ReceivedAt);
}

void Session::consumeRTP(const core::Packet& pkt, const rtp::RTPPacket* parsed) {
  // A datagram classified RTP that did not parse counts as unknown and never reaches the series.
  if (!parsed) {
    collector_->ProcessUnknownPacket(pkt.ReceivedAt);
    return;
  }
  // Unselected packets return before both the series and the collector, so they show in no figure.
  if (selection_ && !selection_->Matches(parsed->Header)) return;
  // Advance precedes ProcessRTPPacket so the bucket being closed samples counts that do not yet
  // include this packet.
  if (series_) series_->Advance(pkt.ReceivedAt, *collector_);
  collector_->ProcessRTPPacket(*parsed);
  if (series_) {
    series_->Packet(*parsed, pkt.DestAddr, pkt.Data.size(),
                    collector_->Tracker().GetSession(parsed->Header.SSRC, pkt.DestAddr));
  }
}

void Session::consume(const core::Packet& pkt) {
  // The collector keeps no view into the datagram (only counters and the
  // reports' numeric fields), so the packets are parsed without taking a
  // reference to the buffer, into one record used again and again.
  lastIsRTP_ = false;
  switch (pkt.Kind) {
    case core::PacketKind::RTP: {
      const core::ErrorKind* err = rtp::ParseRTPPacketInto(pkt, rtp_);
      if (err) log::Debug("RTP parse error: %s", err->message);
      // Reset on entry, so LastRTP reflects only the latest datagram.
      lastIsRTP_ = err == nullptr;
      consumeRTP(pkt, err ? nullptr : &rtp_);
      return;
    }
    case core::PacketKind::RTCP: {
      auto p = rtp::ParseRTCPPacket(pkt.Data, pkt.ReceivedAt, pkt.SourceAddr);
      if (!p) {
        log::Debug("RTCP parse error: %s", p.error().what());
        collector_->ProcessUnknownPacket(pkt.ReceivedAt);
        return;
      }
      collector_->ProcessRTCPPacket(*p);
      if (series_) series_->RTCP(*p, *collector_);
      return;
    }
    case core::PacketKind::Other:
      if (pkt.TCP) {
        calls_.Segment(pkt);
        // Segments bypass the collector; this count is added to the skipped frames in Stats.
        ++tcpSegments_;
        return;
      }
      // Counted as unknown whether it is SIP or not: the datagram counts
      // stay what they were, and the calls are a report of their own.
      calls_.Datagram(pkt);
      break;
  }
  collector_->ProcessUnknownPacket(pkt.ReceivedAt);
}

core::Status Session::Tick() {
  // Retirement runs on every tick, even without a callback; a nonzero count tells the overview
  // pass that streams went away.
  if (collector_->RetireSilent() != 0) overview_.StreamsRemoved();
  if (!onInterval_) return {};
  output::RTPStats st;
  if (liveRows_) {
    const output::StreamOverview& overview =
        overview_.Tick(*collector_, core::SteadyNow(), packetsSinceTick_);
    // Reset after the overview has read it, so each tick covers only the packets since the
    // previous one.
    packetsSinceTick_ = 0;
    st = collector_->LiveStats(*liveRows_, overview);
  } else {
    st = collector_->GetStats();
  }
  // source_ is null outside a run, so a tick then leaves CaptureDrops as the collector gave it.
  if (source_) st.CaptureDrops = source_->CaptureDrops();
  return onInterval_(st);
}

core::Status Session::Finish(const pipeline::RunInfo& info) {
  info_ = info;
  source_ = nullptr;  // closed after the run
  return {};
}

// Each call samples the collector again to close the current bucket.
const output::Series* Session::Series() {
  if (!series_ || !collector_) return nullptr;
  return &series_->Close(*collector_);
}

std::optional<output::RTPStats> Session::Stats() const {
  if (!collector_) return std::nullopt;
  output::RTPStats s = collector_->GetStats();
  s.DamagedRecords = info_.DamagedRecords;
  s.SkippedFrames = info_.SkippedFrames + tcpSegments_;
  s.CaptureDrops = info_.CaptureDrops;
  return s;
}

}  // namespace kvor::analyze
