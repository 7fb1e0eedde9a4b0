// A paced RTP sender for the live benchmarks: one stream (or SSRCS streams
// round robin) of 200-byte payloads to 127.0.0.1:PORT at RATE datagrams per
// second for SECONDS, in sendmmsg batches of 64. Prints the count sent and
// its own user CPU time.
//   udp_flood PORT RATE SECONDS [SSRCS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "put_be.hpp"

namespace {

constexpr size_t kBatch = 64;
constexpr size_t kPayload = 200;
constexpr size_t kPacket = 12 + kPayload;

using kvor::bench::put16;
using kvor::bench::put32;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: udp_flood PORT RATE SECONDS [SSRCS]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const double rate = std::atof(argv[2]);
  const double seconds = std::atof(argv[3]);
  const uint32_t ssrcs = argc > 4 ? static_cast<uint32_t>(std::atol(argv[4])) : 1;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  int sndbuf = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    return 1;
  }
  std::vector<uint8_t> bufs(kBatch * kPacket, 0xAB);
  iovec iov[kBatch];
  mmsghdr msgs[kBatch]{};
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = iovec{bufs.data() + i * kPacket, kPacket};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Per stream: sequence number and timestamp (8 kHz clock, 20 ms frames).
  std::vector<uint16_t> seq(ssrcs, 0);
  const auto total = static_cast<uint64_t>(rate * seconds);
  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0, failed = 0, next = 0;
  while (sent + failed < total) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate));
    if (due <= sent + failed) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, due - sent - failed));
    for (size_t i = 0; i < n; ++i, ++next) {
      uint8_t* p = bufs.data() + i * kPacket;
      const auto s = static_cast<uint32_t>(next % ssrcs);
      const uint16_t q = seq[s]++;
      p[0] = 0x80;
      p[1] = 0;  // PCMU
      put16(p + 2, q);
      put32(p + 4, static_cast<uint32_t>(q) * 160u);
      put32(p + 8, 0x10000000u + s);
    }
    int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    if (r < 0) {
      failed += n;  // ECONNREFUSED before the receiver is up, ENOBUFS
      continue;
    }
    sent += static_cast<uint64_t>(r);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%llu sent in %.2f s (%.0f/s), %llu failed, user %ld ms\n",
              static_cast<unsigned long long>(sent), took, static_cast<double>(sent) / took,
              static_cast<unsigned long long>(failed),
              static_cast<long>(ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000));
  ::close(fd);
  return 0;
}
