// RTP classification and parsing.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/packet.hpp"
#include "rtp/types.hpp"

namespace kvor::rtp {

inline constexpr core::ErrorKind ErrPacketTooShort{"packet too short for RTP header"};
inline constexpr core::ErrorKind ErrInvalidVersion{"invalid RTP version (must be 2)"};
inline constexpr core::ErrorKind ErrExtensionTooLong{"extension exceeds packet length"};
inline constexpr core::ErrorKind ErrInvalidPadding{"invalid padding length"};

// The one classification of a datagram, used by every command: RTCP or RTP
// exactly when the matching parser accepts it (ParseRTCPPacket,
// ParseRTPPacket), so every command counts the same datagrams as RTP, as RTCP
// and as other, whatever it does with them next.
//
// RTCP: at least 8 bytes, version 2, second byte 192..223 (the range RFC 5761
// keeps apart from RTP payload types, so feedback and XR count as RTCP too),
// and a sender report long enough for its sender information (28 bytes).
inline constexpr size_t kRTCPSenderReportLen = 28;
inline bool IsRTCP(std::span<const uint8_t> data) {
  return data.size() >= 8 && (data[0] >> 6) == 2 && data[1] >= 192 && data[1] <= 223 &&
         (data[1] != 200 || data.size() >= kRTCPSenderReportLen);
}
// RTP: version 2, and every length the header claims within the datagram:
// the CSRC list, the header extension and the padding.
bool IsRTP(std::span<const uint8_t> data);
// RTCP, RTP or other.
inline core::PacketKind ClassifyPacket(std::span<const uint8_t> data) {
  if (IsRTCP(data)) return core::PacketKind::RTCP;
  if (IsRTP(data)) return core::PacketKind::RTP;
  return core::PacketKind::Other;
}
// The text form of a classification, as reports print it: "rtp", "rtcp" or
// "unknown".
std::string_view PacketKindName(core::PacketKind kind);

// Parses a whole RTP packet. Payload and extension views point into data;
// owner (may be empty) is kept in the packet to hold data alive.
core::Result<RTPPacket> ParseRTPPacket(std::span<const uint8_t> data, core::TimePoint receivedAt,
                                       const core::UDPAddr& sourceAddr, core::Buffer owner = {});
// Same, for a packet from a source: keeps the packet's buffer alive and
// carries its destination address and tunnel.
inline core::Result<RTPPacket> ParseRTPPacket(const core::Packet& pkt) {
  core::Result<RTPPacket> r = ParseRTPPacket(pkt.Data, pkt.ReceivedAt, pkt.SourceAddr, pkt.Owner);
  if (r) {
    r->DestAddr = pkt.DestAddr;
    r->Tunnel = pkt.Tunnel;
  }
  return r;
}

// The --ssrc and --pt selection of pipe and inspect: a packet passes when it
// has the SSRC and the payload type asked for; an absent one passes any.
struct PacketSelection {
  std::optional<uint32_t> SSRC;
  std::optional<uint8_t> PayloadType;
  bool Selects() const { return SSRC || PayloadType; }
  bool Matches(const RTPHeader& h) const {
    return (!SSRC || h.SSRC == *SSRC) && (!PayloadType || h.PayloadType == *PayloadType);
  }
};

// Parses a packet from a source into a record the caller keeps from packet
// to packet (its vectors keep their room), without taking a hold on the
// packet's buffer: for a reader that keeps no view past the packet. Every
// field is set; the error is the parse error's kind.
const core::ErrorKind* ParseRTPPacketInto(const core::Packet& pkt, RTPPacket& out);

// The RFC 8285 elements of an extension (one-byte 0xBEDE or two-byte 0x100x
// form); any other profile or a malformed element stops with what was found.
std::vector<ExtensionElement> parseRFC8285Extensions(const RTPExtension& ext);

}  // namespace kvor::rtp
