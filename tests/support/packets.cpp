/*
 * Builds test packets as a capture source would deliver them, turns IPv6 text into addresses, and
 * drains a capture source into a vector. Start and read errors in the drain become gtest failures
 * rather than exceptions, so callers always get back whatever packets were read.
 */
#include "support/packets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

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
  p.Kind = rtp::ClassifyPacket(p.Data);
  return p;
}

core::UDPAddr V6(const char* ip, int port) {
  core::UDPAddr a;
  if (inet_pton(AF_INET6, ip, a.IP.data()) != 1) throw std::invalid_argument(ip);
  a.IPLen = 16;
  a.Port = port;
  return a;
}

std::vector<core::Packet> ReadAllPackets(capture::Source& src) {
  core::Context ctx;
  std::vector<core::Packet> out;
  // A failed start adds a failure and returns an empty vector without reading.
  if (auto st = src.Start(ctx); !st) {
    ADD_FAILURE() << "start: " << st.error().message();
    return out;
  }
  // The cap of a million reads keeps a source that never reports its end from hanging the test;
  // reaching the cap just returns what was read.
  for (int i = 0; i < 1000000; ++i) {
    auto r = src.ReadPacket(ctx);
    if (!r) {
      // ErrEOF is the normal end and stops the loop quietly; any other error adds a failure naming
      // the read's index, and the packets read so far are still returned.
      if (!r.error().is(core::ErrEOF)) ADD_FAILURE() << "read " << i << ": " << r.error().message();
      break;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace kvor::testing
