// A paced loopback RTP sender for the live benchmarks: a steady rate of
// datagrams from one socket, sent in batches with sendmmsg(2) on an absolute
// schedule, so a late batch is caught up and the average rate holds.
//
//   udp_sender --dest 127.0.0.1:5004 --rate 100000 --seconds 5 --payload 172 --batch 32
//
// Each datagram is an RTP packet (version 2, payload type 0, SSRC 0x5EED0001)
// with consecutive sequence numbers and timestamps, then --payload bytes.
// Prints the number of datagrams sent and the rate achieved on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 5004;
  double rate = 100000;  // datagrams per second
  double seconds = 5;
  uint32_t payload = 172;  // bytes after the 12-byte RTP header
  uint32_t batch = 32;     // datagrams per sendmmsg call at most
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "udp_sender: %s\nusage: udp_sender --dest HOST:PORT [--rate N] [--seconds S] [--payload B] "
               "[--batch N]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
    const char* v = argv[++i];
    if (flag == "--dest") {
      const std::string d = v;
      const size_t colon = d.rfind(':');
      if (colon == std::string::npos) usage("--dest needs HOST:PORT");
      o.host = d.substr(0, colon);
      o.port = static_cast<uint16_t>(std::strtoul(d.c_str() + colon + 1, nullptr, 10));
    } else if (flag == "--rate") {
      o.rate = std::strtod(v, nullptr);
    } else if (flag == "--seconds") {
      o.seconds = std::strtod(v, nullptr);
    } else if (flag == "--payload") {
      o.payload = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (flag == "--batch") {
      o.batch = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else {
      usage(("unknown flag " + flag).c_str());
    }
  }
  if (o.rate <= 0 || o.seconds <= 0 || o.batch == 0 || o.payload > 65000) usage("bad value");
  return o;
}

double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleepUntil(double t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t);
  ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

void rtpHeader(uint8_t* p, uint64_t n) {
  const auto seq = static_cast<uint16_t>(n);
  const auto ts = static_cast<uint32_t>(n * 160);
  p[0] = 0x80;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  p[4] = static_cast<uint8_t>(ts >> 24);
  p[5] = static_cast<uint8_t>(ts >> 16);
  p[6] = static_cast<uint8_t>(ts >> 8);
  p[7] = static_cast<uint8_t>(ts);
  p[8] = 0x5E;
  p[9] = 0xED;
  p[10] = 0x00;
  p[11] = 0x01;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(o.port);
  if (inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1) usage("--dest needs an IPv4 address");
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }

  const size_t size = 12 + o.payload;
  std::vector<uint8_t> bufs(size * o.batch, 0xAB);
  std::vector<iovec> iov(o.batch);
  std::vector<mmsghdr> msgs(o.batch);
  for (uint32_t i = 0; i < o.batch; ++i) {
    iov[i] = {bufs.data() + i * size, size};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  const auto total = static_cast<uint64_t>(o.rate * o.seconds);
  const double start = monotonic();
  uint64_t sent = 0;
  while (sent < total) {
    // Datagrams due by now on the schedule, at most one batch at a time.
    const double now = monotonic();
    uint64_t due = static_cast<uint64_t>((now - start) * o.rate) + 1;
    if (due > total) due = total;
    if (due <= sent) {
      sleepUntil(start + static_cast<double>(sent + std::min<uint64_t>(o.batch, total - sent)) / o.rate);
      continue;
    }
    const auto n = static_cast<unsigned>(std::min<uint64_t>(due - sent, o.batch));
    for (unsigned i = 0; i < n; ++i) rtpHeader(bufs.data() + i * size, sent + i);
    const int r = sendmmsg(fd, msgs.data(), n, 0);
    if (r < 0) {
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
      std::perror("sendmmsg");
      return 1;
    }
    sent += static_cast<uint64_t>(r);
  }
  const double took = monotonic() - start;
  close(fd);
  std::printf("sent %llu datagrams of %zu bytes in %.3f s (%.0f/s)\n", static_cast<unsigned long long>(sent),
              size, took, static_cast<double>(sent) / took);
  return 0;
}
