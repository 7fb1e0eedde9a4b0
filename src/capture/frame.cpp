#include "capture/frame.hpp"

#include <algorithm>

#include "capture/errors.hpp"
#include "core/byte_reader.hpp"
#include "core/format.hpp"

namespace kvor::capture {

namespace {

using core::LoadU16BE;
using core::LoadU32BE;
using core::LoadU32LE;
using core::TunnelKind;
using core::TunnelLayer;

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVLAN = 0x8100;       // IEEE 802.1Q tag
constexpr uint16_t kEtherTypeQinQ = 0x88A8;       // IEEE 802.1ad service tag
constexpr uint16_t kEtherTypeMPLS = 0x8847;       // MPLS unicast
constexpr uint16_t kEtherTypeMPLSMulti = 0x8848;  // MPLS multicast
constexpr uint16_t kEtherTypePPPoE = 0x8864;      // PPPoE session stage
constexpr uint16_t kEtherTypeBridging = 0x6558;   // transparent Ethernet bridging (GRE, Geneve)
constexpr uint16_t kEtherTypeERSPAN2 = 0x88BE;    // ERSPAN type II (type I without a GRE sequence)
constexpr uint16_t kEtherTypeERSPAN3 = 0x22EB;    // ERSPAN type III

constexpr size_t kEthernetHeader = 14;  // destination MAC, source MAC, EtherType
constexpr size_t kVLANTag = 4;          // tag control (2) + next EtherType (2)
constexpr size_t kSLLHeader = 16;       // protocol at offset 14
constexpr size_t kSLL2Header = 20;      // protocol at offset 0
constexpr size_t kLoopbackHeader = 4;   // address family

// BSD address families carried by the null/loop link types.
constexpr uint32_t kAFInet = 2;
constexpr uint32_t kAFInet6BSD = 24;  // NetBSD, OpenBSD
constexpr uint32_t kAFInet6FreeBSD = 28;
constexpr uint32_t kAFInet6Darwin = 30;

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kUDPHeader = 8;
constexpr uint8_t kProtoIPinIP = 4;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoIPv6inIP = 41;
constexpr uint8_t kProtoGRE = 47;

// UDP destination ports of the tunnels carried in UDP.
constexpr uint16_t kPortGTPU = 2152;
constexpr uint16_t kPortVXLAN = 4789;
constexpr uint16_t kPortGeneve = 6081;

// Encapsulations followed at most; each consumes at least 4 bytes, so the
// walk ends with the frame anyway, this bounds it on a large one.
constexpr size_t kMaxTunnelDepth = 8;

// IPv6 next-header values walked over before the upper-layer header.
constexpr uint8_t kIPv6HopByHop = 0;
constexpr uint8_t kIPv6Routing = 43;
constexpr uint8_t kIPv6Fragment = 44;
constexpr uint8_t kIPv6DestOptions = 60;

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |Version|  IHL  |    DSCP/ECN   |          Total Length         |
// |         Identification        |Flags|     Fragment Offset     |
// |  Time to Live |    Protocol   |         Header Checksum       |
// |                       Source Address                          |
// |                    Destination Address                        |
constexpr size_t kIPv4FragmentField = 6;
constexpr uint16_t kIPv4MoreFragments = 0x2000;
constexpr uint16_t kIPv4FragmentOffset = 0x1FFF;
constexpr size_t kIPv4Protocol = 9;
constexpr size_t kIPv4Source = 12;
constexpr size_t kIPv4Destination = 16;

constexpr size_t kIPv6NextHeader = 6;
constexpr size_t kIPv6Source = 8;
constexpr size_t kIPv6Destination = 24;

// What starts at an offset of the frame.
enum class Network : uint8_t { Ethernet, IPv4, IPv6, ByVersion, MPLS, PPPoE, Other };

struct Link {
  size_t offset = 0;  // where the header of net starts
  Network net = Network::Other;
};

Network fromEtherType(uint16_t type) {
  switch (type) {
    case kEtherTypeIPv4:
      return Network::IPv4;
    case kEtherTypeIPv6:
      return Network::IPv6;
    case kEtherTypeMPLS:
    case kEtherTypeMPLSMulti:
      return Network::MPLS;
    case kEtherTypePPPoE:
      return Network::PPPoE;
    default:
      return Network::Other;
  }
}

Network fromFamily(uint32_t family) {
  if (family == kAFInet) return Network::IPv4;
  if (family == kAFInet6BSD || family == kAFInet6FreeBSD || family == kAFInet6Darwin) return Network::IPv6;
  return Network::Other;
}

// Why a frame cannot be decoded: the error kind and, for some kinds, numbers
// for the message (the protocol, the header length, a tunnel's field and
// its limit) and the message's format. The decoders return it instead of a
// Result so the common path builds no error objects.
struct Fault {
  const core::ErrorKind* kind = nullptr;
  size_t detail = 0;
  size_t limit = 0;
  const char* format = nullptr;  // with two %zu for detail and limit; null: the kind's text
  explicit operator bool() const { return kind != nullptr; }
};

constexpr Fault kOK{};
constexpr Fault fault(const core::ErrorKind& k, size_t detail = 0) { return Fault{&k, detail, 0, nullptr}; }
// A damaged tunnel header; format takes the field's value and its limit.
constexpr Fault badTunnel(const char* format, size_t value, size_t limit = 0) {
  return Fault{&ErrBadTunnel, value, limit, format};
}

// Walks any 802.1Q / 802.1ad tags that follow an EtherType field, so the
// offset ends at the network header.
Fault afterEtherType(std::span<const uint8_t> frame, size_t offset, uint16_t type, Link& link) {
  while (type == kEtherTypeVLAN || type == kEtherTypeQinQ) {
    if (frame.size() - offset < kVLANTag) return fault(ErrShortBuffer);
    type = LoadU16BE(frame.data() + offset + 2);
    offset += kVLANTag;
  }
  link = Link{offset, fromEtherType(type)};
  return kOK;
}

// An Ethernet II header (and its tags) at off, inside a frame or a tunnel.
Fault ethernet(std::span<const uint8_t> frame, size_t off, Link& link) {
  if (frame.size() - off < kEthernetHeader) return fault(ErrShortBuffer);
  return afterEtherType(frame, off + kEthernetHeader, LoadU16BE(frame.data() + off + 12), link);
}

Fault linkLayer(uint32_t linkType, std::span<const uint8_t> frame, Link& link) {
  const uint8_t* p = frame.data();
  switch (linkType) {
    case LinkTypeEthernet:
      return ethernet(frame, 0, link);
    case LinkTypeLinuxSLL:
      if (frame.size() < kSLLHeader) return fault(ErrShortBuffer);
      return afterEtherType(frame, kSLLHeader, LoadU16BE(p + 14), link);
    case LinkTypeLinuxSLL2:
      if (frame.size() < kSLL2Header) return fault(ErrShortBuffer);
      return afterEtherType(frame, kSLL2Header, LoadU16BE(p), link);
    case LinkTypeNull: {
      if (frame.size() < kLoopbackHeader) return fault(ErrShortBuffer);
      // Written in the byte order of the capturing host, which the file does
      // not record: a family has its value in the low 16 bits, so a value
      // found only in the high half was written big-endian.
      uint32_t family = LoadU32LE(p);
      if ((family & 0xFFFF0000u) != 0 && (family & 0xFFFFu) == 0) family = LoadU32BE(p);
      link = Link{kLoopbackHeader, fromFamily(family)};
      return kOK;
    }
    case LinkTypeLoop:
      if (frame.size() < kLoopbackHeader) return fault(ErrShortBuffer);
      link = Link{kLoopbackHeader, fromFamily(LoadU32BE(p))};
      return kOK;
    case LinkTypeRaw:
    case LinkTypeRawAlt12:
    case LinkTypeRawAlt14:
      link = Link{0, Network::ByVersion};
      return kOK;
    case LinkTypeIPv4:
      link = Link{0, Network::IPv4};
      return kOK;
    case LinkTypeIPv6:
      link = Link{0, Network::IPv6};
      return kOK;
    default:
      return fault(ErrUnsupportedFormat);
  }
}

// Where a decoded datagram goes: the decoders fill a packet record in place.
struct Out {
  core::UDPAddr& source;
  core::UDPAddr& destination;
  std::span<const uint8_t>& payload;
  core::Tunnel& tunnel;
  core::Packet* segment = nullptr;  // the TCP fields' record, when a TCP segment is looked for
};

// Sets a to an address without port or zone; the bytes after len are zero.
void setIP(core::UDPAddr& a, const uint8_t* ip, uint8_t len) {
  a.IP = {};
  std::copy_n(ip, len, a.IP.begin());
  a.IPLen = len;
  a.Zone = {};
}

// What follows an IP header: its protocol and where it starts.
struct Upper {
  uint8_t protocol = 0;
  size_t offset = 0;
};

// Decodes the IPv4 header at off: the addresses into d, the protocol and
// offset of what it carries into up.
Fault ipv4(std::span<const uint8_t> frame, size_t off, const Out& d, Upper& up) {
  if (frame.size() - off < kIPv4MinHeader) return fault(ErrShortBuffer);
  const uint8_t* ip = frame.data() + off;
  if ((ip[0] >> 4) != 4) return fault(ErrNotIP);
  size_t headerLen = size_t{ip[0] & 0x0Fu} * 4;
  if (headerLen < kIPv4MinHeader) return fault(ErrBadIPHeader, headerLen);
  uint16_t frag = LoadU16BE(ip + kIPv4FragmentField);
  if ((frag & (kIPv4MoreFragments | kIPv4FragmentOffset)) != 0) return fault(ErrFragmented);
  if (frame.size() - off < headerLen) return fault(ErrShortBuffer);
  setIP(d.source, ip + kIPv4Source, 4);
  setIP(d.destination, ip + kIPv4Destination, 4);
  up = Upper{ip[kIPv4Protocol], off + headerLen};
  return kOK;
}

// Decodes the IPv6 header at off and walks its extension headers to the
// upper-layer header.
Fault ipv6(std::span<const uint8_t> frame, size_t off, const Out& d, Upper& up) {
  if (frame.size() - off < kIPv6Header) return fault(ErrShortBuffer);
  const uint8_t* ip = frame.data() + off;
  if ((ip[0] >> 4) != 6) return fault(ErrNotIP);
  uint8_t next = ip[kIPv6NextHeader];
  core::ByteReader ext(frame.subspan(off + kIPv6Header));
  // Every extension header is at least 8 bytes, so the walk ends with the frame.
  for (;;) {
    if (next == kIPv6HopByHop || next == kIPv6Routing || next == kIPv6DestOptions) {
      // Next Header (1), Hdr Ext Len (1, in 8-byte units not counting the first 8), data.
      if (!ext.Has(2)) return fault(ErrShortBuffer);
      uint8_t following = ext.PeekAt(0);
      size_t len = (size_t{ext.PeekAt(1)} + 1) * 8;
      if (!ext.Skip(len)) return fault(ErrShortBuffer);
      next = following;
    } else if (next == kIPv6Fragment) {
      // Next Header (1), reserved (1), Fragment Offset (13 bits) Res (2) M (1), Identification (4).
      if (!ext.Has(8)) return fault(ErrShortBuffer);
      uint8_t following = ext.PeekAt(0);
      uint16_t offsetAndFlags = static_cast<uint16_t>((ext.PeekAt(2) << 8) | ext.PeekAt(3));
      // An atomic fragment (offset 0, no more fragments) carries the whole datagram.
      if ((offsetAndFlags & 0xFFF9u) != 0) return fault(ErrFragmented);
      ext.Skip(8);
      next = following;
    } else {
      break;
    }
  }
  setIP(d.source, ip + kIPv6Source, 16);
  setIP(d.destination, ip + kIPv6Destination, 16);
  up = Upper{next, off + kIPv6Header + ext.Position()};
  return kOK;
}

// What a tunnel payload that may be either IP version holds.
Network byVersion(std::span<const uint8_t> frame, size_t off) {
  if (off >= frame.size()) return Network::Other;
  const uint8_t version = frame[off] >> 4;
  return version == 4 ? Network::IPv4 : version == 6 ? Network::IPv6 : Network::Other;
}

// ---- tunnels ------------------------------------------------------------------
//
// Each decoder reads one encapsulation header at off, adds its layer to the
// packet's tunnel, and says where the inner packet starts and what it is.
// A decoder whose header carries a length cuts frame to it, so the inner
// packet ends where its tunnel says.

// GTP-U (3GPP TS 29.281), UDP port 2152:
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |Ver=1|P|R|E|S|N| Message Type  |            Length             |
// |                 Tunnel Endpoint Identifier                    |
// |        Sequence Number        |  N-PDU Number |Next Ext. Type | (when E, S or N)
// Length counts the bytes after the first 8. Each extension header is
// Length (1, in 4-byte units, the whole header), contents, Next Type (1).
constexpr size_t kGTPHeader = 8;
constexpr size_t kGTPOptional = 4;
constexpr uint8_t kGTPVersion1 = 1;
constexpr uint8_t kGTPFlagPT = 0x10;
constexpr uint8_t kGTPOptionalFlags = 0x07;  // E, S, PN
constexpr uint8_t kGTPFlagE = 0x04;
constexpr uint8_t kGTPMessageGPDU = 0xFF;  // carries a user datagram (T-PDU)

Fault gtpu(std::span<const uint8_t>& frame, size_t off, const Out& d, Link& inner) {
  const size_t avail = frame.size() - off;
  if (avail < kGTPHeader)
    return badTunnel("GTP-U header needs %zu bytes, its datagram has %zu", kGTPHeader, avail);
  const uint8_t* h = frame.data() + off;
  const uint8_t version = h[0] >> 5;
  if (version != kGTPVersion1 || (h[0] & kGTPFlagPT) == 0)
    return badTunnel("GTP-U version %zu (protocol type %zu), want version 1 and protocol type 1", version,
                     (h[0] & kGTPFlagPT) >> 4);
  const size_t length = LoadU16BE(h + 2);
  if (length > avail - kGTPHeader)
    return badTunnel("GTP-U length %zu runs past the %zu bytes after its header", length, avail - kGTPHeader);
  frame = frame.first(off + kGTPHeader + length);
  d.tunnel.Add(TunnelLayer{TunnelKind::GTP, 0, true, LoadU32BE(h + 4)});
  if (h[1] != kGTPMessageGPDU) return fault(ErrTunnelNoDatagram, h[1]);
  size_t at = off + kGTPHeader;
  if ((h[0] & kGTPOptionalFlags) != 0) {
    if (frame.size() - at < kGTPOptional)
      return badTunnel("GTP-U optional fields need %zu bytes, %zu remain", kGTPOptional, frame.size() - at);
    uint8_t next = (h[0] & kGTPFlagE) != 0 ? frame[at + 3] : 0;
    at += kGTPOptional;
    while (next != 0) {
      if (at >= frame.size())
        return badTunnel("GTP-U extension header at %zu runs past its datagram of %zu bytes", at - off,
                         frame.size() - off);
      const size_t len = size_t{frame[at]} * 4;
      if (len == 0 || len > frame.size() - at)
        return badTunnel("GTP-U extension header length %zu does not fit the %zu bytes left", len,
                         frame.size() - at);
      next = frame[at + len - 1];
      at += len;
    }
  }
  inner = Link{at, byVersion(frame, at)};
  return kOK;
}

// VXLAN (RFC 7348), UDP port 4789; an Ethernet frame follows:
// |R|R|R|R|I|R|R|R|            Reserved                           |
// |                VXLAN Network Identifier (VNI) |   Reserved    |
constexpr size_t kVXLANHeader = 8;
constexpr uint8_t kVXLANFlagI = 0x08;  // the VNI is valid

Fault vxlan(std::span<const uint8_t> frame, size_t off, const Out& d, Link& inner) {
  const size_t avail = frame.size() - off;
  if (avail < kVXLANHeader)
    return badTunnel("VXLAN header needs %zu bytes, its datagram has %zu", kVXLANHeader, avail);
  const uint8_t* h = frame.data() + off;
  if ((h[0] & kVXLANFlagI) == 0)
    return badTunnel("VXLAN flags 0x%02zx lack the I flag (0x%02zx)", h[0], kVXLANFlagI);
  d.tunnel.Add(TunnelLayer{TunnelKind::VXLAN, 0, true, LoadU32BE(h + 4) >> 8});
  inner = Link{off + kVXLANHeader, Network::Ethernet};
  return kOK;
}

// Geneve (RFC 8926), UDP port 6081:
// |Ver|  Opt Len  |O|C|    Rsvd.  |          Protocol Type        |
// |        Virtual Network Identifier (VNI)       |    Reserved   |
// |                    Variable-Length Options                    |
// Opt Len counts the options in 4-byte units.
constexpr size_t kGeneveHeader = 8;

Network fromProtocolType(uint16_t type) {
  return type == kEtherTypeBridging ? Network::Ethernet : fromEtherType(type);
}

Fault geneve(std::span<const uint8_t> frame, size_t off, const Out& d, Link& inner) {
  const size_t avail = frame.size() - off;
  if (avail < kGeneveHeader)
    return badTunnel("Geneve header needs %zu bytes, its datagram has %zu", kGeneveHeader, avail);
  const uint8_t* h = frame.data() + off;
  const uint8_t version = h[0] >> 6;
  if (version != 0) return badTunnel("Geneve version %zu, want %zu", version, 0);
  const size_t options = size_t{h[0] & 0x3Fu} * 4;
  if (options > avail - kGeneveHeader)
    return badTunnel("Geneve options of %zu bytes run past the %zu bytes after its header", options,
                     avail - kGeneveHeader);
  d.tunnel.Add(TunnelLayer{TunnelKind::Geneve, 0, true, LoadU32BE(h + 4) >> 8});
  inner = Link{off + kGeneveHeader + options, fromProtocolType(LoadU16BE(h + 2))};
  return kOK;
}

// ERSPAN type II (the GRE sequence number present) and type III. Type I is
// GRE protocol 0x88BE without a sequence number, and no header of its own.
//   Type II (8 bytes):
// |  Ver  |          VLAN         | COS | En|T|    Session ID     |
// |      Reserved         |                 Index                 |
//   Type III (12 bytes, 20 with the platform-specific subheader):
// |  Ver  |          VLAN         | COS |BSO|T|    Session ID     |
// |                          Timestamp                            |
// |             SGT               |P|    FT   |   Hw ID   |D|Gra|O|
constexpr size_t kERSPAN2Header = 8;
constexpr size_t kERSPAN3Header = 12;
constexpr size_t kERSPAN3Platform = 8;
constexpr uint8_t kERSPAN2Version = 1;
constexpr uint8_t kERSPAN3Version = 2;
constexpr uint32_t kERSPANSessionMask = 0x03FF;
constexpr uint8_t kERSPAN3FrameTypeEthernet = 0;
constexpr uint8_t kERSPAN3FrameTypeIP = 2;

Fault erspan(std::span<const uint8_t> frame, size_t off, uint8_t type, const Out& d, Link& inner) {
  const size_t avail = frame.size() - off;
  const size_t header = type == 2 ? kERSPAN2Header : kERSPAN3Header;
  if (avail < header) return badTunnel("ERSPAN header needs %zu bytes, %zu remain", header, avail);
  const uint8_t* h = frame.data() + off;
  const uint8_t version = h[0] >> 4;
  const uint8_t want = type == 2 ? kERSPAN2Version : kERSPAN3Version;
  if (version != want) return badTunnel("ERSPAN version %zu, want %zu", version, want);
  d.tunnel.Add(TunnelLayer{TunnelKind::ERSPAN, type, true, uint32_t{LoadU16BE(h + 2)} & kERSPANSessionMask});
  if (type == 2) {
    inner = Link{off + kERSPAN2Header, Network::Ethernet};
    return kOK;
  }
  size_t at = off + kERSPAN3Header;
  if ((h[11] & 0x01) != 0) {  // O: the platform-specific subheader follows
    if (avail - kERSPAN3Header < kERSPAN3Platform)
      return badTunnel("ERSPAN platform subheader needs %zu bytes, %zu remain", kERSPAN3Platform,
                       avail - kERSPAN3Header);
    at += kERSPAN3Platform;
  }
  const uint8_t frameType = (h[10] >> 2) & 0x1F;
  if (frameType == kERSPAN3FrameTypeEthernet) {
    inner = Link{at, Network::Ethernet};
  } else if (frameType == kERSPAN3FrameTypeIP) {
    inner = Link{at, byVersion(frame, at)};
  } else {
    inner = Link{at, Network::Other};
  }
  return kOK;
}

// GRE (RFC 2784, key and sequence number from RFC 2890):
// |C|R|K|S|s|Recur|A| Flags | Ver |         Protocol Type         |
// |      Checksum (optional)      |       Reserved1 (optional)    |  (C)
// |                         Key (optional)                        |  (K)
// |                 Sequence Number (optional)                    |  (S)
// The routing of RFC 1701 (R) is not followed; version 1 (PPTP) carries PPP.
constexpr size_t kGREHeader = 4;
constexpr uint16_t kGREChecksum = 0x8000;
constexpr uint16_t kGRERouting = 0x4000;
constexpr uint16_t kGREKey = 0x2000;
constexpr uint16_t kGRESequence = 0x1000;
constexpr uint16_t kGREVersion = 0x0007;

Fault gre(std::span<const uint8_t> frame, size_t off, const Out& d, Link& inner) {
  const size_t avail = frame.size() - off;
  if (avail < kGREHeader) return badTunnel("GRE header needs %zu bytes, %zu remain", kGREHeader, avail);
  const uint8_t* h = frame.data() + off;
  const uint16_t flags = LoadU16BE(h);
  if ((flags & kGREVersion) != 0) return fault(ErrNotIP);  // enhanced GRE (PPTP): PPP, not followed
  if ((flags & kGRERouting) != 0)
    return badTunnel("GRE header with routing present (flags 0x%04zx)", flags, 0);
  const size_t header = kGREHeader + ((flags & kGREChecksum) ? 4 : 0) + ((flags & kGREKey) ? 4 : 0) +
                        ((flags & kGRESequence) ? 4 : 0);
  if (avail < header) return badTunnel("GRE header needs %zu bytes, %zu remain", header, avail);
  const uint16_t type = LoadU16BE(h + 2);
  TunnelLayer layer{TunnelKind::GRE, 0, false, 0};
  if (flags & kGREKey) {
    layer.HasID = true;
    layer.ID = LoadU32BE(h + kGREHeader + ((flags & kGREChecksum) ? 4 : 0));
  }
  const size_t at = off + header;
  if (type == kEtherTypeERSPAN2 || type == kEtherTypeERSPAN3) {
    // ERSPAN rides on GRE alone; the GRE layer is named only when keyed.
    if (layer.HasID) d.tunnel.Add(layer);
    if (type == kEtherTypeERSPAN2 && (flags & kGRESequence) == 0) {
      d.tunnel.Add(TunnelLayer{TunnelKind::ERSPAN, 1, false, 0});
      inner = Link{at, Network::Ethernet};
      return kOK;
    }
    return erspan(frame, at, type == kEtherTypeERSPAN2 ? 2 : 3, d, inner);
  }
  d.tunnel.Add(layer);
  inner = Link{at, fromProtocolType(type)};
  return kOK;
}

// MPLS label stack entries (RFC 3032), until the one with S set:
// |                Label                  | TC  |S|      TTL      |
// After the stack: IPv4 or IPv6 by the first nibble, or a pseudowire
// control word (first nibble 0, RFC 4385) and an Ethernet frame.
constexpr size_t kMPLSEntry = 4;
constexpr uint32_t kMPLSBottom = 0x100;
constexpr size_t kPWControlWord = 4;

Fault mpls(std::span<const uint8_t> frame, size_t off, const Out& d, Link& inner) {
  uint32_t entry = 0;
  do {
    if (frame.size() - off < kMPLSEntry)
      return badTunnel("MPLS label stack runs past the frame at byte %zu of %zu", off, frame.size());
    entry = LoadU32BE(frame.data() + off);
    off += kMPLSEntry;
  } while ((entry & kMPLSBottom) == 0);
  d.tunnel.Add(TunnelLayer{TunnelKind::MPLS, 0, true, entry >> 12});
  if (off < frame.size() && (frame[off] >> 4) == 0) {
    if (frame.size() - off < kPWControlWord) return fault(ErrShortBuffer);
    inner = Link{off + kPWControlWord, Network::Ethernet};
    return kOK;
  }
  inner = Link{off, byVersion(frame, off)};
  return kOK;
}

// PPPoE session stage (RFC 2516), then the PPP protocol field:
// |  VER  | TYPE  |      CODE     |          SESSION_ID           |
// |            LENGTH             |         PPP Protocol          |
// LENGTH counts the PPP frame (protocol field included).
constexpr size_t kPPPoEHeader = 6;
constexpr size_t kPPPProtocol = 2;
constexpr uint8_t kPPPoEVersionType = 0x11;
constexpr uint16_t kPPPIPv4 = 0x0021;
constexpr uint16_t kPPPIPv6 = 0x0057;

Fault pppoe(std::span<const uint8_t>& frame, size_t off, const Out& d, Link& inner) {
  const size_t avail = frame.size() - off;
  if (avail < kPPPoEHeader + kPPPProtocol)
    return badTunnel("PPPoE header needs %zu bytes, %zu remain", kPPPoEHeader + kPPPProtocol, avail);
  const uint8_t* h = frame.data() + off;
  if (h[0] != kPPPoEVersionType)
    return badTunnel("PPPoE version and type 0x%02zx, want 0x%02zx", h[0], kPPPoEVersionType);
  const size_t length = LoadU16BE(h + 4);
  if (length < kPPPProtocol || length > avail - kPPPoEHeader)
    return badTunnel("PPPoE length %zu does not fit the %zu bytes after its header", length,
                     avail - kPPPoEHeader);
  frame = frame.first(off + kPPPoEHeader + length);
  d.tunnel.Add(TunnelLayer{TunnelKind::PPPoE, 0, true, LoadU16BE(h + 2)});
  const uint16_t protocol = LoadU16BE(h + kPPPoEHeader);
  const Network net = protocol == kPPPIPv4   ? Network::IPv4
                      : protocol == kPPPIPv6 ? Network::IPv6
                                             : Network::Other;
  inner = Link{off + kPPPoEHeader + kPPPProtocol, net};
  return kOK;
}

// A datagram to a tunnel's port: the tunnel's header follows the UDP header.
// Source Port (2), Destination Port (2), Length (2, header included), Checksum (2).
bool isTunnelPort(uint16_t port) { return port == kPortGTPU || port == kPortVXLAN || port == kPortGeneve; }

[[gnu::noinline]] Fault udpTunnel(std::span<const uint8_t>& frame, size_t payload, uint16_t port,
                                  const Out& d, Link& inner) {
  if (port == kPortGTPU) return gtpu(frame, payload, d, inner);
  if (port == kPortVXLAN) return vxlan(frame, payload, d, inner);
  return geneve(frame, payload, d, inner);
}

// Protocols carried by IP that are followed as tunnels.
[[gnu::noinline]] Fault ipTunnel(std::span<const uint8_t> frame, const Upper& up, const Out& d, Link& inner) {
  switch (up.protocol) {
    case kProtoGRE:
      return gre(frame, up.offset, d, inner);
    case kProtoIPinIP:
      d.tunnel.Add(TunnelLayer{TunnelKind::IPinIP, 0, false, 0});
      inner = Link{up.offset, Network::IPv4};
      return kOK;
    case kProtoIPv6inIP:
      d.tunnel.Add(TunnelLayer{TunnelKind::IPv6inIP, 0, false, 0});
      inner = Link{up.offset, Network::IPv6};
      return kOK;
    default:
      return fault(ErrNotUDP, up.protocol);
  }
}

// A header below IP met inside the frame: an Ethernet frame carried by a
// tunnel, an MPLS stack or a PPPoE session.
[[gnu::noinline]] Fault belowIP(std::span<const uint8_t>& frame, Link& at, const Out& d) {
  switch (at.net) {
    case Network::Ethernet:
      return ethernet(frame, at.offset, at);
    case Network::MPLS:
      return mpls(frame, at.offset, d, at);
    case Network::PPPoE:
      return pppoe(frame, at.offset, d, at);
    case Network::ByVersion:
      at.net = byVersion(frame, at.offset);
      if (at.net == Network::Other)
        return frame.size() <= at.offset ? fault(ErrShortBuffer) : fault(ErrNotIP);
      return kOK;
    default:
      return fault(ErrNotIP);
  }
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |          Source Port          |       Destination Port        |
// |                        Sequence Number                        |
// |                    Acknowledgment Number                      |
// |  Data |       |C|E|U|A|P|R|S|F|                               |
// | Offset| Rsrvd |W|C|R|C|S|S|Y|I|            Window             |
// |           Checksum            |         Urgent Pointer        |
constexpr size_t kTCPMinHeader = 20;
constexpr size_t kTCPSequence = 4;
constexpr size_t kTCPDataOffset = 12;  // high nibble, in 32-bit words
constexpr size_t kTCPFlags = 13;
constexpr size_t kIPv4TotalLength = 2;
constexpr size_t kIPv6PayloadLength = 4;

// Where the IP packet at ip ends by its own length field; the end of the
// frame when the field is zero (an IPv6 jumbogram, TSO) or runs past it.
size_t ipEnd(std::span<const uint8_t> frame, const Link& ip) {
  const uint8_t* h = frame.data() + ip.offset;
  const bool v4 = ip.net == Network::IPv4;
  const size_t end = v4 ? ip.offset + LoadU16BE(h + kIPv4TotalLength)
                        : ip.offset + kIPv6Header + LoadU16BE(h + kIPv6PayloadLength);
  const bool zero = v4 ? end == ip.offset : end == ip.offset + kIPv6Header;
  return zero || end > frame.size() ? frame.size() : end;
}

// The TCP segment whose header is at up.offset, inside the IP packet at ip:
// its ports, payload (to the IP packet's end) and TCP fields into d.
Fault tcpSegment(std::span<const uint8_t> frame, const Link& ip, const Upper& up, const Out& d) {
  const size_t end = ipEnd(frame, ip);
  if (end < up.offset || end - up.offset < kTCPMinHeader) return fault(ErrShortBuffer);
  const uint8_t* tcp = frame.data() + up.offset;
  const size_t headerLen = (size_t{tcp[kTCPDataOffset]} >> 4) * 4;
  if (headerLen < kTCPMinHeader) return fault(ErrBadTCPHeader, headerLen);
  if (end - up.offset < headerLen) return fault(ErrShortBuffer);
  d.source.Port = LoadU16BE(tcp);
  d.destination.Port = LoadU16BE(tcp + 2);
  d.payload = frame.subspan(up.offset + headerLen, end - up.offset - headerLen);
  d.segment->TCP = true;
  d.segment->TCPSequence = LoadU32BE(tcp + kTCPSequence);
  d.segment->TCPFlags = tcp[kTCPFlags];
  return kOK;
}

// The transport a decoding ends at: a UDP datagram, a TCP segment, or
// whichever of the two the frame carries.
enum class Transport : uint8_t { UDP, TCP, Either };

// Decodes from the link layer down to the innermost UDP datagram (or TCP
// segment), through any tunnels on the way: one walk for both, so signalling
// over TCP is found inside tunnels as RTP is.
template <Transport want>
Fault decode(uint32_t linkType, std::span<const uint8_t> frame, const Out& d) {
  d.tunnel.Count = 0;
  Link at;
  if (Fault f = linkLayer(linkType, frame, at)) return f;
  for (size_t depth = 0;;) {
    Upper up;
    if (at.net == Network::IPv4) {
      if (Fault f = ipv4(frame, at.offset, d, up)) return f;
    } else if (at.net == Network::IPv6) {
      if (Fault f = ipv6(frame, at.offset, d, up)) return f;
    } else {
      // Each pass either leaves an IP header next or consumes a header.
      if (at.net != Network::ByVersion && ++depth > kMaxTunnelDepth)
        return badTunnel("tunnels nested deeper than %zu layers", kMaxTunnelDepth, 0);
      if (Fault f = belowIP(frame, at, d)) return f;
      continue;
    }
    if (up.protocol != kProtoUDP) [[unlikely]] {
      if (up.protocol == kProtoTCP) {
        if constexpr (want != Transport::UDP) {
          return tcpSegment(frame, at, up, d);
        } else {
          return fault(ErrNotUDP, kProtoTCP);
        }
      }
      if (++depth > kMaxTunnelDepth)
        return badTunnel("tunnels nested deeper than %zu layers", kMaxTunnelDepth, 0);
      if (Fault f = ipTunnel(frame, up, d, at)) return f;
      continue;
    }
    if (frame.size() - up.offset < kUDPHeader) return fault(ErrShortBuffer);
    const uint8_t* udp = frame.data() + up.offset;
    const uint16_t dstPort = LoadU16BE(udp + 2);
    size_t udpLen = LoadU16BE(udp + 4);
    size_t captured = frame.size() - up.offset - kUDPHeader;
    size_t payloadLen = captured;
    if (udpLen >= kUDPHeader && udpLen - kUDPHeader <= captured) payloadLen = udpLen - kUDPHeader;
    if (isTunnelPort(dstPort)) [[unlikely]] {
      if (++depth > kMaxTunnelDepth)
        return badTunnel("tunnels nested deeper than %zu layers", kMaxTunnelDepth, 0);
      frame = frame.first(up.offset + kUDPHeader + payloadLen);
      if (Fault f = udpTunnel(frame, up.offset + kUDPHeader, dstPort, d, at)) return f;
      continue;
    }
    if constexpr (want == Transport::TCP) {
      return fault(ErrNotTCP, kProtoUDP);
    } else {
      d.source.Port = LoadU16BE(udp);
      d.destination.Port = dstPort;
      d.payload = frame.subspan(up.offset + kUDPHeader, payloadLen);
      if constexpr (want == Transport::Either) d.segment->TCP = false;
      return kOK;
    }
  }
}

core::Status faultStatus(Fault f) {
  if (f.format != nullptr) {
    return core::Fail(core::Error(*f.kind, core::Format(f.format, f.detail, f.limit)));
  }
  if (f.kind == &ErrNotTCP) {
    return core::Fail(core::Error(ErrNotTCP, core::Format("not TCP packet (protocol %zu)", f.detail)));
  }
  if (f.kind == &ErrBadTCPHeader) {
    return core::Fail(core::Error(ErrBadTCPHeader, core::Format("invalid TCP header length %zu (minimum %zu)",
                                                                f.detail, kTCPMinHeader)));
  }
  if (f.kind == &ErrNotUDP) {
    return core::Fail(core::Error(ErrNotUDP, core::Format("not UDP packet (protocol %zu)", f.detail)));
  }
  if (f.kind == &ErrBadIPHeader) {
    return core::Fail(core::Error(ErrBadIPHeader, core::Format("invalid IPv4 header length %zu (minimum %zu)",
                                                               f.detail, kIPv4MinHeader)));
  }
  if (f.kind == &ErrTunnelNoDatagram) {
    return core::Fail(core::Error(ErrTunnelNoDatagram,
                                  core::Format("GTP-U message type %zu carries no datagram", f.detail)));
  }
  return core::Fail(*f.kind);
}

}  // namespace

core::Status ExtractUDP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out) {
  Fault f = decode<Transport::UDP>(linkType, frame, Out{out.SourceAddr, out.DestAddr, out.Data, out.Tunnel});
  if (!f) [[likely]]
    return {};
  return faultStatus(f);
}

core::Status ExtractTCP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out) {
  Fault f =
      decode<Transport::TCP>(linkType, frame, Out{out.SourceAddr, out.DestAddr, out.Data, out.Tunnel, &out});
  if (!f) return {};
  // An IP protocol that is neither followed as a tunnel nor TCP.
  if (f.kind == &ErrNotUDP) f.kind = &ErrNotTCP;
  return faultStatus(f);
}

core::Status ExtractUDPOrTCP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out) {
  Fault f = decode<Transport::Either>(linkType, frame,
                                      Out{out.SourceAddr, out.DestAddr, out.Data, out.Tunnel, &out});
  // A segment without payload (a bare ACK, SYN or FIN) carries no signalling.
  if (!f && out.TCP && out.Data.empty()) f = fault(ErrNotUDP, kProtoTCP);
  if (!f) [[likely]]
    return {};
  return faultStatus(f);
}

}  // namespace kvor::capture
