#include "analyze/session.hpp"

#include <utility>

#include "log/logger.hpp"
#include "rtp/header.hpp"
#include "rtp/rtcp.hpp"

namespace kvor::analyze {

Session::Session(std::string inputType) : inputType_(std::move(inputType)) {}

core::Status Session::Started(const capture::Source& source) {
  collector_ = NewStatsCollector(source.Address(), inputType_);
  info_.SourceAddress = source.Address();
  return {};
}

core::Status Session::Consume(const core::Packet& pkt) {
  // The collector keeps no view into the datagram (only counters and the
  // reports' numeric fields), so the packets are parsed without taking a
  // reference to the buffer.
  switch (pkt.Kind) {
    case core::PacketKind::RTP: {
      auto p = rtp::ParseRTPPacket(pkt.Data, pkt.ReceivedAt, pkt.SourceAddr);
      if (!p) {
        log::Debug("RTP parse error: %s", p.error().what());
        collector_->ProcessUnknownPacket();
        return {};
      }
      collector_->ProcessRTPPacket(*p);
      return {};
    }
    case core::PacketKind::RTCP: {
      auto p = rtp::ParseRTCPPacket(pkt.Data, pkt.ReceivedAt, pkt.SourceAddr);
      if (!p) {
        log::Debug("RTCP parse error: %s", p.error().what());
        collector_->ProcessUnknownPacket();
        return {};
      }
      collector_->ProcessRTCPPacket(*p);
      return {};
    }
    case core::PacketKind::Other:
      break;
  }
  collector_->ProcessUnknownPacket();
  return {};
}

core::Status Session::Tick() {
  if (!onInterval_) return {};
  output::RTPStats snapshot = collector_->GetStats();
  return onInterval_(snapshot);
}

core::Status Session::Finish(const pipeline::RunInfo& info) {
  info_ = info;
  return {};
}

std::optional<output::RTPStats> Session::Stats() const {
  if (!collector_) return std::nullopt;
  output::RTPStats s = collector_->GetStats();
  s.DamagedRecords = info_.DamagedRecords;
  s.SkippedFrames = info_.SkippedFrames;
  return s;
}

}  // namespace kvor::analyze
