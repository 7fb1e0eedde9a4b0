// Writing speed of the three recording writers in gathered mode (as `record`
// copies a capture file), against plain write(2)s of the same datagram bytes
// in 256 KiB pieces: MB/s of datagram bytes handed in (1 MB = 10^6 bytes),
// packets/s, and file_MB/s of what reached the file (each format adds its own
// framing). Each iteration is one whole recording of 20000 RTP datagrams of
// 200 bytes from 8 streams: create, write every packet, close. Files go to
// $TMPDIR (or /tmp) and are removed at the end. Rates count the thread's CPU
// time (the fairer figure on a shared machine); the Time column is wall time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_store.hpp"
#include "core/fd.hpp"
#include "core/file_writer.hpp"
#include "core/format.hpp"
#include "export/jsonl_writer.hpp"
#include "export/pcapng_writer.hpp"
#include "export/rtpdump_writer.hpp"

namespace {

using namespace kvor;

constexpr size_t kPackets = 20000;
constexpr size_t kPacketSize = 200;

// 20 ms apart per stream, from a capture's past (the rtpdump writer takes
// its start from the first packet).
std::vector<core::Packet> makePackets() {
  std::vector<core::Packet> out;
  out.reserve(kPackets);
  const auto t0 = core::FromUnix(1700000000, 0);
  for (size_t i = 0; i < kPackets; ++i) {
    std::vector<uint8_t> b(kPacketSize, 0xAB);
    b[0] = 0x80;
    b[1] = 96;
    core::StoreU16BE(&b[2], static_cast<uint16_t>(i / 8));
    core::StoreU32BE(&b[4], static_cast<uint32_t>(i / 8 * 160));
    core::StoreU32BE(&b[8], 0x1000 + static_cast<uint32_t>(i % 8));
    core::Packet p;
    p.Owner = core::CopyBuffer(b);
    p.Data = std::span<const uint8_t>(p.Owner.get(), b.size());
    p.ReceivedAt = t0 + std::chrono::microseconds(2500 * i);
    p.SourceAddr = core::UDPAddr::V4(192, 0, 2, 7, static_cast<int>(40000 + i % 8));
    p.DestAddr = core::UDPAddr::V4(198, 51, 100, 1, 5004);
    p.Kind = core::PacketKind::RTP;
    out.push_back(std::move(p));
  }
  return out;
}

const std::vector<core::Packet>& packets() {
  static const std::vector<core::Packet> p = makePackets();
  return p;
}

std::string benchPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/kvor-writers-bench." + name;
}

void report(benchmark::State& state, const std::string& path) {
  const auto n = static_cast<double>(state.iterations());
  // Decimal units by hand: the library's bytes_per_second prints binary ones.
  state.counters["MB/s"] = benchmark::Counter(n * kPackets * kPacketSize / 1e6, benchmark::Counter::kIsRate);
  state.counters["packets/s"] = benchmark::Counter(n * kPackets, benchmark::Counter::kIsRate);
  std::error_code ec;
  const auto fileBytes = static_cast<double>(std::filesystem::file_size(path, ec));
  state.counters["file_MB/s"] = benchmark::Counter(n * fileBytes / 1e6, benchmark::Counter::kIsRate);
  std::filesystem::remove(path, ec);
}

// One recording per iteration through a writer made by create.
template <typename Create>
void runWriter(benchmark::State& state, const char* name, Create create) {
  const auto& pkts = packets();
  const std::string path = benchPath(name);
  for (auto _ : state) {
    auto w = create(path);
    if (!w) {
      state.SkipWithError(w.error().what());
      return;
    }
    for (const core::Packet& p : pkts) {
      if (auto st = (*w)->WritePacket(p); !st) {
        state.SkipWithError(st.error().what());
        return;
      }
    }
    if (auto st = (*w)->Close(); !st) {
      state.SkipWithError(st.error().what());
      return;
    }
  }
  report(state, path);
}

void BM_PCAPNGWriter(benchmark::State& state) {
  runWriter(state, "pcapng",
            [](const std::string& p) { return exporter::NewPCAPNGWriter(p, 0, core::WriteMode::Gathered); });
}

void BM_RTPDumpWriter(benchmark::State& state) {
  runWriter(state, "rtpdump", [](const std::string& p) {
    return exporter::NewRTPDumpWriter(p, core::UDPAddr{}, core::WriteMode::Gathered);
  });
}

void BM_JSONL(benchmark::State& state) {
  runWriter(state, "jsonl",
            [](const std::string& p) { return exporter::NewJSONL(p, core::WriteMode::Gathered); });
}

// The floor: the same datagram bytes, back to back, in 256 KiB write(2)s.
void BM_PlainWrite(benchmark::State& state) {
  const auto& pkts = packets();
  std::vector<uint8_t> all;
  all.reserve(kPackets * kPacketSize);
  for (const core::Packet& p : pkts) all.insert(all.end(), p.Data.begin(), p.Data.end());
  const std::string path = benchPath("plain");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    for (size_t off = 0; off < all.size(); off += core::FileWriter::kGatherBytes) {
      const size_t n = std::min(core::FileWriter::kGatherBytes, all.size() - off);
      if (!core::WriteAll(fd, all.data() + off, n)) {
        state.SkipWithError("write failed");
        ::close(fd);
        return;
      }
    }
    ::close(fd);
  }
  report(state, path);
}

BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PCAPNGWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RTPDumpWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONL)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
