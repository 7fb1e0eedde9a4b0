// Reading speed of the PCAP source: every record of a capture through
// PCAPCapture::ReadPacket alone, then also through rtp::ParseRTPPacket, from
// the page cache.
//
//   pcap_read_bench [capture.pcap] [rounds]
//
// The capture defaults to $KVOR_BENCH_CAPTURE (bench/run.sh makes one with
// make_capture). Prints the best and the median round in MB/s of file bytes
// (1 MB = 10^6 bytes) and packets/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/pcap.hpp"
#include "rtp/header.hpp"

using namespace kvor;

int main(int argc, char** argv) {
  const char* env = std::getenv("KVOR_BENCH_CAPTURE");
  std::string path = argc > 1 ? argv[1] : env ? env : "";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (path.empty() || rounds < 1) {
    std::fprintf(stderr, "usage: pcap_read_bench CAPTURE [ROUNDS]  (or set KVOR_BENCH_CAPTURE)\n");
    return 2;
  }
  std::error_code ec;
  auto bytes = std::filesystem::file_size(path, ec);
  if (ec) {
    std::fprintf(stderr, "pcap_read_bench: %s: %s\n", path.c_str(), ec.message().c_str());
    return 1;
  }

  // Wall time, and the process's CPU time: on a machine shared with other
  // work the wall clock also counts time spent waiting for a core.
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  // Two passes: the reader alone, then the reader with RTP parsing (what an
  // analysis does with every packet).
  for (bool parse : {false, true}) {
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
    uint64_t packets = 0, rtpPackets = 0, payloadBytes = 0, errors = 0;
    for (int r = 0; r < rounds; ++r) {
      packets = rtpPackets = payloadBytes = errors = 0;
      auto t0 = std::chrono::steady_clock::now();
      double c0 = cpuNow();
      auto src = capture::NewPCAPCapture(path);
      if (!src) {
        std::fprintf(stderr, "pcap_read_bench: %s\n", src.error().message().c_str());
        return 1;
      }
      core::Context ctx;
      for (;;) {
        auto p = (*src)->ReadPacket(ctx);
        if (!p) {
          if (p.error().is(core::ErrEOF)) break;
          ++errors;
          continue;
        }
        ++packets;
        payloadBytes += p->Data.size();
        if (!parse) continue;
        auto parsed = rtp::ParseRTPPacket(*p);
        if (parsed) ++rtpPackets;
      }
      (void)(*src)->Close();
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      cpuSeconds.push_back(cpuNow() - c0);
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(cpuSeconds.begin(), cpuSeconds.end());
    const char* what = parse ? "ReadPacket+ParseRTPPacket" : "ReadPacket";
    std::printf("%s: %s, %.1f MB, %llu packets (%llu RTP, %llu UDP payload bytes, %llu errors)\n", what,
                path.c_str(), static_cast<double>(bytes) / 1e6, static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(rtpPackets), static_cast<unsigned long long>(payloadBytes),
                static_cast<unsigned long long>(errors));
    auto report = [&](const char* clock, const std::vector<double>& v) {
      for (auto [name, sec] : {std::pair{"best", v.front()}, std::pair{"median", v[v.size() / 2]}}) {
        std::printf("  %-4s %-6s of %d: %8.1f MB/s  %6.2f Mpackets/s  %.3f s\n", clock, name, rounds,
                    static_cast<double>(bytes) / sec / 1e6, static_cast<double>(packets) / sec / 1e6, sec);
      }
    };
    report("wall", seconds);
    report("cpu", cpuSeconds);
  }
  return 0;
}
