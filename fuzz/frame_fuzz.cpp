// Fuzz target: any bytes as one captured frame, decoded through every link
// layer and tunnel by ExtractUDP and by ExtractTCP (the same walk, ending at
// a TCP segment). The first byte picks the link type; the rest is the frame.
// A decoded payload must lie inside the frame, and the tunnel's text must be
// printable.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "capture/frame.hpp"
#include "core/packet.hpp"

using namespace kvor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr uint32_t kLinkTypes[] = {
      capture::LinkTypeEthernet, capture::LinkTypeRaw,  capture::LinkTypeLinuxSLL, capture::LinkTypeLinuxSLL2,
      capture::LinkTypeNull,     capture::LinkTypeLoop, capture::LinkTypeIPv4,     capture::LinkTypeIPv6,
  };
  if (size == 0) return 0;
  const uint32_t link = kLinkTypes[data[0] % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
  const std::span<const uint8_t> frame(data + 1, size - 1);
  auto check = [&](const core::Packet& pkt) {
    if (pkt.Data.data() < frame.data() || pkt.Data.data() + pkt.Data.size() > frame.data() + frame.size())
      abort();
    if (pkt.Tunnel.Count > core::Tunnel::kMaxLayers) abort();
    for (char c : pkt.Tunnel.String())
      if (c < 0x20 || c > 0x7e) abort();
  };
  core::Packet datagram;
  if (capture::ExtractUDP(link, frame, datagram)) check(datagram);
  core::Packet segment;
  if (capture::ExtractTCP(link, frame, segment)) check(segment);
  return 0;
}
