// Link-layer, IP and UDP decoding of one captured frame.
//
// ExtractUDP finds the UDP datagram inside a frame of a given link type:
//
//   link layer (Ethernet [+ VLAN tags], Linux cooked v1/v2, BSD null/loop, raw IP)
//     -> IPv4 (options skipped) or IPv6 (hop-by-hop, routing, destination options skipped)
//       -> UDP header (8 bytes) -> payload
//
// The payload ends where the UDP length field says when that field is at least
// 8 and fits in the captured bytes (so Ethernet padding and trailers are left
// out); otherwise it runs to the end of the captured frame (a frame cut short
// by the snapshot length gives a shortened payload).
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/packet.hpp"
#include "core/udp_addr.hpp"

namespace kvor::capture {

// Link types (the LINKTYPE_ values stored in capture files).
inline constexpr uint32_t LinkTypeNull = 0;  // BSD loopback: 4-byte family, host byte order
inline constexpr uint32_t LinkTypeEthernet = 1;
inline constexpr uint32_t LinkTypeRawAlt12 = 12;  // raw IP under its older BSD numbers
inline constexpr uint32_t LinkTypeRawAlt14 = 14;
inline constexpr uint32_t LinkTypeRaw = 101;        // raw IP, version from the first nibble
inline constexpr uint32_t LinkTypeLoop = 108;       // OpenBSD loopback: 4-byte family, network order
inline constexpr uint32_t LinkTypeLinuxSLL = 113;   // Linux cooked capture v1
inline constexpr uint32_t LinkTypeIPv4 = 228;       // raw IPv4 only
inline constexpr uint32_t LinkTypeIPv6 = 229;       // raw IPv6 only
inline constexpr uint32_t LinkTypeLinuxSLL2 = 276;  // Linux cooked capture v2

// Decodes frame as a frame of linkType into a packet record, in place: its
// Data (the UDP payload, a view into the frame), SourceAddr and DestAddr
// (ports, no zones); nothing else is set. Errors: ErrUnsupportedFormat (link
// type), ErrShortBuffer, ErrNotIP, ErrBadIPHeader, ErrFragmented, ErrNotUDP
// ("not UDP packet (protocol %d)").
core::Status ExtractUDP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out);

// Decodes frame as a TCP segment, for signalling that runs over TCP: the
// same layers as ExtractUDP down to IP, then the TCP header (20 bytes and
// its options). Sets Data (the segment's payload, a view into the frame,
// ending where the IP length field says), SourceAddr and DestAddr with the
// ports, TCP, TCPSequence and TCPFlags; nothing else. Errors as ExtractUDP,
// with ErrNotTCP ("not TCP packet (protocol %d)") in place of ErrNotUDP,
// and ErrBadTCPHeader.
core::Status ExtractTCP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out);

}  // namespace kvor::capture
