// Packets for tests of what consumes them (writers), and every packet a
// source gives back (for reading their files back).
#pragma once

#include <vector>

#include "capture/source.hpp"
#include "core/packet.hpp"
#include "core/time.hpp"
#include "core/udp_addr.hpp"

namespace kvor::testing {

// A core::Packet as a source would deliver it: its own buffer, a time, the
// sender and destination, and the classification from its first bytes.
core::Packet MakePacket(const std::vector<uint8_t>& data, core::TimePoint receivedAt,
                        const core::UDPAddr& source, const core::UDPAddr& dest = {});

// A 16-byte IPv6 address with its port ("2001:db8::7" style text).
core::UDPAddr V6(const char* ip, int port);

// Starts src and reads it to its end; any error but the end fails the test.
std::vector<core::Packet> ReadAllPackets(capture::Source& src);

}  // namespace kvor::testing
