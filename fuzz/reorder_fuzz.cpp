// Fuzz target: the reorder buffer. The first bytes set the window, the
// latency limit and whether late packets are dropped; then each packet is
//   SSRC (1 of 4) and action (1) | sequence number (2) | arrival step in ms (1)
// pushed in arrival order, with the due packets released now and then as a
// live relay's timer does, and everything flushed at the end. Every packet
// pushed must come out once or be counted as refused, never twice, and the
// buffer's own counters must add up.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fuzz_input.hpp"
#include "reorder/buffer.hpp"

using namespace kvor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in({data, size});
  const int64_t window = 1 + in.Take<uint8_t>() % 64;
  const auto latency = std::chrono::milliseconds(in.Take<uint8_t>());
  const bool dropLate = in.Take<uint8_t>() & 1;
  reorder::ReorderBuffer rb(window, latency, dropLate);

  std::unordered_set<const rtp::RTPPacket*> held;  // pushed, not yet out
  uint64_t pushed = 0, out = 0;
  auto take = [&](const std::vector<reorder::PacketRef>& released) {
    for (const auto& p : released) {
      if (held.erase(p.get()) != 1) std::abort();  // never pushed, or out twice
      ++out;
    }
  };
  std::vector<reorder::PacketRef> all;  // keeps every packet's address unique
  core::TimePoint now = core::FromUnix(1'700'000'000, 0);
  while (!in.Empty()) {
    const uint8_t head = in.Take<uint8_t>();
    const uint16_t seq = in.Take<uint16_t>();
    now += std::chrono::milliseconds(in.Take<uint8_t>());
    if (head & 0x80) {
      take(rb.ReleaseDue(now));
      continue;
    }
    auto p = std::make_shared<rtp::RTPPacket>();
    p->Header.SSRC = head & 3;
    p->Header.SequenceNumber = seq;
    p->Header.Marker = (head & 4) != 0;
    p->ReceivedAt = now;
    all.push_back(p);
    held.insert(p.get());
    ++pushed;
    const reorder::ReorderMetrics before = rb.Metrics();
    const reorder::PushResult pushedResult = rb.Push(p);
    take(pushedResult.Released);
    const reorder::ReorderMetrics after = rb.Metrics();
    // A refused packet is counted, said so, and never comes out.
    const bool refused = after.LateDrops + after.DuplicateDrops != before.LateDrops + before.DuplicateDrops;
    if (refused != (pushedResult.Outcome != reorder::PushOutcome::Held)) std::abort();
    if (refused && held.erase(p.get()) != 1) std::abort();
  }
  take(rb.FlushAll());
  const reorder::ReorderMetrics m = rb.Metrics();
  if (!held.empty()) std::abort();  // everything accepted has come out
  if (m.PacketsIn != pushed || m.PacketsOut != out) std::abort();
  if (m.PacketsIn != m.PacketsOut + m.LateDrops + m.DuplicateDrops) std::abort();
  return 0;
}
