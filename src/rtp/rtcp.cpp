#include "rtp/rtcp.hpp"

#include <algorithm>

#include "core/byte_reader.hpp"
#include "rtp/header.hpp"

namespace kvor::rtp {

namespace {

// Common header of every RTCP packet (RFC 3550 section 6.4.1):
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|    RC   |      PT       |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr size_t kHeaderLen = 4;
constexpr size_t kMinDatagram = 8;  // header + one SSRC
constexpr uint8_t kVersionShift = 6;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kCountMask = 0x1F;
constexpr size_t kWordLen = 4;

constexpr size_t kReportBlockLen = 24;
constexpr size_t kSenderInfoEnd = 28;     // header, SSRC, NTP, RTP ts, packet and octet counts
constexpr size_t kReceiverInfoEnd = 8;    // header, SSRC
constexpr size_t kSDESItemHeaderLen = 2;  // type, length
constexpr uint8_t kSDESEnd = 0;           // item type that ends a chunk

RTCPHeader parseRTCPHeader(std::span<const uint8_t> data) {
  RTCPHeader h;
  h.Version = static_cast<uint8_t>(data[0] >> kVersionShift);
  h.Padding = (data[0] & kPaddingBit) != 0;
  h.Count = data[0] & kCountMask;
  h.PacketType = data[1];
  h.Length = core::LoadU16BE(&data[2]);
  return h;
}

// The octets of the first packet: its declared length, (Length + 1) words,
// clamped to the datagram.
std::span<const uint8_t> packetExtent(std::span<const uint8_t> data, const RTCPHeader& h) {
  const size_t declared = (size_t{h.Length} + 1) * kWordLen;
  return data.first(std::min(declared, data.size()));
}

// Report blocks from the reader's position: at most count, and only whole
// 24-octet blocks that the packet holds.
std::vector<RTCPReportBlock> parseReportBlocks(core::ByteReader& r, uint8_t count) {
  std::vector<RTCPReportBlock> blocks;
  const size_t fit = std::min<size_t>(count, r.Remaining() / kReportBlockLen);
  blocks.reserve(fit);
  for (size_t i = 0; i < fit; ++i) blocks.push_back(parseReportBlock(*r.Bytes(kReportBlockLen)));
  return blocks;
}

// Sender report (RFC 3550 section 6.4.1):
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|    RC   |   PT=SR=200   |             length            |  0
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         SSRC of sender                        |  4
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |              NTP timestamp, most significant word             |  8
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |             NTP timestamp, least significant word             | 12
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         RTP timestamp                         | 16
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                     sender's packet count                     | 20
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                      sender's octet count                     | 24
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                 report blocks, 24 octets each                 | 28
// The fixed part must be in the datagram; the blocks must be in the packet.
core::Result<RTCPSenderReport> parseSenderReport(std::span<const uint8_t> data, const RTCPHeader& h) {
  if (data.size() < kSenderInfoEnd) return core::Fail(ErrRTCPTooShort);
  core::ByteReader fixed(data.first(kSenderInfoEnd));
  fixed.Skip(kHeaderLen);
  RTCPSenderReport sr;
  sr.Header = h;
  sr.SSRC = *fixed.U32BE();
  sr.NTPTimestamp = *fixed.U64BE();
  sr.RTPTimestamp = *fixed.U32BE();
  sr.SenderPackets = *fixed.U32BE();
  sr.SenderOctets = *fixed.U32BE();
  core::ByteReader blocks(packetExtent(data, h));
  if (blocks.Skip(kSenderInfoEnd)) sr.ReportBlocks = parseReportBlocks(blocks, h.Count);
  return sr;
}

// Receiver report (RFC 3550 section 6.4.2):
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|    RC   |   PT=RR=201   |             length            |  0
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                     SSRC of packet sender                     |  4
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                 report blocks, 24 octets each                 |  8
RTCPReceiverReport parseReceiverReport(std::span<const uint8_t> data, const RTCPHeader& h) {
  RTCPReceiverReport rr;
  rr.Header = h;
  rr.SSRC = core::LoadU32BE(&data[kHeaderLen]);  // the caller checked 8 octets
  core::ByteReader blocks(packetExtent(data, h));
  if (blocks.Skip(kReceiverInfoEnd)) rr.ReportBlocks = parseReportBlocks(blocks, h.Count);
  return rr;
}

std::string_view asText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Source description (RFC 3550 section 6.5):
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|    SC   |  PT=SDES=202  |             length            |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                          SSRC/CSRC_1                          |  chunk 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |     type      |    length     |  value (length octets) ...    |  items,
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+  ended by
// |  type = 0 (end), then null octets up to the next 32-bit word  |  type 0
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// Chunks are read while fewer than SC are read and an SSRC fits; an item
// whose length octet or value runs past the packet ends its chunk.
RTCPSDES parseSDES(std::span<const uint8_t> data, const RTCPHeader& h) {
  RTCPSDES sdes;
  sdes.Header = h;
  core::ByteReader r(packetExtent(data, h));
  r.Skip(kHeaderLen);
  while (sdes.Chunks.size() < h.Count) {
    auto ssrc = r.U32BE();
    if (!ssrc) break;
    SDESChunk chunk;
    chunk.SSRC = *ssrc;
    while (!r.Empty()) {
      const uint8_t type = r.PeekAt(0);
      if (type == kSDESEnd) {
        r.Skip(1);
        // Null octets up to the next word boundary (counted from the packet's
        // start), or as many as remain.
        const size_t pad = (kWordLen - r.Position() % kWordLen) % kWordLen;
        r.Skip(std::min(pad, r.Remaining()));
        break;
      }
      if (!r.Has(kSDESItemHeaderLen)) break;  // no length octet: stay on the type
      const uint8_t len = r.PeekAt(1);
      r.Skip(kSDESItemHeaderLen);
      auto value = r.Bytes(len);
      if (!value) break;  // value runs past the packet: stay after the item header
      chunk.Items.push_back({type, asText(*value)});
    }
    sdes.Chunks.push_back(std::move(chunk));
  }
  return sdes;
}

// Goodbye (RFC 3550 section 6.6):
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|    SC   |   PT=BYE=203  |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                           SSRC/CSRC                           |  SC times
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |     length    |               reason for leaving            ...  optional
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// The reason is read only when the packet's length leaves room after the
// sources and its whole text fits.
RTCPBye parseBye(std::span<const uint8_t> data, const RTCPHeader& h) {
  RTCPBye bye;
  bye.Header = h;
  core::ByteReader r(packetExtent(data, h));
  r.Skip(kHeaderLen);
  const size_t fit = std::min<size_t>(h.Count, r.Remaining() / kWordLen);
  bye.SSRCs.reserve(fit);
  for (size_t i = 0; i < fit; ++i) bye.SSRCs.push_back(*r.U32BE());
  if (auto len = r.U8()) {
    if (auto reason = r.Bytes(*len)) bye.Reason = asText(*reason);
  }
  return bye;
}

// Any other type. Feedback messages (RFC 4585 section 6.1) carry the media
// source after the packet sender:
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|   FMT   |       PT      |          length               |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of packet sender                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of media source                         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
RTCPOther parseOther(std::span<const uint8_t> data, const RTCPHeader& h) {
  RTCPOther o;
  o.Header = h;
  core::ByteReader r(packetExtent(data, h));
  r.Skip(kHeaderLen);
  // The caller checked 8 octets of datagram; a packet whose length word claims
  // less still names its sender there.
  o.SSRC = core::LoadU32BE(&data[kHeaderLen]);
  if (h.PacketType == RTCPTypeRTPFB || h.PacketType == RTCPTypePSFB) {
    if (r.Skip(kWordLen)) {
      if (auto media = r.U32BE()) o.MediaSSRC = *media;
    }
  }
  return o;
}

}  // namespace

// Report block (RFC 3550 section 6.4.1):
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                 SSRC_n (SSRC of source n)                     |  0
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// | fraction lost |       cumulative number of packets lost       |  4
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           extended highest sequence number received           |  8
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                      interarrival jitter                      | 12
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         last SR (LSR)                         | 16
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                   delay since last SR (DLSR)                  | 20
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
RTCPReportBlock parseReportBlock(std::span<const uint8_t> block) {
  RTCPReportBlock b;
  core::ByteReader r(block);
  if (!r.Has(kReportBlockLen)) return b;
  b.SSRC = *r.U32BE();
  const uint32_t lost = *r.U32BE();
  b.FractionLost = static_cast<uint8_t>(lost >> 24);
  uint32_t cumulative = lost & 0x00FFFFFFu;
  if (cumulative & 0x00800000u) cumulative |= 0xFF000000u;  // 24-bit two's complement
  b.PacketsLost = static_cast<int32_t>(cumulative);
  b.HighestSeqReceived = *r.U32BE();
  b.Jitter = *r.U32BE();
  b.LastSR = *r.U32BE();
  b.DelaySinceLastSR = *r.U32BE();
  return b;
}

uint32_t RTCPPacket::SenderSSRC() const {
  if (SenderReport) return SenderReport->SSRC;
  if (ReceiverReport) return ReceiverReport->SSRC;
  if (Other) return Other->SSRC;
  if (SDES && !SDES->Chunks.empty()) return SDES->Chunks.front().SSRC;
  if (Bye && !Bye->SSRCs.empty()) return Bye->SSRCs.front();
  return 0;
}

core::Result<RTCPPacket> ParseRTCPPacket(std::span<const uint8_t> data, core::TimePoint receivedAt,
                                         const core::UDPAddr& sourceAddr, core::Buffer owner) {
  if (data.size() < kMinDatagram) return core::Fail(ErrRTCPTooShort);
  RTCPPacket p;
  p.ReceivedAt = receivedAt;
  p.SourceAddr = sourceAddr;
  p.RawSize = static_cast<int64_t>(data.size());
  p.Header = parseRTCPHeader(data);
  if (p.Header.Version != 2) return core::Fail(ErrInvalidVersion);
  switch (p.Header.PacketType) {
    case RTCPTypeSR: {
      auto sr = parseSenderReport(data, p.Header);
      if (!sr) return core::Fail(sr.error());
      p.SenderReport = std::move(*sr);
      break;
    }
    case RTCPTypeRR:
      p.ReceiverReport = parseReceiverReport(data, p.Header);
      break;
    case RTCPTypeSDES:
      p.SDES = parseSDES(data, p.Header);
      break;
    case RTCPTypeBYE:
      p.Bye = parseBye(data, p.Header);
      break;
    default:
      p.Other = parseOther(data, p.Header);
      break;
  }
  p.Owner = std::move(owner);
  return p;
}

}  // namespace kvor::rtp
