// Writes a synthetic RTP capture for the benchmarks: a classic little-endian
// microsecond PCAP with Ethernet frames, N packets spread round-robin over S
// SSRCs (20 ms per packet and stream), with optional loss and reordering.
//
//   make_capture --packets 2000000 --ssrcs 8 --payload 200 --reorder 0 --loss 0 --seed 1 --out /tmp/x.pcap
//
// --loss P drops each packet with probability P percent (its sequence number
// is used up, so the analysis sees the gap); --reorder P swaps a written packet
// with the one after it with probability P percent. Same flags and seed, same file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Options {
  uint64_t packets = 2000000;
  uint32_t ssrcs = 8;
  uint32_t payload = 200;
  double reorder = 0;
  double loss = 0;
  uint64_t seed = 1;
  std::string out;
};

void usage() {
  std::fprintf(
      stderr,
      "usage: make_capture [--packets N] [--ssrcs S] [--payload BYTES] [--reorder PCT] [--loss PCT]\n"
      "                    [--seed N] --out FILE\n");
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    char* end = nullptr;
    errno = 0;
    if (a == "--out") {
      o.out = v;
      continue;
    }
    if (a == "--reorder" || a == "--loss") {
      double d = std::strtod(v, &end);
      if (*end || errno || d < 0 || d > 100) return false;
      (a == "--reorder" ? o.reorder : o.loss) = d;
      continue;
    }
    unsigned long long n = std::strtoull(v, &end, 10);
    if (*end || errno) return false;
    if (a == "--packets") {
      o.packets = n;
    } else if (a == "--ssrcs" && n >= 1 && n <= 250) {
      o.ssrcs = static_cast<uint32_t>(n);
    } else if (a == "--payload" && n <= 1400) {
      o.payload = static_cast<uint32_t>(n);
    } else if (a == "--seed") {
      o.seed = n;
    } else {
      return false;
    }
  }
  return !o.out.empty();
}

void put16be(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32be(std::vector<uint8_t>& b, uint32_t v) {
  put16be(b, v >> 16);
  put16be(b, v & 0xFFFF);
}
void put32le(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One PCAP record (header + Ethernet/IPv4/UDP/RTP frame) of stream s.
std::vector<uint8_t> record(const Options& o, uint32_t s, uint16_t seq, uint32_t ts, uint64_t micros) {
  std::vector<uint8_t> f;
  size_t rtpLen = 12 + o.payload;
  size_t udpLen = 8 + rtpLen;
  size_t ipLen = 20 + udpLen;
  size_t frameLen = 14 + ipLen;
  f.reserve(16 + frameLen);
  put32le(f, static_cast<uint32_t>(micros / 1000000));
  put32le(f, static_cast<uint32_t>(micros % 1000000));
  put32le(f, static_cast<uint32_t>(frameLen));
  put32le(f, static_cast<uint32_t>(frameLen));
  // Ethernet: destination, source, IPv4.
  const uint8_t host = static_cast<uint8_t>(s + 1);
  f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, host});
  put16be(f, 0x0800);
  // IPv4, 20 bytes, UDP, 10.0.0.(s+1) -> 10.0.0.100. Checksum left 0: not checked by readers.
  f.push_back(0x45);
  f.push_back(0);
  put16be(f, static_cast<uint32_t>(ipLen));
  put16be(f, seq);
  put16be(f, 0x4000);
  f.push_back(64);
  f.push_back(17);
  put16be(f, 0);
  f.insert(f.end(), {10, 0, 0, host, 10, 0, 0, 100});
  // UDP.
  put16be(f, 5000 + 2 * s);
  put16be(f, 5004);
  put16be(f, static_cast<uint32_t>(udpLen));
  put16be(f, 0);
  // RTP: V=2, PT 96, sequence, timestamp, SSRC.
  f.push_back(0x80);
  f.push_back(96);
  put16be(f, seq);
  put32be(f, ts);
  put32be(f, 0x10000000u + s);
  for (uint32_t i = 0; i < o.payload; ++i) f.push_back(static_cast<uint8_t>(i * 7 + s));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    return 2;
  }
  FILE* out = std::fopen(o.out.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "make_capture: %s: %s\n", o.out.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<uint8_t> buf;
  put32le(buf, 0xA1B2C3D4);
  buf.push_back(2);
  buf.push_back(0);
  buf.push_back(4);
  buf.push_back(0);
  put32le(buf, 0);
  put32le(buf, 0);
  put32le(buf, 262144);
  put32le(buf, 1);

  std::mt19937_64 rng(o.seed);
  std::uniform_real_distribution<double> pct(0, 100);
  const uint64_t start = 1700000000ull * 1000000;
  const uint64_t stepMicros = 20000 / o.ssrcs;  // every stream sends every 20 ms
  std::vector<uint16_t> seq(o.ssrcs);
  std::vector<uint32_t> ts(o.ssrcs);
  for (uint32_t s = 0; s < o.ssrcs; ++s) {
    seq[s] = static_cast<uint16_t>(rng());
    ts[s] = static_cast<uint32_t>(rng());
  }
  std::vector<uint8_t> held;  // a record waiting to be written after its successor
  uint64_t written = 0;
  for (uint64_t i = 0; i < o.packets; ++i) {
    uint32_t s = static_cast<uint32_t>(i % o.ssrcs);
    auto rec = record(o, s, seq[s], ts[s], start + i * stepMicros);
    seq[s] = static_cast<uint16_t>(seq[s] + 1);
    ts[s] += 160;
    if (o.loss > 0 && pct(rng) < o.loss) continue;
    if (held.empty() && o.reorder > 0 && pct(rng) < o.reorder) {
      held = std::move(rec);
      continue;
    }
    buf.insert(buf.end(), rec.begin(), rec.end());
    if (!held.empty()) {
      buf.insert(buf.end(), held.begin(), held.end());
      held.clear();
      ++written;
    }
    ++written;
    if (buf.size() >= (8u << 20)) {
      if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size()) break;
      buf.clear();
    }
  }
  if (!held.empty()) {
    buf.insert(buf.end(), held.begin(), held.end());
    ++written;
  }
  bool ok = std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "make_capture: writing %s failed\n", o.out.c_str());
    return 1;
  }
  std::fprintf(stderr, "make_capture: wrote %llu packets to %s\n", static_cast<unsigned long long>(written),
               o.out.c_str());
  return 0;
}
