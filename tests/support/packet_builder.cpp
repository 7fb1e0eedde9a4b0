/*
 * Builds test packets the way a capture source hands them over, and turns IPv6 text and a port
 * into an address.
 */
#include "support/packet_builder.hpp"

#include <arpa/inet.h>

#include <stdexcept>

#include "rtp/header.hpp"

namespace kvor::testing {

core::Packet MakePacket(const std::vector<uint8_t>& data, core::TimePoint receivedAt,
                        const core::UDPAddr& source, const core::UDPAddr& dest) {
  core::Packet p;
  p.Owner = core::CopyBuffer(data);
  p.Data = std::span<const uint8_t>(p.Owner.get(), data.size());
  p.ReceivedAt = receivedAt;
  p.SourceAddr = source;
  p.DestAddr = dest;
  // Kind is set last, from the same bytes that Data now views.
  p.Kind = rtp::ClassifyPacket(p.Data);
  return p;
}

core::UDPAddr V6(const char* ip, int port) {
  core::UDPAddr a;
  // inet_pton returns 1 only for valid IPv6 text, so anything else, plain IPv4 text included,
  // throws with the text as its message.
  if (inet_pton(AF_INET6, ip, a.IP.data()) != 1) throw std::invalid_argument(ip);
  a.IPLen = 16;
  a.Port = port;
  return a;
}

}  // namespace kvor::testing
