// Fuzz target: any bytes as one datagram through ClassifyPacket and
// ParseRTPPacket; every view the parser returns is read to the end so the
// sanitizers see any that points outside the datagram.
#include <cstdint>
#include <cstdlib>

#include "core/packet.hpp"
#include "rtp/header.hpp"

using namespace kvor;

namespace {
volatile uint8_t sink;
void touch(std::span<const uint8_t> s) {
  uint8_t acc = 0;
  for (uint8_t b : s) acc = static_cast<uint8_t>(acc + b);
  sink = acc;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The datagram in a buffer of its own, as sources deliver it.
  core::Buffer buf = core::CopyBuffer({data, size});
  std::span<const uint8_t> bytes(buf.get(), size);
  const core::PacketKind kind = rtp::ClassifyPacket(bytes);
  if (kind != core::PacketKind::RTP && kind != core::PacketKind::RTCP && kind != core::PacketKind::Other) abort();
  auto p = rtp::ParseRTPPacket(bytes, core::TimePoint{}, core::UDPAddr::V4(127, 0, 0, 1, 5004), buf);
  if (!p) return 0;
  if (p->Header.CSRC.size() != p->Header.CSRCCount) abort();
  touch(p->Payload);
  touch(p->Raw);
  if (p->Extension) touch(p->Extension->Data);
  for (const auto& e : p->Extensions) touch(e.Data);
  return 0;
}
