// A loopback sender of short streams that start and stop in turn, as calls
// come and go, for the churn benchmark (bench/churn_soak.sh): every PERIOD_MS
// it starts PER_ROUND new streams (SSRCs 0x20000000 on) until TOTAL have
// started, and sends one 172-byte PCMU packet (sequence i, timestamp i * 160)
// of each stream alive; a stream ends after PACKETS packets. A round that
// falls behind is not made up, so the rates are never exceeded. Prints the
// streams and packets sent.
//   udp_churn PORT TOTAL PER_ROUND PACKETS PERIOD_MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "put_be.hpp"

namespace {

constexpr size_t kPacket = 12 + 160;

using kvor::bench::put16;
using kvor::bench::put32;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: udp_churn PORT TOTAL PER_ROUND PACKETS PERIOD_MS\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const long total = std::atol(argv[2]);
  const long perRound = std::max(1L, std::atol(argv[3]));
  const long packets = std::max(1L, std::atol(argv[4]));
  const std::chrono::milliseconds period(std::max(1L, std::atol(argv[5])));

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t pkt[kPacket] = {};
  pkt[0] = 0x80;  // version 2
  pkt[1] = 0;     // PCMU
  std::fill(pkt + 12, pkt + kPacket, 0xFF);

  long first = 0, sent = 0;
  auto due = std::chrono::steady_clock::now();
  for (long round = 0;; ++round) {
    // Stream n starts in round n / perRound and sends its packet i in round n / perRound + i.
    const long started = std::min(total, (round + 1) * perRound);
    while (first < started && round - first / perRound >= packets) ++first;
    if (first >= total) break;
    for (long n = first; n < started; ++n) {
      const auto i = static_cast<uint32_t>(round - n / perRound);
      put16(pkt + 2, i & 0xFFFF);
      put32(pkt + 4, i * 160);
      put32(pkt + 8, 0x20000000u + static_cast<uint32_t>(n));
      if (sendto(fd, pkt, kPacket, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
    }
    due += period;
    const auto now = std::chrono::steady_clock::now();
    if (due < now) due = now;  // behind: go on from here, never in a burst
    std::this_thread::sleep_until(due);
  }
  close(fd);
  std::printf("streams %ld packets %ld\n", total, sent);
  return 0;
}
