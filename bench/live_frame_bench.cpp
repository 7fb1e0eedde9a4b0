// The cost of many streams on the live path: the memory a tracked stream
// takes, and the time one dashboard refresh holds the reading thread (the
// analysis session's tick: its snapshot and the frame drawn from it, written
// to /dev/null at 120 x 40).
//
//   live_frame_bench [STREAMS...]     (default 100 10000 100000)
//
// For each count a fresh session gets three packets of each stream (the
// stream is validated, as live streams are after their third packet). Then
// ROUNDS times (default 7): one packet of every stream, as the traffic of an
// interval, and a tick. Printed: the best and the median tick, the longest
// single packet (what a share of the streams' overview adds to a packet) and
// the mean packet. Memory per stream is the growth of the heap in use
// (mallinfo2) and of the resident set over the streams' creation, divided by
// the count.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analyze/session.hpp"
#include "analyze/tracker.hpp"
#include "capture/source.hpp"
#include "output/live.hpp"
#include "put_be.hpp"

using namespace kvor;

namespace {

class BenchSource : public capture::Source {
 public:
  std::string Address() const override { return "udp://127.0.0.1:5004"; }
  core::Status Close() override { return {}; }
  core::Result<core::Packet> ReadPacket(core::Context&) override { return core::Fail("not read"); }
  core::Status Start(core::Context&) override { return {}; }
};

size_t heapInUse() { return mallinfo2().uordblks; }

size_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

using kvor::bench::put16;
using kvor::bench::put32;

void run(size_t streams, int rounds, int devnull) {
  analyze::Session session("udp");
  BenchSource src;
  (void)session.Started(src);

  output::LiveConsole live(false, devnull, devnull);
  live.SetWidth(120);
  live.SetHeight(40);
  // As inspect's dashboard takes it (an older build without the dashboard's
  // own snapshot takes the full one).
  auto draw = [&](const output::RTPStats& s) { return live.WriteInterval(s); };
#if __has_include("analyze/overview.hpp")
  session.SetLiveCallback(draw, output::LiveConsole::kMaxRows);
#else
  session.SetIntervalCallback(draw);
#endif

  std::vector<uint8_t> bytes(12 + 160, 0);
  core::Packet pkt;
  pkt.Data = bytes;
  pkt.Kind = core::PacketKind::RTP;
  pkt.SourceAddr = core::UDPAddr::V4(127, 0, 0, 1, 40000);
  pkt.DestAddr = core::UDPAddr::V4(127, 0, 0, 1, 5004);

  using clock = std::chrono::steady_clock;
  const core::TimePoint start = core::Now();
  // One packet of every stream; the longest and the total time of a packet
  // when timed.
  double longest = 0, total = 0;
  auto interval = [&](uint32_t seq, bool timed) {
    for (size_t s = 0; s < streams; ++s) {
      bytes[0] = 0x80;
      bytes[1] = 0;  // PCMU
      put16(&bytes[2], seq);
      put32(&bytes[4], seq * 160);
      put32(&bytes[8], 0x10000000u + static_cast<uint32_t>(s));
      pkt.ReceivedAt = start + std::chrono::milliseconds(20 * seq);
      const auto t0 = timed ? clock::now() : clock::time_point{};
      (void)session.Consume(pkt);
      if (timed) {
        const double us = std::chrono::duration<double, std::micro>(clock::now() - t0).count();
        longest = std::max(longest, us);
        total += us;
      }
    }
  };
  const size_t heap0 = heapInUse(), rss0 = residentBytes();
  for (uint32_t seq = 0; seq < 3; ++seq) interval(seq, false);
  const double heapPer = static_cast<double>(heapInUse() - heap0) / static_cast<double>(streams);
  const double rssPer = static_cast<double>(residentBytes() - rss0) / static_cast<double>(streams);

  std::vector<double> ticks;
  for (int r = 0; r < rounds; ++r) {
    interval(static_cast<uint32_t>(3 + r), true);
    const auto t0 = clock::now();
    if (auto st = session.Tick(); !st) {
      std::fprintf(stderr, "live_frame_bench: %s\n", st.error().message().c_str());
      std::exit(1);
    }
    ticks.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
  }
  std::sort(ticks.begin(), ticks.end());
  std::printf(
      "%7zu streams: tick best %7.3f ms, median %7.3f ms; packet longest %6.1f us, mean %5.2f us; "
      "per stream: heap %4.0f B, resident %4.0f B\n",
      streams, ticks.front(), ticks[ticks.size() / 2], longest,
      total / static_cast<double>(streams) / static_cast<double>(rounds), heapPer, rssPer);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (counts.empty()) counts = {100, 10000, 100000};
  const char* env = std::getenv("ROUNDS");
  const int rounds = std::max(1, env ? std::atoi(env) : 7);
  const int devnull = ::open("/dev/null", O_WRONLY);
  std::printf("sizeof(SessionState) = %zu B\n", sizeof(analyze::SessionState));
  for (size_t n : counts) run(n, rounds, devnull);
  return 0;
}
