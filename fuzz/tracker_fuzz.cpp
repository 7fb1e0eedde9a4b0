// Fuzz target: per-stream accounting. The input is a run of datagrams, each
// with its arrival step and addresses:
//   length (1) | microseconds since the previous datagram (2, or a jump back
//   when the flag says so) | flags (1) | datagram (length bytes)
// classified and parsed as every command does, RTP fed to its stream, RTCP
// reports to the stream that sent them. The first byte picks clock rates the
// user would set. Every figure of every stream must be a number, within the
// bounds it has by definition.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "analyze/tracker.hpp"
#include "fuzz_input.hpp"
#include "rtp/header.hpp"
#include "rtp/rtcp.hpp"

using namespace kvor;

namespace {

void check(const char* name, double v, double lo, double hi) {
  if (std::isfinite(v) && v >= lo && v <= hi) return;
  std::fprintf(stderr, "%s = %g, outside %g to %g\n", name, v, lo, hi);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in({data, size});
  analyze::SessionTracker tracker;
  const uint8_t rates = in.Take<uint8_t>();
  if (rates & 1) {
    rtp::ClockRates r{};
    r.Rate[rates >> 1] = 1u + uint32_t{rates} * 39061u;  // 1 Hz to about 10 MHz on one type
    tracker.SetClockRates(r);
  }
  core::TimePoint now = core::FromUnix(1'700'000'000, 0);
  uint64_t rtpPackets = 0;
  while (!in.Empty()) {
    const size_t len = in.Take<uint8_t>();
    const uint16_t step = in.Take<uint16_t>();
    const uint8_t flags = in.Take<uint8_t>();
    const auto bytes = in.Bytes(len);
    // Mostly forward; now and then back in time or a long way on.
    if (flags & 0x80) {
      now -= std::chrono::microseconds(step);
    } else {
      now += std::chrono::microseconds(flags & 0x40 ? int64_t{step} << 16 : int64_t{step});
    }
    const auto from = core::UDPAddr::V4(10, 0, 0, static_cast<uint8_t>(flags & 3), 5000);
    const auto to = core::UDPAddr::V4(10, 0, 1, 1, static_cast<uint16_t>(5004 + (flags >> 2 & 3)));
    switch (rtp::ClassifyPacket(bytes)) {
      case core::PacketKind::RTP: {
        auto p = rtp::ParseRTPPacket(bytes, now, from);
        if (!p) std::abort();  // classified RTP: it parses
        p->DestAddr = to;
        tracker.GetOrCreateSession(p->Header.SSRC, to).ProcessPacket(*p);
        ++rtpPackets;
        break;
      }
      case core::PacketKind::RTCP: {
        auto p = rtp::ParseRTCPPacket(bytes, now, from);
        if (!p) std::abort();  // classified RTCP: it parses
        if (p->SenderReport) {
          if (auto* s = tracker.FindReporter(p->SenderReport->SSRC, from)) s->ProcessRTCP(*p);
        }
        if (p->ReceiverReport) {
          if (auto* s = tracker.FindReporter(p->ReceiverReport->SSRC, from)) s->ProcessRTCP(*p);
        }
        break;
      }
      case core::PacketKind::Other:
        break;
    }
  }
  uint64_t received = 0;
  for (const analyze::SessionState* s : tracker.GetAllSessions()) {
    const output::SSRCStats st = s->GetStats();
    received += st.PacketsReceived;
    check("LossRate", st.LossRate, -1e18, 100);  // duplicates can make loss negative
    check("DuplicateRate", st.DuplicateRate, 0, 1e18);
    check("OutOfOrderRate", st.OutOfOrderRate, 0, 1e18);
    check("Jitter", st.Jitter, 0, 1e18);
    check("JitterMs", st.JitterMs, 0, 1e18);
    check("MaxJitter", st.MaxJitter, st.JitterMs, 1e18);
    check("MaxDeltaMs", st.MaxDeltaMs, 0, 1e18);
    check("PacketsPerSecond", st.PacketsPerSecond, 0, 1e18);
    check("BitrateKbps", st.BitrateKbps, 0, 1e18);
  }
  if (received > rtpPackets) {
    std::fprintf(stderr, "%llu packets received of %llu\n", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(rtpPackets));
    std::abort();
  }
  return 0;
}
