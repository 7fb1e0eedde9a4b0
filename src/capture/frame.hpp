// Link-layer, IP, tunnel and UDP (or TCP) decoding of one captured frame.
//
// ExtractUDP finds the innermost UDP datagram inside a frame of a given link
// type (ExtractTCP the innermost TCP segment, by the same walk):
//
//   link layer (Ethernet [+ VLAN tags], Linux cooked v1/v2, BSD null/loop, raw IP)
//     [-> MPLS label stack | PPPoE session]
//     -> IPv4 (options skipped) or IPv6 (hop-by-hop, routing, destination options skipped)
//       [-> a tunnel, and the layers above again inside it]
//       -> UDP header (8 bytes) -> payload
//
// Tunnels followed: GTP-U (UDP port 2152), VXLAN (4789) and Geneve (6081) by
// their destination port; GRE (IP protocol 47, with checksum, key and
// sequence number), ERSPAN types I, II and III inside GRE; IP in IP
// (protocols 4 and 41); MPLS and PPPoE sessions below IP. Layers nest up to
// eight tunnels deep. The packet's addresses and ports are the innermost
// datagram's; its Tunnel names the layers it came through.
//
// The payload ends where the UDP length field says when that field is at least
// 8 and fits in the captured bytes (so Ethernet padding and trailers are left
// out); otherwise it runs to the end of the captured frame (a frame cut short
// by the snapshot length gives a shortened payload). A tunnel whose header
// carries a length (GTP-U, PPPoE) ends its inner packet there.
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
// (ports, no zones) and Tunnel; nothing else is set. Errors:
// ErrUnsupportedFormat (link type), ErrShortBuffer, ErrNotIP, ErrBadIPHeader,
// ErrFragmented, ErrNotUDP ("not UDP packet (protocol %d)"), ErrBadTunnel (a
// damaged tunnel header, with the field and its limit), ErrTunnelNoDatagram
// (a GTP-U message other than a user datagram).
core::Status ExtractUDP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out);

// Decodes frame as a TCP segment, for signalling that runs over TCP: the
// same walk as ExtractUDP (tunnels included) down to the innermost IP, then
// the TCP header (20 bytes and its options). Sets Data (the segment's
// payload, a view into the frame, ending where the IP length field says),
// SourceAddr and DestAddr with the ports, Tunnel, TCP, TCPSequence and
// TCPFlags; nothing else. Errors as ExtractUDP,
// with ErrNotTCP ("not TCP packet (protocol %d)") in place of ErrNotUDP,
// and ErrBadTCPHeader.
core::Status ExtractTCP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out);

// ExtractUDP and ExtractTCP in one walk, for a reader that takes both (RTP
// and signalling over TCP): the innermost UDP datagram as ExtractUDP sets it,
// with TCP cleared, or else the innermost TCP segment with a payload as
// ExtractTCP sets it. Errors as ExtractUDP (ErrNotUDP for an IP protocol that
// is neither, and for a segment without payload) and ErrBadTCPHeader.
core::Status ExtractUDPOrTCP(uint32_t linkType, std::span<const uint8_t> frame, core::Packet& out);

}  // namespace kvor::capture
