#include "rtp/header.hpp"

#include "core/byte_reader.hpp"

namespace kvor::rtp {

// RFC 3550 section 5.1:
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                           timestamp                           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           synchronization source (SSRC) identifier            |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |            contributing source (CSRC) identifiers             |
// |                             ....                              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
namespace {
constexpr size_t kFixedHeaderLen = 12;
constexpr uint8_t kVersionShift = 6;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kCSRCCountMask = 0x0F;
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint8_t kPayloadTypeMask = 0x7F;
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr uint16_t kTwoByteProfile = 0x1000;
}  // namespace

std::string_view PacketKindName(core::PacketKind kind) {
  switch (kind) {
    case core::PacketKind::RTP:
      return "rtp";
    case core::PacketKind::RTCP:
      return "rtcp";
    case core::PacketKind::Other:
      break;
  }
  return "unknown";
}

namespace {

// Decodes the fixed header and CSRC list of data into h and sets len to the
// header's length (12 + 4 x CSRC count); returns the error's kind, or nullptr.
// Writes in place: the packet parser fills its own record without moving a
// header through a temporary, which matters at millions of packets a second.
const core::ErrorKind* parseHeaderInto(std::span<const uint8_t> data, RTPHeader& h, size_t& len) {
  if (data.size() < kFixedHeaderLen) return &ErrPacketTooShort;
  const uint8_t b0 = data[0], b1 = data[1];
  h.Version = static_cast<uint8_t>(b0 >> kVersionShift);
  if (h.Version != 2) return &ErrInvalidVersion;
  h.Padding = (b0 & kPaddingBit) != 0;
  h.Extension = (b0 & kExtensionBit) != 0;
  h.CSRCCount = b0 & kCSRCCountMask;
  h.Marker = (b1 & kMarkerBit) != 0;
  h.PayloadType = b1 & kPayloadTypeMask;
  h.SequenceNumber = core::LoadU16BE(&data[2]);
  h.Timestamp = core::LoadU32BE(&data[4]);
  h.SSRC = core::LoadU32BE(&data[8]);
  len = kFixedHeaderLen + 4u * h.CSRCCount;
  if (data.size() < len) return &ErrPacketTooShort;
  if (h.CSRCCount > 0 || !h.CSRC.empty()) {
    h.CSRC.resize(h.CSRCCount);
    for (size_t i = 0; i < h.CSRCCount; ++i) h.CSRC[i] = core::LoadU32BE(&data[kFixedHeaderLen + 4 * i]);
  }
  return nullptr;
}

// Where the parts of an RTP datagram lie, each length the header claims
// checked against what the datagram holds.
struct rtpLayout {
  size_t HeaderLen = 0;     // 12 + 4 x CSRC count
  size_t PayloadStart = 0;  // after the header extension, if any
  size_t PayloadEnd = 0;    // before the padding, if any
};

// The layout of data, or the error's kind: the one set of checks behind both
// the classification and the parser.
const core::ErrorKind* layoutOf(std::span<const uint8_t> data, rtpLayout& l) {
  if (data.size() < kFixedHeaderLen) return &ErrPacketTooShort;
  if ((data[0] >> kVersionShift) != 2) return &ErrInvalidVersion;
  l.HeaderLen = kFixedHeaderLen + 4u * (data[0] & kCSRCCountMask);
  if (data.size() < l.HeaderLen) return &ErrPacketTooShort;
  size_t offset = l.HeaderLen;
  // Extension header (RFC 3550 5.3.1): profile-defined 16 bits, length in
  // 32-bit words, then the data.
  if ((data[0] & kExtensionBit) != 0) {
    if (data.size() - offset < 4) return &ErrPacketTooShort;
    const size_t words = core::LoadU16BE(&data[offset + 2]);
    if (data.size() - offset - 4 < 4 * words) return &ErrExtensionTooLong;
    offset += 4 + 4 * words;
  }
  size_t end = data.size();
  if ((data[0] & kPaddingBit) != 0) {
    if (end <= offset) return &ErrInvalidPadding;
    const size_t pad = data[end - 1];
    if (pad == 0 || pad > end - offset) return &ErrInvalidPadding;
    end -= pad;
  }
  l.PayloadStart = offset;
  l.PayloadEnd = end;
  return nullptr;
}

// Fills p from data; returns the parse error, or nullptr on success. Every
// error is a fixed value, so the caller can build its result in place and
// return that one object on every path (no copy of the record on return).
const core::ErrorKind* parsePacketInto(std::span<const uint8_t> data, RTPPacket& p) {
  rtpLayout l;
  if (const core::ErrorKind* err = layoutOf(data, l)) return err;
  size_t headerLen = 0;
  if (const core::ErrorKind* err = parseHeaderInto(data, p.Header, headerLen)) return err;
  p.RawSize = static_cast<int64_t>(data.size());
  p.Raw = data;
  if (p.Header.Extension) {
    const uint16_t profile = core::LoadU16BE(&data[l.HeaderLen]);
    const uint16_t words = core::LoadU16BE(&data[l.HeaderLen + 2]);
    RTPExtension ext{profile, words, data.subspan(l.HeaderLen + 4, 4u * words)};
    p.Extensions = parseRFC8285Extensions(ext);
    p.Extension = ext;
  }
  if (l.PayloadEnd > l.PayloadStart) p.Payload = data.subspan(l.PayloadStart, l.PayloadEnd - l.PayloadStart);
  return nullptr;
}

}  // namespace

bool IsRTP(std::span<const uint8_t> data) {
  rtpLayout l;
  return layoutOf(data, l) == nullptr;
}

core::Result<RTPPacket> ParseRTPPacket(std::span<const uint8_t> data, core::TimePoint receivedAt,
                                       const core::UDPAddr& sourceAddr, core::Buffer owner) {
  core::Result<RTPPacket> r(std::in_place);
  if (const core::ErrorKind* err = parsePacketInto(data, *r)) {
    r = core::Fail(*err);
    return r;
  }
  r->ReceivedAt = receivedAt;
  r->SourceAddr = sourceAddr;
  r->Owner = std::move(owner);
  return r;
}

const core::ErrorKind* ParseRTPPacketInto(const core::Packet& pkt, RTPPacket& out) {
  // What a fresh record would hold where the packet sets nothing.
  out.Extension.reset();
  out.Extensions.clear();
  out.Payload = {};
  if (const core::ErrorKind* err = parsePacketInto(pkt.Data, out)) return err;
  out.ReceivedAt = pkt.ReceivedAt;
  out.SourceAddr = pkt.SourceAddr;
  out.DestAddr = pkt.DestAddr;
  out.Tunnel = pkt.Tunnel;
  out.Owner.reset();
  return nullptr;
}

std::vector<ExtensionElement> parseRFC8285Extensions(const RTPExtension& ext) {
  std::vector<ExtensionElement> out;
  auto d = ext.Data;
  if (d.empty()) return out;
  if (ext.Profile == kOneByteProfile) {
    // One-byte form (RFC 8285 4.2): ID in the upper nibble, length - 1 in the lower.
    size_t i = 0;
    while (i < d.size()) {
      uint8_t b = d[i];
      if (b == 0x00) {
        ++i;
        continue;
      }                           // padding
      if ((b >> 4) == 15) break;  // reserved ID 15 ends the list
      if ((b >> 4) == 0) {
        ++i;
        continue;
      }  // ID 0 with a length: skipped
      uint8_t id = static_cast<uint8_t>(b >> 4);
      uint8_t len = static_cast<uint8_t>((b & 0x0F) + 1);
      if (d.size() - i - 1 < len) break;
      out.push_back({id, len, d.subspan(i + 1, len)});
      i += 1 + len;
    }
  } else if ((ext.Profile & kTwoByteProfileMask) == kTwoByteProfile) {
    // Two-byte form (RFC 8285 4.3): ID byte, length byte, data.
    size_t i = 0;
    while (i < d.size()) {
      uint8_t id = d[i];
      if (id == 0x00) {
        ++i;
        continue;
      }
      if (i + 1 >= d.size()) break;
      uint8_t len = d[i + 1];
      if (d.size() - i - 2 < len) break;
      out.push_back({id, len, d.subspan(i + 2, len)});
      i += 2 + len;
    }
  }
  return out;
}

}  // namespace kvor::rtp
