// Loopback load tools for the replay and relay benchmarks (bench/replay_bench.sh,
// bench/relay_bench.sh). One program, five jobs:
//
//   udp_load capture --out F [--seconds 6] [--pps 250] [--seed 1]
//       A classic PCAP of RTP packets with irregular spacing (a mean of 1/pps,
//       each gap between 0.2 and 1.8 times it, and a burst of five every
//       second). Each payload carries the packet's capture offset from the
//       first packet in nanoseconds, so a receiver knows when it was due.
//   udp_load pacing --port P --count N [--speed 1] [--timeout 30] [--dump FILE]
//       Receives N datagrams of such a capture and prints the pacing error of
//       each (arrival minus due time, both relative to the first packet; the
//       arrival is the kernel's receive time): median and p99 of its absolute
//       value, the largest, and the last packet's (the drift).
//   udp_load blast --dest HOST:PORT --rate R --seconds T [--size 200] [--batch 16]
//       Sends R RTP datagrams per second for T seconds (sendmmsg batches of up
//       to 16 on an absolute schedule), each stamped with its send time.
//   udp_load sink --port P --expect N [--timeout 10]
//       Receives until N datagrams came or nothing came for a second; prints
//       the count, the loss against N, and the one-way latency (kernel receive
//       time minus send stamp) median and p99.
//   udp_load ref-relay --listen P --dest HOST:PORT [--batch 64]
//       The reference relay: a loop of recvmmsg and sendmmsg of up to batch
//       datagrams (batch 1: recv and send), until SIGTERM.
//
// Everything is IPv4 loopback; every loop is bounded in count or time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Args = std::map<std::string, std::string>;

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) k = k.substr(2);
    a[k] = argv[i + 1];
  }
  return a;
}

std::string get(const Args& a, const std::string& k, const std::string& def) {
  auto it = a.find(k);
  return it == a.end() ? def : it->second;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "udp_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void putBE(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

uint64_t getBE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// An RTP packet of size bytes (at least 20): sequence seq, the stamp after the header.
std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ts, uint64_t stamp, size_t size) {
  std::vector<uint8_t> b(std::max<size_t>(size, 20), 0);
  b[0] = 0x80;
  b[1] = 96;
  putBE(b, 2, seq, 2);
  putBE(b, 4, ts, 4);
  putBE(b, 8, 0x0BE7C4A1, 4);
  putBE(b, 12, stamp, 8);
  return b;
}

sockaddr_in resolve(const std::string& hostport) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const auto colon = hostport.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : hostport.substr(0, colon);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.substr(colon + 1).c_str())));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "udp_load: bad address %s\n", hostport.c_str());
    std::exit(1);
  }
  return a;
}

int boundSocket(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  const int buf = 8 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in a = resolve("127.0.0.1:" + std::to_string(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  return fd;
}

int connectedSocket(const std::string& dest) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  const int buf = 8 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in a = resolve(dest);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  return fd;
}

// Receives one datagram with its kernel receive time; false after timeoutMs of silence.
bool receive(int fd, std::vector<uint8_t>& buf, size_t& len, int64_t& at, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  alignas(cmsghdr) char control[256];
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) return false;
  len = static_cast<size_t>(n);
  at = nowNs();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      at = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    }
  }
  return true;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// ---- capture ----

void put32le(FILE* f, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

int capture(const Args& a) {
  const std::string out = get(a, "out", "");
  const double seconds = std::atof(get(a, "seconds", "6").c_str());
  const double pps = std::atof(get(a, "pps", "250").c_str());
  std::mt19937_64 rng(std::strtoull(get(a, "seed", "1").c_str(), nullptr, 10));
  std::uniform_real_distribution<double> spread(0.2, 1.8);
  FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) die("open");
  put32le(f, 0xA1B23C4D);  // nanosecond PCAP
  put32le(f, 0x00040002);
  put32le(f, 0);
  put32le(f, 0);
  put32le(f, 65535);
  put32le(f, 1);  // Ethernet
  const int64_t t0 = 1'700'000'000'000'000'000;
  const double mean = 1e9 / pps;
  int64_t offset = 0;
  uint64_t n = 0;
  int64_t nextBurst = 1'000'000'000;
  while (offset <= static_cast<int64_t>(seconds * 1e9)) {
    auto rtp = rtpPacket(static_cast<uint16_t>(n), static_cast<uint32_t>(n * 160), static_cast<uint64_t>(offset), 172);
    // Ethernet, IPv4, UDP around the RTP packet.
    std::vector<uint8_t> frame(14 + 20 + 8 + rtp.size(), 0);
    frame[12] = 0x08;
    frame[14] = 0x45;
    putBE(frame, 16, 20 + 8 + rtp.size(), 2);
    frame[22] = 64;
    frame[23] = 17;
    putBE(frame, 26, 0x0A000001, 4);
    putBE(frame, 30, 0x0A000002, 4);
    putBE(frame, 34, 5000, 2);
    putBE(frame, 36, 5004, 2);
    putBE(frame, 38, 8 + rtp.size(), 2);
    std::memcpy(frame.data() + 42, rtp.data(), rtp.size());
    const int64_t t = t0 + offset;
    put32le(f, static_cast<uint32_t>(t / 1000000000));
    put32le(f, static_cast<uint32_t>(t % 1000000000));
    put32le(f, static_cast<uint32_t>(frame.size()));
    put32le(f, static_cast<uint32_t>(frame.size()));
    std::fwrite(frame.data(), 1, frame.size(), f);
    ++n;
    if (offset >= nextBurst) {
      // Five packets 50 µs apart, as a sender flushing a queue.
      nextBurst += 1'000'000'000;
      for (int i = 0; i < 4 && offset <= static_cast<int64_t>(seconds * 1e9); ++i) {
        offset += 50'000;
        auto b = rtpPacket(static_cast<uint16_t>(n), static_cast<uint32_t>(n * 160), static_cast<uint64_t>(offset), 172);
        std::memcpy(frame.data() + 42, b.data(), b.size());
        const int64_t tb = t0 + offset;
        put32le(f, static_cast<uint32_t>(tb / 1000000000));
        put32le(f, static_cast<uint32_t>(tb % 1000000000));
        put32le(f, static_cast<uint32_t>(frame.size()));
        put32le(f, static_cast<uint32_t>(frame.size()));
        std::fwrite(frame.data(), 1, frame.size(), f);
        ++n;
      }
    }
    offset += static_cast<int64_t>(mean * spread(rng));
  }
  if (std::fclose(f) != 0) die("close");
  std::printf("%llu\n", static_cast<unsigned long long>(n));
  return 0;
}

// ---- pacing ----

int pacing(const Args& a) {
  const int fd = boundSocket(std::atoi(get(a, "port", "0").c_str()));
  const auto count = std::strtoull(get(a, "count", "0").c_str(), nullptr, 10);
  const double speed = std::atof(get(a, "speed", "1").c_str());
  const int timeoutMs = std::atoi(get(a, "timeout", "30").c_str()) * 1000;
  std::vector<uint8_t> buf(65536);
  std::vector<double> errs;
  // --dump FILE: one line per packet: index, due time and error in µs.
  FILE* dump = a.count("dump") ? std::fopen(a.at("dump").c_str(), "w") : nullptr;
  int64_t firstAt = 0, firstOff = 0;
  double last = 0;
  uint64_t got = 0;
  std::printf("ready\n");
  std::fflush(stdout);
  while (got < count) {
    size_t len = 0;
    int64_t at = 0;
    if (!receive(fd, buf, len, at, got == 0 ? timeoutMs : 3000)) break;
    if (len < 20) continue;
    const auto off = static_cast<int64_t>(getBE(buf.data() + 12, 8));
    if (got == 0) {
      firstAt = at;
      firstOff = off;
    }
    const double due = static_cast<double>(off - firstOff) / speed;
    last = static_cast<double>(at - firstAt) - due;
    errs.push_back(std::fabs(last));
    if (dump) std::fprintf(dump, "%llu %.0f %.1f\n", static_cast<unsigned long long>(got), due / 1e3, last / 1e3);
    ++got;
  }
  std::printf("received %llu of %llu; pacing error |actual - due|: median %.1f us, p99 %.1f us, max %.1f us; last packet %+.1f us\n",
              static_cast<unsigned long long>(got), static_cast<unsigned long long>(count), quantile(errs, 0.5) / 1e3,
              quantile(errs, 0.99) / 1e3, quantile(errs, 1.0) / 1e3, last / 1e3);
  if (dump) std::fclose(dump);
  return got == count ? 0 : 1;
}

// ---- blast ----

int blast(const Args& a) {
  const int fd = connectedSocket(get(a, "dest", ""));
  const double rate = std::atof(get(a, "rate", "100000").c_str());
  const double seconds = std::atof(get(a, "seconds", "3").c_str());
  const size_t size = std::strtoul(get(a, "size", "200").c_str(), nullptr, 10);
  const auto total = static_cast<uint64_t>(rate * seconds);
  const auto kBatch = static_cast<size_t>(std::clamp(std::atoi(get(a, "batch", "16").c_str()), 1, 64));
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(size));
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  const int64_t start = nowNs() + 20'000'000;
  uint64_t sent = 0;
  while (sent < total) {
    // The batch is due when its first datagram is.
    const int64_t due = start + static_cast<int64_t>(static_cast<double>(sent) * 1e9 / rate);
    timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, total - sent));
    const int64_t stamp = nowNs();
    for (size_t i = 0; i < n; ++i) {
      bufs[i] = rtpPacket(static_cast<uint16_t>(sent + i), static_cast<uint32_t>(sent + i),
                          static_cast<uint64_t>(stamp), size);
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < n) {
      const int r = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (r < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        die("sendmmsg");
      }
      done += static_cast<size_t>(r);
    }
    sent += n;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(sent));
  return 0;
}

// ---- sink ----

int sink(const Args& a) {
  const int fd = boundSocket(std::atoi(get(a, "port", "0").c_str()));
  const auto expect = std::strtoull(get(a, "expect", "0").c_str(), nullptr, 10);
  const int timeoutMs = std::atoi(get(a, "timeout", "10").c_str()) * 1000;
  std::vector<uint8_t> buf(65536);
  std::vector<double> lat;
  lat.reserve(expect);
  uint64_t got = 0;
  std::printf("ready\n");
  std::fflush(stdout);
  while (got < expect) {
    size_t len = 0;
    int64_t at = 0;
    if (!receive(fd, buf, len, at, got == 0 ? timeoutMs : 1000)) break;
    if (len < 20) continue;
    lat.push_back(static_cast<double>(at - static_cast<int64_t>(getBE(buf.data() + 12, 8))));
    ++got;
  }
  const double loss = expect == 0 ? 0 : 100.0 * static_cast<double>(expect - got) / static_cast<double>(expect);
  std::printf("received %llu of %llu (loss %.3f%%); latency median %.1f us, p99 %.1f us\n",
              static_cast<unsigned long long>(got), static_cast<unsigned long long>(expect), loss,
              quantile(lat, 0.5) / 1e3, quantile(lat, 0.99) / 1e3);
  return 0;
}

// ---- ref-relay ----

volatile sig_atomic_t stopping = 0;

int refRelay(const Args& a) {
  signal(SIGTERM, [](int) { stopping = 1; });
  signal(SIGINT, [](int) { stopping = 1; });
  const int in = boundSocket(std::atoi(get(a, "listen", "0").c_str()));
  const int out = connectedSocket(get(a, "dest", ""));
  const auto batch = static_cast<size_t>(std::max(1, std::atoi(get(a, "batch", "64").c_str())));
  std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(65536));
  std::vector<iovec> iov(batch);
  std::vector<mmsghdr> msgs(batch);
  uint64_t relayed = 0;
  while (!stopping) {
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (batch == 1) {
      const ssize_t n = recv(in, bufs[0].data(), bufs[0].size(), MSG_DONTWAIT);
      if (n < 0) continue;
      (void)send(out, bufs[0].data(), static_cast<size_t>(n), 0);
      ++relayed;
      continue;
    }
    for (size_t i = 0; i < batch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(in, msgs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iov[static_cast<size_t>(i)].iov_len = msgs[static_cast<size_t>(i)].msg_len;
    int done = 0;
    while (done < n) {
      const int r = sendmmsg(out, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += r;
    }
    relayed += static_cast<uint64_t>(n);
  }
  std::fprintf(stderr, "ref-relay: %llu datagrams\n", static_cast<unsigned long long>(relayed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: udp_load capture|pacing|blast|sink|ref-relay [--flag value]...\n");
    return 2;
  }
  const std::string job = argv[1];
  const Args a = parseArgs(argc, argv);
  if (job == "capture") return capture(a);
  if (job == "pacing") return pacing(a);
  if (job == "blast") return blast(a);
  if (job == "sink") return sink(a);
  if (job == "ref-relay") return refRelay(a);
  std::fprintf(stderr, "udp_load: unknown job %s\n", job.c_str());
  return 2;
}
