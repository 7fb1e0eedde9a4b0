// Packet: one datagram as delivered by any source, and the buffer that owns
// its bytes. Lives below both the packet sources and the RTP/RTCP parsers, so
// each can name it without including the other.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/time.hpp"
#include "core/tunnel.hpp"
#include "core/udp_addr.hpp"

namespace kvor::core {

// The immutable byte buffer that owns a datagram. Parsed records (RTPPacket,
// RTCP records) hold views into it and keep a reference, so a packet held past
// the read loop (the reorder buffer) stays valid. A live datagram gets a
// buffer of its own; file readers share their read buffer among the packets
// read from it and never write into it again while a packet holds it.
using Buffer = std::shared_ptr<const uint8_t[]>;

// Allocates a buffer of exactly n bytes and copies src into it.
Buffer CopyBuffer(std::span<const uint8_t> src);

// What a datagram is, decided once from its first bytes when it is read. The
// text forms ("rtp", "rtcp", "unknown") are for reports only.
enum class PacketKind : uint8_t { RTP, RTCP, Other };

// TCP header flag bits (Packet::TCPFlags).
inline constexpr uint8_t kTCPFlagFIN = 0x01;
inline constexpr uint8_t kTCPFlagSYN = 0x02;
inline constexpr uint8_t kTCPFlagRST = 0x04;

struct Packet {
  // The datagram's bytes: for RTP and RTCP the whole packet, from its header on.
  // Points into Owner, which keeps the bytes alive.
  std::span<const uint8_t> Data;
  TimePoint ReceivedAt;  // receive time on the SteadyNow timeline; file sources give the capture time
  UDPAddr SourceAddr;    // the sender
  // Where the datagram was sent: the capture's destination address and port,
  // or the local address a socket is bound to. Empty (no IP) when unknown.
  UDPAddr DestAddr;
  PacketKind Kind = PacketKind::Other;
  // The tunnels the datagram came through, outermost first; empty for a
  // datagram received as it was sent (every source but a captured frame).
  core::Tunnel Tunnel;
  // More datagrams are already queued behind this one (a live source's
  // batch, or a socket that holds more): the next read returns without a
  // wait. A writer may hold this one back and write them all at once after
  // the first datagram that has this false.
  bool MoreQueued = false;
  // A TCP segment (capture files, for signalling over TCP): Data is its
  // payload, TCPSequence the sequence number of its first byte, TCPFlags
  // the flag bits of its header (kTCPFlagFIN, ...).
  bool TCP = false;
  uint8_t TCPFlags = 0;
  uint32_t TCPSequence = 0;
  Buffer Owner;
};

}  // namespace kvor::core
