// Writes examples/demo.pcap, the capture `make demo` analyses: five seconds of
// a small call as a receiver at 10.0.0.20 would capture it on Ethernet.
//
//   PCMU audio    SSRC 0x1A2B3C4D  PT 0    20 ms packets, 3 packets lost
//   Opus audio    SSRC 0x5E6F7081  PT 111  20 ms packets, RFC 6464 audio level (ID 1)
//   video         SSRC 0x9ABCDEF0  PT 96   30 frames/s, 2 to 8 packets a frame,
//                                          abs-send-time (ID 3) and transport-wide
//                                          sequence numbers (ID 5), about 2 % lost,
//                                          a few packets arriving out of order
//
// Every stream sends an RTCP sender report each second on its port + 1. The
// network delay varies per packet, so each stream shows some jitter.
//
// The output is the same on every run and machine: the random numbers come
// from a fixed-seed mt19937 and are turned into values by plain arithmetic
// (the standard distributions may differ between library versions).
//
//   make_demo [OUT]      (default examples/demo.pcap)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"

namespace {

using kvor::testing::Bytes;
using kvor::testing::EthernetUdp;
using kvor::testing::PcapWriter;
using kvor::testing::RtcpSenderReport;
using kvor::testing::RtpBuilder;
using kvor::testing::UdpEndpoints;

constexpr int64_t kMs = 1'000'000;                     // nanoseconds
constexpr int64_t kStart = 1'709'287'200'000'000'000;  // 2024-03-01 10:00:00 UTC
constexpr int64_t kLength = 5'000 * kMs;

std::mt19937 rng(20240301);

// A whole number in [lo, hi].
int64_t uniform(int64_t lo, int64_t hi) {
  return lo + static_cast<int64_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
}
// True with probability perMille / 1000.
bool chance(uint32_t perMille) { return rng() % 1000 < perMille; }

Bytes noise(size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct Datagram {
  int64_t at;  // capture time, Unix nanoseconds
  Bytes frame;
};

struct Stream {
  uint32_t ssrc;
  uint8_t pt;
  uint32_t clockRate;
  UdpEndpoints rtp;
  uint32_t packets = 0;  // sent, for the sender reports
  uint32_t octets = 0;
};

UdpEndpoints rtcpOf(UdpEndpoints e) {
  ++e.SrcPort;
  ++e.DstPort;
  return e;
}

// One sender report a second, stamped with the stream's RTP clock at that time.
void senderReports(std::vector<Datagram>& out, const Stream& s, int64_t sentAt, int64_t delay) {
  const auto rtpTs = static_cast<uint32_t>(sentAt / kMs * s.clockRate / 1000);
  out.push_back({kStart + sentAt + delay,
                 EthernetUdp(RtcpSenderReport(s.ssrc, rtpTs, s.packets, s.octets), rtcpOf(s.rtp))});
}

void pcmu(std::vector<Datagram>& out) {
  Stream s{0x1A2B3C4D, 0, 8000, {{10, 0, 0, 10}, 40000, {10, 0, 0, 20}, 5004}};
  uint16_t seq = 21000;
  int64_t nextReport = 1000 * kMs;
  for (int64_t t = 0; t < kLength; t += 20 * kMs, ++seq) {
    const auto ts = static_cast<uint32_t>(t / kMs * 8);
    const Bytes pkt =
        RtpBuilder().pt(0).seq(seq).ts(ts).ssrc(s.ssrc).marker(t == 0).payload(noise(160)).Build();
    ++s.packets;
    s.octets += 160;
    if (seq == 21087 || seq == 21088 || seq == 21190) continue;  // lost on the way
    out.push_back({kStart + t + 20 * kMs + uniform(0, 3 * kMs), EthernetUdp(pkt, s.rtp)});
    if (t >= nextReport) {
      senderReports(out, s, t, 20 * kMs);
      nextReport += 1000 * kMs;
    }
  }
}

void opus(std::vector<Datagram>& out) {
  Stream s{0x5E6F7081, 111, 48000, {{10, 0, 0, 11}, 40002, {10, 0, 0, 20}, 5006}};
  uint16_t seq = 3000;
  int64_t nextReport = 1000 * kMs;
  for (int64_t t = 0; t < kLength; t += 20 * kMs, ++seq) {
    const auto ts = static_cast<uint32_t>(1'000'000 + t / kMs * 48);
    const size_t size = static_cast<size_t>(uniform(60, 120));
    const auto level = static_cast<uint8_t>(0x80 | uniform(20, 60));  // voice activity, -20..-60 dBov
    const Bytes pkt =
        RtpBuilder().pt(111).seq(seq).ts(ts).ssrc(s.ssrc).element(1, {level}).payload(noise(size)).Build();
    ++s.packets;
    s.octets += static_cast<uint32_t>(size);
    out.push_back({kStart + t + 15 * kMs + uniform(0, 3 * kMs / 2), EthernetUdp(pkt, s.rtp)});
    if (t >= nextReport) {
      senderReports(out, s, t, 15 * kMs);
      nextReport += 1000 * kMs;
    }
  }
}

// abs-send-time: seconds in 6.18 fixed point, 24 bits.
Bytes absSendTime(int64_t sentAt) {
  const auto v = static_cast<uint32_t>(((kStart + sentAt) % (64 * 1000 * kMs)) * (1 << 18) / (1000 * kMs));
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

void video(std::vector<Datagram>& out) {
  Stream s{0x9ABCDEF0, 96, 90000, {{10, 0, 0, 12}, 40004, {10, 0, 0, 20}, 5008}};
  uint16_t seq = 65000;  // wraps during the call
  uint16_t twcc = 1;
  int64_t nextReport = 1000 * kMs;
  std::vector<Datagram> sent;
  for (int frame = 0; frame < 150; ++frame) {
    const int64_t t = frame * 100 * kMs / 3;
    const auto ts = static_cast<uint32_t>(500'000 + frame * 3000);
    const int count = frame % 60 == 0 ? 8 : static_cast<int>(uniform(2, 3));  // a key frame every 2 s
    const int64_t frameDelay = 25 * kMs + uniform(0, 8 * kMs);  // the path's delay varies per frame
    for (int i = 0; i < count; ++i, ++seq, ++twcc) {
      const int64_t sentAt = t + i * kMs;  // paced 1 ms apart
      const size_t size = static_cast<size_t>(uniform(500, 700));
      const Bytes pkt = RtpBuilder()
                            .pt(96)
                            .seq(seq)
                            .ts(ts)
                            .ssrc(s.ssrc)
                            .marker(i == count - 1)
                            .element(3, absSendTime(sentAt))
                            .element(5, {static_cast<uint8_t>(twcc >> 8), static_cast<uint8_t>(twcc)})
                            .payload(noise(size))
                            .Build();
      ++s.packets;
      s.octets += static_cast<uint32_t>(size);
      if (frame > 0 && chance(20)) continue;  // lost on the way
      sent.push_back({kStart + sentAt + frameDelay + uniform(0, kMs / 2), EthernetUdp(pkt, s.rtp)});
    }
    if (t >= nextReport) {
      senderReports(out, s, t, 25 * kMs);
      nextReport += 1000 * kMs;
    }
  }
  // A few packets overtake the one sent before them.
  for (size_t i = 1; i + 1 < sent.size(); ++i) {
    if (chance(15)) {
      std::swap(sent[i].at, sent[i + 1].at);
      ++i;
    }
  }
  out.insert(out.end(), sent.begin(), sent.end());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "examples/demo.pcap";
  std::vector<Datagram> all;
  pcmu(all);
  opus(all);
  video(all);
  std::stable_sort(all.begin(), all.end(), [](const Datagram& a, const Datagram& b) { return a.at < b.at; });
  PcapWriter w;
  for (const Datagram& d : all) w.Add(d.at, d.frame);
  w.Save(path);
  std::printf("%s: %zu packets, %zu bytes\n", path.c_str(), all.size(), w.Data().size());
  return 0;
}
