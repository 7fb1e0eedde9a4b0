// A core::Packet as a source would deliver it: its own buffer, a time, the
// sender and destination, and the classification from its first bytes.
#pragma once

#include <vector>

#include "core/packet.hpp"
#include "core/time.hpp"
#include "core/udp_addr.hpp"

namespace kvor::testing {

core::Packet MakePacket(const std::vector<uint8_t>& data, core::TimePoint receivedAt,
                        const core::UDPAddr& source, const core::UDPAddr& dest = {});

// A 16-byte IPv6 address with its port ("2001:db8::7" style text).
core::UDPAddr V6(const char* ip, int port);

}  // namespace kvor::testing
