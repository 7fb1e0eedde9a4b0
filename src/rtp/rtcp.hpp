// RTCP parsing (RFC 3550 section 6, RFC 4585 feedback, RFC 3611 XR).
//
// ParseRTCPPacket reads the first RTCP packet of a datagram into an
// RTCPPacket. All numeric fields stay in their wire form (no NTP or
// fixed-point conversion). SDES item values and the BYE reason are views
// (string_view) into the datagram: they point into the bytes given to the
// parser, which Owner keeps alive when the packet came from a source.
//
// Every count and length on the wire is a claim checked against what
// remains: lists (report blocks, SDES chunks and items, BYE sources and
// reason) are cut short, never failed, when the packet cannot hold them. A
// packet's extent is its length field ((Length + 1) x 4 octets), clamped to
// the datagram, so a count larger than its packet never reads the next
// packet of a compound datagram as its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/packet.hpp"
#include "core/time.hpp"
#include "core/udp_addr.hpp"

namespace kvor::rtp {

inline constexpr core::ErrorKind ErrRTCPTooShort{"RTCP packet too short"};

// Packet-type and SDES item-type codes are compared as numbers.
using RTCPPacketType = uint8_t;
using SDESItemType = uint8_t;

inline constexpr RTCPPacketType RTCPTypeSR = 200;
inline constexpr RTCPPacketType RTCPTypeRR = 201;
inline constexpr RTCPPacketType RTCPTypeSDES = 202;
inline constexpr RTCPPacketType RTCPTypeBYE = 203;
inline constexpr RTCPPacketType RTCPTypeAPP = 204;
inline constexpr RTCPPacketType RTCPTypeRTPFB = 205;  // transport-layer feedback (RFC 4585)
inline constexpr RTCPPacketType RTCPTypePSFB = 206;   // payload-specific feedback (RFC 4585)
inline constexpr RTCPPacketType RTCPTypeXR = 207;     // extended report (RFC 3611)

struct RTCPHeader {
  uint8_t Version = 0;
  bool Padding = false;  // recorded only; padding is never removed
  uint8_t Count = 0;     // report count, or source count for SDES and BYE
  RTCPPacketType PacketType = 0;
  uint16_t Length = 0;  // packet length in 32-bit words minus one, as sent
};

struct RTCPReportBlock {
  uint32_t SSRC = 0;
  uint8_t FractionLost = 0;  // 8-bit fixed point, as sent
  int32_t PacketsLost = 0;   // 24-bit cumulative count, sign-extended
  uint32_t HighestSeqReceived = 0;
  uint32_t Jitter = 0;  // timestamp units, as sent
  uint32_t LastSR = 0;
  uint32_t DelaySinceLastSR = 0;  // units of 1/65536 s
};

struct RTCPSenderReport {
  RTCPHeader Header;
  uint32_t SSRC = 0;
  uint64_t NTPTimestamp = 0;  // seconds in the high 32 bits, fraction in the low 32
  uint32_t RTPTimestamp = 0;
  uint32_t SenderPackets = 0;
  uint32_t SenderOctets = 0;
  std::vector<RTCPReportBlock> ReportBlocks;
};

struct RTCPReceiverReport {
  RTCPHeader Header;
  uint32_t SSRC = 0;
  std::vector<RTCPReportBlock> ReportBlocks;
};

struct SDESItem {
  SDESItemType Type = 0;
  std::string_view Value;  // the item's octets, unvalidated; points into the datagram
  // The value as text to show (console, logs, pages): control characters
  // and other bytes outside printable ASCII escaped.
  std::string Text() const { return core::Printable(Value); }
};

struct SDESChunk {
  uint32_t SSRC = 0;
  std::vector<SDESItem> Items;
};

struct RTCPSDES {
  RTCPHeader Header;
  std::vector<SDESChunk> Chunks;
};

struct RTCPBye {
  RTCPHeader Header;
  std::vector<uint32_t> SSRCs;
  std::string_view Reason;  // empty when absent; points into the datagram
  // The reason as text to show, escaped like SDESItem::Text.
  std::string ReasonText() const { return core::Printable(Reason); }
};

// Any other packet type (APP, feedback, XR, ...): its header and the sender
// SSRC that follows it, so the packet can be attached to its sender.
struct RTCPOther {
  RTCPHeader Header;
  uint32_t SSRC = 0;                  // packet sender SSRC (octets 4-7)
  std::optional<uint32_t> MediaSSRC;  // feedback (205/206) only: the media source, when present
};

struct RTCPPacket {
  core::TimePoint ReceivedAt;
  core::UDPAddr SourceAddr;
  int64_t RawSize = 0;  // the whole datagram in octets
  RTCPHeader Header;    // the header of the first packet
  // Exactly one is set, the one matching the first packet's type.
  std::optional<RTCPSenderReport> SenderReport;
  std::optional<RTCPReceiverReport> ReceiverReport;
  std::optional<RTCPSDES> SDES;
  std::optional<RTCPBye> Bye;
  std::optional<RTCPOther> Other;
  core::Buffer Owner;  // keeps SDES values and the BYE reason alive (may be empty)

  // The SSRC of the first packet's sender: the source of an SR, RR, APP,
  // feedback or XR packet; the first chunk or source of SDES and BYE (0 when
  // that list is empty).
  uint32_t SenderSSRC() const;
};

// Parses the first RTCP packet of a datagram. Errors: ErrRTCPTooShort (fewer
// than 8 octets, or a sender report in fewer than 28) and ErrInvalidVersion.
core::Result<RTCPPacket> ParseRTCPPacket(std::span<const uint8_t> data, core::TimePoint receivedAt,
                                         const core::UDPAddr& sourceAddr, core::Buffer owner = {});
// Same, for a packet from a source: keeps the packet's buffer alive.
inline core::Result<RTCPPacket> ParseRTCPPacket(const core::Packet& pkt) {
  return ParseRTCPPacket(pkt.Data, pkt.ReceivedAt, pkt.SourceAddr, pkt.Owner);
}

// Decodes one 24-octet report block; block must hold at least 24 octets.
RTCPReportBlock parseReportBlock(std::span<const uint8_t> block);

}  // namespace kvor::rtp
