// The reorder buffer alone: packets per second through Push for 8 interleaved
// streams, in order and with 5 % of packets swapped with their neighbour,
// window 64 and 100 ms latency, as `pipe --jitter-buffer 100` uses it.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "reorder/buffer.hpp"

namespace {

using kvor::reorder::PacketRef;

std::vector<PacketRef> makeStream(size_t count, double swapPct) {
  std::vector<PacketRef> pkts;
  pkts.reserve(count);
  const auto t0 = kvor::core::FromUnix(1700000000, 0);
  for (size_t i = 0; i < count; ++i) {
    auto p = std::make_shared<kvor::rtp::RTPPacket>();
    p->Header.SSRC = 0x1000 + static_cast<uint32_t>(i % 8);
    p->Header.SequenceNumber = static_cast<uint16_t>(i / 8);
    p->ReceivedAt = t0 + std::chrono::microseconds(2500 * i);  // 20 ms per stream
    pkts.push_back(std::move(p));
  }
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0, 100);
  for (size_t i = 0; i + 8 < count; ++i) {
    if (u(rng) < swapPct) std::swap(pkts[i], pkts[i + 8]);  // swap with the same stream's next packet
  }
  return pkts;
}

void BM_ReorderPush(benchmark::State& state) {
  const auto pkts = makeStream(1 << 20, static_cast<double>(state.range(0)));
  size_t released = 0;
  for (auto _ : state) {
    auto rb = kvor::reorder::NewReorderBuffer(100, 64, true);
    for (const auto& p : pkts) released += rb->Push(p).Released.size();
    released += rb->FlushAll().size();
  }
  benchmark::DoNotOptimize(released);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pkts.size()));
}
BENCHMARK(BM_ReorderPush)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
