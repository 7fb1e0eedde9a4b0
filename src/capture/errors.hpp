// Errors shared by the capture-file readers and the frame decoder.
//
// Each is one shared value compared by identity (err.is(ErrNotUDP)). Some are
// raised with a message that adds detail (the protocol number, the damaged
// length and its limit) while keeping the identity.
#pragma once

#include "core/error.hpp"

namespace kvor::capture {

// An input that ends before its first byte; named by the reader
// ("x.pcap: empty file").
inline constexpr core::ErrorKind ErrEmptyFile{"empty file"};
// A frame too short for the headers it claims to carry.
inline constexpr core::ErrorKind ErrShortBuffer{"short buffer"};
// A link type the frame decoder does not know.
inline constexpr core::ErrorKind ErrUnsupportedFormat{"unsupported PCAP format"};
// Not a capture file, or its file/section header is unusable. Messages may
// add the reason after "invalid PCAP file: ".
inline constexpr core::ErrorKind ErrInvalidPCAP{"invalid PCAP file"};
// An IPv4 fragment (MF flag or non-zero offset) or an IPv6 fragment header
// that does not carry the whole datagram.
inline constexpr core::ErrorKind ErrFragmented{"fragmented IP packet"};
// A frame that carries neither IPv4 nor IPv6 (ARP, another EtherType, an IP
// header whose version does not match its link-layer protocol).
inline constexpr core::ErrorKind ErrNotIP{"not an IP packet"};
// An IP packet of another protocol; raised as "not UDP packet (protocol %d)".
inline constexpr core::ErrorKind ErrNotUDP{"not UDP packet"};
// An IP packet of another protocol than TCP, where a TCP segment was looked
// for; raised as "not TCP packet (protocol %d)".
inline constexpr core::ErrorKind ErrNotTCP{"not TCP packet"};
// A TCP data offset below 20 bytes; raised with the value.
inline constexpr core::ErrorKind ErrBadTCPHeader{"invalid TCP header"};
// An IPv4 header length below 20 bytes; raised with the value.
inline constexpr core::ErrorKind ErrBadIPHeader{"invalid IP header"};
// A tunnel header (GTP-U, VXLAN, Geneve, GRE, ERSPAN, MPLS, PPPoE) that is cut
// short, of an unknown version, or whose lengths run past its frame, or
// tunnels nested deeper than the decoder follows; raised with the detail.
inline constexpr core::ErrorKind ErrBadTunnel{"damaged tunnel header"};
// A tunnel message that carries no datagram (GTP-U echo, end marker, error
// indication); raised with the message type.
inline constexpr core::ErrorKind ErrTunnelNoDatagram{"tunnel message without a datagram"};
// A record or block whose length field is damaged; the message names the
// field, its value and the limit ("block total length 9 is not a multiple of 4").
inline constexpr core::ErrorKind ErrBadLength{"invalid record length"};
// A PCAPNG packet block that names an interface its section does not
// describe; raised with the number and the count of interfaces.
inline constexpr core::ErrorKind ErrUnknownInterface{"unknown capture interface"};
// A packet timestamp that no time point can hold (beyond the year 2262).
inline constexpr core::ErrorKind ErrBadTimestamp{"timestamp out of range"};

}  // namespace kvor::capture
