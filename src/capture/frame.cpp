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

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVLAN = 0x8100;  // IEEE 802.1Q tag
constexpr uint16_t kEtherTypeQinQ = 0x88A8;  // IEEE 802.1ad service tag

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
constexpr uint8_t kProtoUDP = 17;

// IPv6 next-header values walked over before the UDP header.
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

// What the link layer says follows it.
enum class Network { IPv4, IPv6, ByVersion, Other };

struct Link {
  size_t offset = 0;  // where the network header starts
  Network net = Network::Other;
};

Network fromEtherType(uint16_t type) {
  if (type == kEtherTypeIPv4) return Network::IPv4;
  if (type == kEtherTypeIPv6) return Network::IPv6;
  return Network::Other;
}

Network fromFamily(uint32_t family) {
  if (family == kAFInet) return Network::IPv4;
  if (family == kAFInet6BSD || family == kAFInet6FreeBSD || family == kAFInet6Darwin) return Network::IPv6;
  return Network::Other;
}

// Why a frame cannot be decoded: the error kind and, for some kinds, a number
// for the message (the protocol, the header length). The decoders return it
// instead of a Result so the common path builds no error objects.
struct Fault {
  const core::ErrorKind* kind = nullptr;
  size_t detail = 0;
  explicit operator bool() const { return kind != nullptr; }
};

constexpr Fault kOK{};
constexpr Fault fault(const core::ErrorKind& k, size_t detail = 0) { return Fault{&k, detail}; }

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

Fault linkLayer(uint32_t linkType, std::span<const uint8_t> frame, Link& link) {
  const uint8_t* p = frame.data();
  switch (linkType) {
    case LinkTypeEthernet:
      if (frame.size() < kEthernetHeader) return fault(ErrShortBuffer);
      return afterEtherType(frame, kEthernetHeader, LoadU16BE(p + 12), link);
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
};

// Sets a to an address without port or zone; the bytes after len are zero.
void setIP(core::UDPAddr& a, const uint8_t* ip, uint8_t len) {
  a.IP = {};
  std::copy_n(ip, len, a.IP.begin());
  a.IPLen = len;
  a.Zone = {};
}

// Decodes the IPv4 header at off: the addresses into d, the offset of the
// UDP header into udpOffset.
Fault ipv4(std::span<const uint8_t> frame, size_t off, const Out& d, size_t& udpOffset) {
  if (frame.size() - off < kIPv4MinHeader) return fault(ErrShortBuffer);
  const uint8_t* ip = frame.data() + off;
  if ((ip[0] >> 4) != 4) return fault(ErrNotIP);
  size_t headerLen = size_t{ip[0] & 0x0Fu} * 4;
  if (headerLen < kIPv4MinHeader) return fault(ErrBadIPHeader, headerLen);
  uint16_t frag = LoadU16BE(ip + kIPv4FragmentField);
  if ((frag & (kIPv4MoreFragments | kIPv4FragmentOffset)) != 0) return fault(ErrFragmented);
  if (frame.size() - off < headerLen + kUDPHeader) return fault(ErrShortBuffer);
  setIP(d.source, ip + kIPv4Source, 4);
  setIP(d.destination, ip + kIPv4Destination, 4);
  udpOffset = off + headerLen;
  // Another protocol still gives its addresses and offset (ExtractTCP).
  if (ip[kIPv4Protocol] != kProtoUDP) return fault(ErrNotUDP, ip[kIPv4Protocol]);
  return kOK;
}

// Decodes the IPv6 header at off and walks its extension headers to UDP.
Fault ipv6(std::span<const uint8_t> frame, size_t off, const Out& d, size_t& udpOffset) {
  if (frame.size() - off < kIPv6Header) return fault(ErrShortBuffer);
  const uint8_t* ip = frame.data() + off;
  if ((ip[0] >> 4) != 6) return fault(ErrNotIP);
  uint8_t next = ip[kIPv6NextHeader];
  core::ByteReader ext(frame.subspan(off + kIPv6Header));
  // Every extension header is at least 8 bytes, so the walk ends with the frame.
  while (next != kProtoUDP) {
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
      // Another protocol still gives its addresses and offset (ExtractTCP).
      setIP(d.source, ip + kIPv6Source, 16);
      setIP(d.destination, ip + kIPv6Destination, 16);
      udpOffset = off + kIPv6Header + ext.Position();
      return fault(ErrNotUDP, next);
    }
  }
  if (!ext.Has(kUDPHeader)) return fault(ErrShortBuffer);
  setIP(d.source, ip + kIPv6Source, 16);
  setIP(d.destination, ip + kIPv6Destination, 16);
  udpOffset = off + kIPv6Header + ext.Position();
  return kOK;
}

// Decodes the link layer and the IP header: the addresses into d, where the
// IP header starts (ipOffset), its version, and where the UDP header, or the
// header of another protocol (with ErrNotUDP), starts.
Fault network(uint32_t linkType, std::span<const uint8_t> frame, const Out& d, size_t& ipOffset, Network& net,
              size_t& udpOffset) {
  Link link;
  if (Fault f = linkLayer(linkType, frame, link)) return f;
  net = link.net;
  if (net == Network::ByVersion) {
    if (frame.size() <= link.offset) return fault(ErrShortBuffer);
    uint8_t version = frame[link.offset] >> 4;
    net = version == 4 ? Network::IPv4 : version == 6 ? Network::IPv6 : Network::Other;
  }
  ipOffset = link.offset;
  return net == Network::IPv4   ? ipv4(frame, link.offset, d, udpOffset)
         : net == Network::IPv6 ? ipv6(frame, link.offset, d, udpOffset)
                                : fault(ErrNotIP);
}

Fault decode(uint32_t linkType, std::span<const uint8_t> frame, const Out& d) {
  size_t ipOffset = 0;
  Network net = Network::Other;
  size_t udpOffset = 0;
  if (Fault f = network(linkType, frame, d, ipOffset, net, udpOffset)) return f;

  // Source Port (2), Destination Port (2), Length (2, header included), Checksum (2).
  const uint8_t* udp = frame.data() + udpOffset;
  d.source.Port = LoadU16BE(udp);
  d.destination.Port = LoadU16BE(udp + 2);
  size_t udpLen = LoadU16BE(udp + 4);
  size_t captured = frame.size() - udpOffset - kUDPHeader;
  size_t payloadLen = captured;
  if (udpLen >= kUDPHeader && udpLen - kUDPHeader <= captured) payloadLen = udpLen - kUDPHeader;
  d.payload = frame.subspan(udpOffset + kUDPHeader, payloadLen);
  return kOK;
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
constexpr uint8_t kProtoTCP = 6;
constexpr size_t kIPv4TotalLength = 2;
constexpr size_t kIPv6PayloadLength = 4;

// Where the IP packet at ipOffset ends by its own length field; the end of
// the frame when the field is zero (an IPv6 jumbogram, TSO) or runs past it.
size_t ipEnd(std::span<const uint8_t> frame, size_t ipOffset, Network net) {
  const uint8_t* ip = frame.data() + ipOffset;
  const size_t end = net == Network::IPv4 ? ipOffset + LoadU16BE(ip + kIPv4TotalLength)
                                          : ipOffset + kIPv6Header + LoadU16BE(ip + kIPv6PayloadLength);
  const bool zero = net == Network::IPv4 ? end == ipOffset : end == ipOffset + kIPv6Header;
  return zero || end > frame.size() ? frame.size() : end;
}

core::Status faultStatus(Fault f) {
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
  return core::Fail(*f.kind);
}

}  // namespace

core::Status ExtractUDP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out) {
  Fault f = decode(linkType, frame, Out{out.SourceAddr, out.DestAddr, out.Data});
  if (!f) [[likely]]
    return {};
  return faultStatus(f);
}

core::Status ExtractTCP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out) {
  size_t ipOffset = 0;
  Network net = Network::Other;
  size_t tcpOffset = 0;
  Fault f = network(linkType, frame, Out{out.SourceAddr, out.DestAddr, out.Data}, ipOffset, net, tcpOffset);
  if (!f) return faultStatus(fault(ErrNotTCP, kProtoUDP));
  if (f.kind != &ErrNotUDP) return faultStatus(f);
  if (f.detail != kProtoTCP) return faultStatus(fault(ErrNotTCP, f.detail));

  const size_t end = ipEnd(frame, ipOffset, net);
  if (end < tcpOffset || end - tcpOffset < kTCPMinHeader) return faultStatus(fault(ErrShortBuffer));
  const uint8_t* tcp = frame.data() + tcpOffset;
  const size_t headerLen = (size_t{tcp[kTCPDataOffset]} >> 4) * 4;
  if (headerLen < kTCPMinHeader) return faultStatus(fault(ErrBadTCPHeader, headerLen));
  if (end - tcpOffset < headerLen) return faultStatus(fault(ErrShortBuffer));
  out.SourceAddr.Port = LoadU16BE(tcp);
  out.DestAddr.Port = LoadU16BE(tcp + 2);
  out.TCP = true;
  out.TCPSequence = LoadU32BE(tcp + kTCPSequence);
  out.TCPFlags = tcp[kTCPFlags];
  out.Data = frame.subspan(tcpOffset + headerLen, end - tcpOffset - headerLen);
  return {};
}

}  // namespace kvor::capture
