// Parsed RTP records. Views (std::span) point into the datagram's buffer,
// which Owner keeps alive; nothing but the CSRC list is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/packet.hpp"
#include "core/time.hpp"
#include "core/udp_addr.hpp"

namespace kvor::rtp {

// The fixed RTP header (RFC 3550 section 5.1).
struct RTPHeader {
  uint8_t Version = 0;
  bool Padding = false;
  bool Extension = false;
  uint8_t CSRCCount = 0;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;
};

// The header extension as carried: profile word, length in 32-bit words and
// the 4 x Length data bytes (a view into the datagram).
struct RTPExtension {
  uint16_t Profile = 0;
  uint16_t Length = 0;
  std::span<const uint8_t> Data;
};

// One RFC 8285 element (one-byte or two-byte form); Data points into the datagram.
struct ExtensionElement {
  uint8_t ID = 0;
  uint8_t Length = 0;
  std::span<const uint8_t> Data;
};

struct RTPPacket {
  // User-provided on purpose: value-initialising a record with only implicit
  // constructors zero-fills all of it first, a measurable cost per packet.
  RTPPacket() noexcept {}

  RTPHeader Header;
  std::optional<RTPExtension> Extension;
  std::vector<ExtensionElement> Extensions;
  std::span<const uint8_t> Payload;  // after header, CSRCs and extension, padding removed
  core::TimePoint ReceivedAt;
  core::UDPAddr SourceAddr;
  // Where the datagram was sent (core::Packet::DestAddr); empty when unknown.
  core::UDPAddr DestAddr;
  core::Tunnel Tunnel;  // core::Packet::Tunnel: the tunnels it came through
  int64_t RawSize = 0;           // whole datagram, padding included
  std::span<const uint8_t> Raw;  // the whole datagram
  core::Buffer Owner;         // keeps Raw and every view alive (may be empty)
};

}  // namespace kvor::rtp
