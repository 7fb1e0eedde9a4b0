// Writes a synthetic RTP capture for the benchmarks: a classic little-endian
// microsecond PCAP with Ethernet frames, N packets spread round-robin over S
// SSRCs (20 ms per packet and stream), with optional loss and reordering.
//
//   make_capture --packets 2000000 --ssrcs 8 --payload 200 --reorder 0 --loss 0 --seed 1 --out /tmp/x.pcap
//
// --loss P drops each packet with probability P percent (its sequence number
// is used up, so the analysis sees the gap); --reorder P swaps a written packet
// with the one after it with probability P percent. Same flags and seed, same file.
//
// --sip-calls C makes a SIP-heavy capture instead: C calls one after another,
// each an INVITE and a 200 OK with session descriptions, an ACK, the packets'
// share of RTP in both directions (PCMU, 20 ms apart, to the ports the
// descriptions announce), a BYE and its 200 OK; --ssrcs, --loss and
// --reorder do not apply. --no-sip 1 writes the same media without the SIP
// messages (the same streams, for a reference).
#include <algorithm>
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
  uint64_t sipCalls = 0;
  bool noSIP = false;
  std::string out;
};

void usage() {
  std::fprintf(
      stderr,
      "usage: make_capture [--packets N] [--ssrcs S] [--payload BYTES] [--reorder PCT] [--loss PCT]\n"
      "                    [--seed N] [--sip-calls C [--no-sip 1]] --out FILE\n");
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
    } else if (a == "--sip-calls" && n >= 1 && n <= 1000000) {
      o.sipCalls = n;
    } else if (a == "--no-sip" && n <= 1) {
      o.noSIP = n == 1;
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

// One PCAP record (header + Ethernet/IPv4/UDP frame) of a datagram from
// 10.0.0.src:sport to 10.0.0.dst:dport.
std::vector<uint8_t> datagram(uint8_t src, uint16_t sport, uint8_t dst, uint16_t dport, uint16_t id,
                              const std::vector<uint8_t>& payload, uint64_t micros) {
  std::vector<uint8_t> f;
  const size_t udpLen = 8 + payload.size();
  const size_t ipLen = 20 + udpLen;
  const size_t frameLen = 14 + ipLen;
  f.reserve(16 + frameLen);
  put32le(f, static_cast<uint32_t>(micros / 1000000));
  put32le(f, static_cast<uint32_t>(micros % 1000000));
  put32le(f, static_cast<uint32_t>(frameLen));
  put32le(f, static_cast<uint32_t>(frameLen));
  f.insert(f.end(), {0x02, 0, 0, 0, 0, dst, 0x02, 0, 0, 0, 0, src});
  put16be(f, 0x0800);
  f.push_back(0x45);
  f.push_back(0);
  put16be(f, static_cast<uint32_t>(ipLen));
  put16be(f, id);
  put16be(f, 0x4000);
  f.push_back(64);
  f.push_back(17);
  put16be(f, 0);
  f.insert(f.end(), {10, 0, 0, src, 10, 0, 0, dst});
  put16be(f, sport);
  put16be(f, dport);
  put16be(f, static_cast<uint32_t>(udpLen));
  put16be(f, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A SIP message of call `call` between 10.0.0.1 (caller) and 10.0.0.2; a
// non-empty media port adds a PCMU description announcing that port.
std::vector<uint8_t> sipMessage(const std::string& startLine, const std::string& cseq, uint64_t call,
                                bool fromCaller, uint16_t mediaPort) {
  std::string sdp;
  if (mediaPort != 0) {
    const char* host = fromCaller ? "10.0.0.1" : "10.0.0.2";
    sdp = std::string("v=0\r\no=- 1 1 IN IP4 ") + host + "\r\ns=-\r\nc=IN IP4 " + host +
          "\r\nt=0 0\r\nm=audio " + std::to_string(mediaPort) +
          " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  }
  const std::string id = std::to_string(call);
  std::string m = startLine + "\r\n";
  m += "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK" + id + "\r\n";
  m += "From: <sip:alice" + id + "@10.0.0.1>;tag=a" + id + "\r\n";
  m += "To: <sip:bob" + id + "@10.0.0.2>" + (startLine.rfind("INVITE", 0) == 0 ? "" : ";tag=b" + id) + "\r\n";
  m += "Call-ID: call-" + id + "@bench\r\n";
  m += "CSeq: " + cseq + "\r\n";
  m += "Contact: <sip:10.0.0." + std::string(fromCaller ? "1" : "2") + ":5060>\r\n";
  if (!sdp.empty()) m += "Content-Type: application/sdp\r\n";
  m += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  return std::vector<uint8_t>(m.begin(), m.end());
}

// The SIP-heavy capture (--sip-calls): the records appended to buf, the
// datagrams written returned.
uint64_t sipCapture(const Options& o, std::mt19937_64& rng, uint64_t start, std::vector<uint8_t>& buf) {
  const uint64_t perDirection = std::max<uint64_t>(1, o.packets / o.sipCalls / 2);
  uint64_t written = 0;
  uint64_t t = start;
  uint16_t id = 0;
  auto add = [&](std::vector<uint8_t> rec) {
    buf.insert(buf.end(), rec.begin(), rec.end());
    ++written;
  };
  auto addSIP = [&](std::vector<uint8_t> rec) {
    if (!o.noSIP) add(std::move(rec));
  };
  std::vector<uint8_t> rtp(12 + o.payload);
  for (uint64_t c = 0; c < o.sipCalls; ++c) {
    // Each call its own pair of even media ports.
    const auto callerPort = static_cast<uint16_t>(10000 + (c % 20000) * 2);
    const auto calleePort = static_cast<uint16_t>(50000 - (c % 20000) * 2);
    addSIP(datagram(1, 5060, 2, 5060, id++, sipMessage("INVITE sip:bob@10.0.0.2 SIP/2.0", "1 INVITE", c, true, callerPort), t));
    t += 1000;
    addSIP(datagram(2, 5060, 1, 5060, id++, sipMessage("SIP/2.0 200 OK", "1 INVITE", c, false, calleePort), t));
    t += 1000;
    addSIP(datagram(1, 5060, 2, 5060, id++, sipMessage("ACK sip:bob@10.0.0.2 SIP/2.0", "1 ACK", c, true, 0), t));
    const uint32_t ssrc[2] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    uint16_t seq[2] = {static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())};
    uint32_t ts[2] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    for (uint64_t i = 0; i < perDirection; ++i) {
      for (int d = 0; d < 2; ++d) {
        rtp.clear();
        rtp.push_back(0x80);
        rtp.push_back(0);  // PCMU
        put16be(rtp, seq[d]);
        put32be(rtp, ts[d]);
        put32be(rtp, ssrc[d]);
        for (uint32_t k = 0; k < o.payload; ++k) rtp.push_back(static_cast<uint8_t>(0xFF ^ k));
        t += 10000;
        if (d == 0) {
          add(datagram(1, callerPort, 2, calleePort, id++, rtp, t));
        } else {
          add(datagram(2, calleePort, 1, callerPort, id++, rtp, t));
        }
        seq[d] = static_cast<uint16_t>(seq[d] + 1);
        ts[d] += 160;
      }
    }
    addSIP(datagram(1, 5060, 2, 5060, id++, sipMessage("BYE sip:bob@10.0.0.2 SIP/2.0", "2 BYE", c, true, 0), t));
    t += 1000;
    addSIP(datagram(2, 5060, 1, 5060, id++, sipMessage("SIP/2.0 200 OK", "2 BYE", c, false, 0), t));
    t += 1000;
  }
  return written;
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
  if (o.sipCalls != 0) written = sipCapture(o, rng, start, buf);
  for (uint64_t i = 0; o.sipCalls == 0 && i < o.packets; ++i) {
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
