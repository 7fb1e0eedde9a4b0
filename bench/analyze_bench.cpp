// Speed and memory of the whole analysis path: the analysis session run by the
// run loop over a capture file (read, classify, parse, per-SSRC accounting, final snapshot),
// from the page cache. Then the analysis alone: the capture read in batches
// of 4096 datagrams, and only the session's time over each batch counted, on
// one thread (RTP parse, per-SSRC accounting; target 15 M packets/s). The
// datagrams are as fresh in the cache as the run loop hands them over.
//
//   analyze_bench [capture.pcap] [rounds]
//
// The capture defaults to $KVOR_BENCH_CAPTURE (bench/run.sh makes one with
// make_capture). Prints the best and the median round in packets/s, by wall
// clock and by the process's CPU time (the fairer figure on a busy machine),
// and the process's peak resident set size: run it once on captures of different
// lengths (rounds 1) to see that memory does not grow with the packet count.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analyze/session.hpp"
#include "capture/source.hpp"
#include "pipeline/run.hpp"

using namespace kvor;

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The capture read in batches of datagrams (untimed), each batch then
// analysed (timed, on this thread's clock: the file's read-ahead thread does
// not count) while its datagrams are as fresh in the cache as the run loop
// hands them over. The datagrams analysed and the seconds it took.
std::optional<std::pair<double, double>> analysisOnly(const std::string& path) {
  capture::SourceConfig config;
  config.Source = path;
  auto src = capture::NewSource(config);
  core::Context ctx;
  if (!src) {
    std::fprintf(stderr, "analyze_bench: %s\n", src.error().message().c_str());
    return std::nullopt;
  }
  if (auto st = (*src)->Start(ctx); !st) {
    std::fprintf(stderr, "analyze_bench: %s\n", st.error().message().c_str());
    return std::nullopt;
  }
  constexpr size_t kBatch = 4096;
  std::vector<core::Packet> batch(kBatch);
  analyze::Session session("pcap");
  (void)session.Started(**src);
  double seconds = 0;
  double analysed = 0;
  for (bool more = true; more;) {
    size_t n = 0;
    while (n < kBatch) {
      auto st = (*src)->ReadInto(ctx, batch[n]);
      if (st) {
        ++n;
      } else if (st.error().is(core::ErrEOF)) {
        more = false;
        break;
      }
    }
    const double c0 = threadCpuSeconds();
    for (size_t i = 0; i < n; ++i) (void)session.Consume(batch[i]);
    seconds += threadCpuSeconds() - c0;
    analysed += static_cast<double>(n);
  }
  (void)(*src)->Close();
  return std::pair{analysed, seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("KVOR_BENCH_CAPTURE");
  const std::string path = argc > 1 ? argv[1] : env ? env : "";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (path.empty() || rounds < 1) {
    std::fprintf(stderr, "usage: analyze_bench CAPTURE [ROUNDS]  (or set KVOR_BENCH_CAPTURE)\n");
    return 2;
  }

  std::vector<double> wall, cpu;
  output::RTPStats last;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds();
    analyze::Session session("pcap");
    pipeline::Options options;
    options.Source.Source = path;
    core::Context ctx;
    auto ran = pipeline::Run(ctx, options, session);
    auto st = session.Stats();
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(cpuSeconds() - c0);
    if (!ran || !st) {
      std::fprintf(stderr, "analyze_bench: %s\n", ran ? "no statistics" : ran.error().message().c_str());
      return 1;
    }
    last = std::move(*st);
  }
  const auto packets = static_cast<double>(last.TotalPackets);

  uint64_t lost = 0;
  for (const auto& s : last.Sessions) lost += static_cast<uint64_t>(s.LostPackets);
  std::printf(
      "analyze: %s, %llu datagrams (%llu RTP, %llu RTCP, %llu other), %zu SSRCs, %llu lost\n", path.c_str(),
      static_cast<unsigned long long>(last.TotalPackets), static_cast<unsigned long long>(last.RTPPackets),
      static_cast<unsigned long long>(last.RTCPPackets), static_cast<unsigned long long>(last.UnknownPkts),
      last.Sessions.size(), static_cast<unsigned long long>(lost));
  for (auto [clock, times] : {std::pair{"wall", &wall}, std::pair{"cpu", &cpu}}) {
    std::sort(times->begin(), times->end());
    for (auto [name, s] :
         {std::pair{"best", times->front()}, std::pair{"median", (*times)[times->size() / 2]}}) {
      std::printf("analyze %-4s %-6s of %d: %6.2f Mpackets/s  %.3f s\n", clock, name, rounds,
                  packets / s / 1e6, s);
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("analyze max RSS: %ld KiB\n", ru.ru_maxrss);

  // The analysis of datagrams already read: no file reading in the timing.
  double bestRate = 0, bestTime = 0;
  for (int r = 0; r < rounds; ++r) {
    auto timed = analysisOnly(path);
    if (!timed) return 1;
    if (timed->first / timed->second > bestRate) {
      bestRate = timed->first / timed->second;
      bestTime = timed->second;
    }
  }
  std::printf("analysis of parsed packets, one thread, best of %d: %6.2f Mpackets/s of CPU  %.3f s  (target: at least 15)\n",
              rounds, bestRate / 1e6, bestTime);
  return 0;
}
