// Speed and memory of the whole analysis path: Session::Analyze over a
// capture file (read, classify, parse, per-SSRC accounting, final snapshot),
// from the page cache.
//
//   analyze_bench [capture.pcap] [rounds]
//
// The capture defaults to $KVOR_BENCH_CAPTURE (bench/run.sh makes one with
// make_capture). Prints the best and the median round in packets/s, and the
// process's peak resident set size: run it once on captures of different
// lengths (rounds 1) to see that memory does not grow with the packet count.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analyze/session.hpp"

using namespace kvor;

int main(int argc, char** argv) {
  const char* env = std::getenv("KVOR_BENCH_CAPTURE");
  const std::string path = argc > 1 ? argv[1] : env ? env : "";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (path.empty() || rounds < 1) {
    std::fprintf(stderr, "usage: analyze_bench CAPTURE [ROUNDS]  (or set KVOR_BENCH_CAPTURE)\n");
    return 2;
  }

  std::vector<double> seconds;
  output::RTPStats last;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    analyze::Session session(analyze::SessionConfig{.Source = path});
    core::Context ctx;
    auto st = session.Analyze(ctx);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!st) {
      std::fprintf(stderr, "analyze_bench: %s\n", st.error().message().c_str());
      return 1;
    }
    last = std::move(*st);
  }
  std::sort(seconds.begin(), seconds.end());
  const double best = seconds.front();
  const double median = seconds[seconds.size() / 2];
  const auto packets = static_cast<double>(last.TotalPackets);

  uint64_t lost = 0;
  for (const auto& s : last.Sessions) lost += static_cast<uint64_t>(s.LostPackets);
  std::printf(
      "analyze: %s, %llu datagrams (%llu RTP, %llu RTCP, %llu other), %zu SSRCs, %llu lost\n", path.c_str(),
      static_cast<unsigned long long>(last.TotalPackets), static_cast<unsigned long long>(last.RTPPackets),
      static_cast<unsigned long long>(last.RTCPPackets), static_cast<unsigned long long>(last.UnknownPkts),
      last.Sessions.size(), static_cast<unsigned long long>(lost));
  for (auto [name, s] : {std::pair{"best", best}, std::pair{"median", median}}) {
    std::printf("analyze %-6s of %d: %6.2f Mpackets/s  %.3f s\n", name, rounds, packets / s / 1e6, s);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("analyze max RSS: %ld KiB\n", ru.ru_maxrss);
  return 0;
}
