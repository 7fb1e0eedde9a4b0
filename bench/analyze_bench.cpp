// Speed and memory of the whole analysis path: the analysis session run by the
// run loop over a capture file (read, classify, parse, per-SSRC accounting, final snapshot),
// from the page cache. Then the analysis alone: every datagram of the capture
// read into memory first, and the session's time over them on one thread
// (RTP parse, per-SSRC accounting; target 15 M packets/s).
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
#include <string>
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
    options.HandleSignals = false;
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
  capture::SourceConfig config;
  config.Source = path;
  auto src = capture::NewSource(config);
  if (!src) {
    std::fprintf(stderr, "analyze_bench: %s\n", src.error().message().c_str());
    return 1;
  }
  core::Context ctx;
  if (auto st = (*src)->Start(ctx); !st) {
    std::fprintf(stderr, "analyze_bench: %s\n", st.error().message().c_str());
    return 1;
  }
  std::vector<core::Packet> read;
  for (;;) {
    auto p = (*src)->ReadPacket(ctx);
    if (p) {
      read.push_back(std::move(*p));
    } else if (p.error().is(core::ErrEOF)) {
      break;
    }
  }
  std::vector<double> only;
  for (int r = 0; r < rounds; ++r) {
    analyze::Session session("pcap");
    (void)session.Started(**src);
    const double c0 = cpuSeconds();
    for (const core::Packet& p : read) (void)session.Consume(p);
    only.push_back(cpuSeconds() - c0);
  }
  (void)(*src)->Close();
  std::sort(only.begin(), only.end());
  std::printf("analysis of parsed packets, cpu best of %d: %6.2f Mpackets/s  %.3f s  (target: at least 15)\n",
              rounds, static_cast<double>(read.size()) / only.front() / 1e6, only.front());
  return 0;
}
