// Packet: one datagram as delivered by any source.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/time.hpp"
#include "core/udp_addr.hpp"

namespace kvor::capture {

// The immutable byte buffer that owns a datagram. Parsed records (RTPPacket,
// RTCP records) hold views into it and keep a reference, so a packet held past
// the read loop (the reorder buffer) stays valid. A live datagram gets a
// buffer of its own; file readers share their read buffer among the packets
// read from it and never write into it again while a packet holds it.
using Buffer = std::shared_ptr<const uint8_t[]>;

// Allocates a buffer of exactly n bytes and copies src into it.
Buffer CopyBuffer(std::span<const uint8_t> src);

struct Packet {
  // The datagram's bytes: for RTP and RTCP the whole packet, from its header on.
  // Points into Owner, which keeps the bytes alive.
  std::span<const uint8_t> Data;
  core::TimePoint ReceivedAt;   // receive time; file sources give the capture time
  core::UDPAddr SourceAddr;     // the sender
  std::string_view PacketType;  // "rtp", "rtcp" or "unknown" (static strings)
  Buffer Owner;
};

}  // namespace kvor::capture
