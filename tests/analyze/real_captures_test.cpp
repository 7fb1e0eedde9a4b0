// The public captures in which real traffic once gave wrong figures: a 48 kHz
// Opus stream, a fax call whose audio shares its SSRC with comfort noise and
// telephone events, one SSRC used by two flows, and a PCAPNG whose two
// interfaces count time in different units. Every figure is checked against
// what tshark decodes from the same file: its packet count per flow, its
// largest arrival gap where it shows one, and the RFC 3550 jitter computed
// here, independently, from the packets' timestamps and capture times.
//
// The tests skip when the shared captures or tshark are absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "analyze/fixtures.hpp"
#include "output/json.hpp"
#include "rtp/clock.hpp"
#include "rtp/events.hpp"
#include "support/testing.hpp"

namespace kvor::analyze::test {
namespace {

// One RTP packet as tshark decodes it.
struct WirePacket {
  int64_t AtNs = 0;  // capture time, ns since the epoch
  std::string Dest;  // "address:port" as our reports print it
  uint32_t SSRC = 0;
  uint8_t PT = 0;
  uint16_t Seq = 0;
  uint32_t Timestamp = 0;
};

bool HaveTshark() { return testing::RunCommand({"sh", "-c", "tshark -v >/dev/null 2>&1"}) == 0; }

std::string Capture(const std::string& name) {
  const std::string root = testing::TestdataDir();
  return root.empty() ? std::string{} : root + "/" + name;
}

#define REQUIRE_CAPTURE_AND_TSHARK(path, name)                   \
  const std::string path = Capture(name);                        \
  if (path.empty()) GTEST_SKIP() << "shared captures not found"; \
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed: nothing to compare with"

// "1228468967.601812000" as nanoseconds, exactly.
int64_t ParseEpoch(const std::string& s) {
  const size_t dot = s.find('.');
  int64_t ns = std::stoll(s.substr(0, dot)) * 1'000'000'000;
  if (dot != std::string::npos) {
    std::string frac = s.substr(dot + 1);
    frac.resize(9, '0');
    ns += std::stoll(frac);
  }
  return ns;
}

// Every RTP packet tshark finds in the capture, in capture order: with its
// RTP heuristics on, or where they miss packets (telephone events), with the
// flows' ports decoded as RTP (decodeAs: "-d udp.port==N,rtp ...").
std::vector<WirePacket> TsharkPackets(const std::string& path, const std::string& decodeAs = "") {
  std::string out;
  const int rc = testing::RunCommand(
      {"sh", "-c",
       "tshark -r '" + path + "' -o rtp.heuristic_rtp:TRUE " + decodeAs +
           " -Y 'rtp && !rtcp' -T fields -E separator=/t -e frame.time_epoch "
           "-e ip.dst -e ipv6.dst -e udp.dstport -e rtp.ssrc -e rtp.p_type -e rtp.seq -e rtp.timestamp "
           "2>/dev/null"},
      "", &out);
  EXPECT_EQ(rc, 0) << out;
  std::vector<WirePacket> pkts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string x;
    while (std::getline(fields, x, '\t')) f.push_back(x);
    if (f.size() < 8 || f[4].empty()) continue;
    WirePacket p;
    p.AtNs = ParseEpoch(f[0]);
    p.Dest = f[1].empty() ? "[" + f[2] + "]:" + f[3] : f[1] + ":" + f[3];
    p.SSRC = static_cast<uint32_t>(std::stoul(f[4], nullptr, 16));
    p.PT = static_cast<uint8_t>(std::stoul(f[5]));
    p.Seq = static_cast<uint16_t>(std::stoul(f[6]));
    p.Timestamp = static_cast<uint32_t>(std::stoul(f[7]));
    pkts.push_back(p);
  }
  return pkts;
}

// The packets of one stream: an SSRC towards one destination.
std::vector<WirePacket> Flow(const std::vector<WirePacket>& all, uint32_t ssrc, const std::string& dest) {
  std::vector<WirePacket> v;
  for (const auto& p : all)
    if (p.SSRC == ssrc && p.Dest == dest) v.push_back(p);
  return v;
}

struct Jitter {
  double FinalMs = 0;
  double MaxMs = 0;
  double MeanMs = 0;  // of the estimate over its updates
};

// RFC 3550 appendix A.8 over the packets of one payload type, at rate: the
// arrival spacing in timestamp units minus the timestamp spacing (signed 32
// bits), J += (|D| - J) / 16. A spacing more than 10 s out of line is a new
// timeline of the sender, not jitter.
Jitter ReferenceJitter(const std::vector<WirePacket>& flow, uint8_t pt, uint32_t rate) {
  Jitter j;
  double est = 0, peak = 0, sum = 0;
  int updates = 0;
  const WirePacket* prev = nullptr;
  for (const auto& p : flow) {
    if (p.PT != pt) continue;
    if (prev) {
      const double sec = static_cast<double>(p.AtNs - prev->AtNs) / 1e9;
      const double d = sec * rate - static_cast<int32_t>(p.Timestamp - prev->Timestamp);
      if (std::fabs(d) <= 10.0 * rate) {
        est += (std::fabs(d) - est) / 16;
        peak = std::max(peak, est);
        sum += est;
        ++updates;
      }
    }
    prev = &p;
  }
  j.FinalMs = est * 1000 / rate;
  j.MaxMs = peak * 1000 / rate;
  j.MeanMs = updates == 0 ? 0 : sum / updates * 1000 / rate;
  return j;
}

// The largest gap between consecutive media packets of the flow: comfort
// noise and the types in `aside` (telephone events) left out.
double MaxDeltaMs(const std::vector<WirePacket>& flow, const std::set<uint8_t>& aside) {
  int64_t gap = 0;
  const WirePacket* prev = nullptr;
  for (const auto& p : flow) {
    if (p.PT == 13 || aside.contains(p.PT)) continue;
    if (prev) gap = std::max(gap, p.AtNs - prev->AtNs);
    prev = &p;
  }
  return static_cast<double>(gap) / 1e6;
}

// Our row of the stream (ssrc, dest), or nullptr.
const output::SSRCStats* Row(const output::RTPStats& st, uint32_t ssrc, const std::string& dest) {
  for (const auto& r : st.Sessions)
    if (r.SSRC == ssrc && r.Destination.String() == dest) return &r;
  return nullptr;
}

// The row agrees with the flow tshark decoded: packets (all of a stream
// without loss), sender, span and largest gap between media packets (events
// of the types in `events` left out), and the jitter of its main payload
// type at the clock we report.
void ExpectFlow(const output::RTPStats& st, const std::vector<WirePacket>& all, uint32_t ssrc,
                const std::string& dest, uint8_t mainPT, uint32_t clock,
                const std::set<uint8_t>& events = {}) {
  SCOPED_TRACE(::testing::Message() << std::hex << "SSRC 0x" << ssrc << std::dec << " to " << dest);
  const auto flow = Flow(all, ssrc, dest);
  ASSERT_FALSE(flow.empty());
  const auto* r = Row(st, ssrc, dest);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ClockRateHz, clock);
  if (r->LostPackets == 0 && r->DuplicatePackets == 0) { EXPECT_EQ(r->PacketsReceived, flow.size()); }
  EXPECT_EQ(core::UnixNanos(r->FirstSeen), flow.front().AtNs);
  EXPECT_EQ(core::UnixNanos(r->LastSeen), flow.back().AtNs);
  EXPECT_DOUBLE_EQ(r->MaxDeltaMs, MaxDeltaMs(flow, events));
  const Jitter want = ReferenceJitter(flow, mainPT, clock);
  EXPECT_NEAR(r->JitterMs, want.FinalMs, 1e-9 * std::max(1.0, want.FinalMs));
  EXPECT_NEAR(r->MaxJitter, want.MaxMs, 1e-9 * std::max(1.0, want.MaxMs));
}

// A clean 48 kHz Opus stream (dynamic type 107): its clock is measured, and
// its jitter is hundredths of a millisecond, not the 9 ms a 90 kHz clock made
// of it. tshark shows the largest gap, 20.960 ms.
TEST(RealCaptures, OpusAt48kHz) {
  REQUIRE_CAPTURE_AND_TSHARK(path, "asterisk-testsuite/16_bit_48khz_60_fec_rtp.pcapng");
  const auto wire = TsharkPackets(path);
  ASSERT_EQ(wire.size(), 3000u);
  const auto st = AnalyzeFile(path);
  ASSERT_EQ(st.Sessions.size(), 1u);
  ExpectFlow(st, wire, 0x3760BFAA, "10.24.17.123:16596", 107, 48000);
  const auto& r = st.Sessions[0];
  EXPECT_LT(r.JitterMs, 0.1);
  EXPECT_LT(st.Summary.AvgJitterMs, 5);  // passes --jitter-threshold 5
  EXPECT_NEAR(r.MaxDeltaMs, 20.960, 0.001);
  EXPECT_EQ(r.LostPackets, 0);
  EXPECT_NEAR(st.DurationSec, 59.983022, 1e-6);  // the capture's own span
}

// A fax call: the PCMA audio shares its SSRC with comfort noise (163
// packets in a row, every 150 ms) and three telephone events, and the
// sender starts a new timestamp timeline near the end. The jitter follows
// the audio: about half a millisecond, where all packets together gave
// 544 ms.
TEST(RealCaptures, FaxCallJitterFollowsTheAudio) {
  REQUIRE_CAPTURE_AND_TSHARK(path, "ndpi/FAX-Call-t38-CA-TDM-SIP-FB-1.pcap");
  // The audio on the RTP ports as RTP: tshark would take the end of one
  // direction for T.38 after the call's re-offer, though it carries on the
  // audio's numbers and timestamps.
  const auto wire =
      TsharkPackets(path, "--disable-protocol t38 -d udp.port==15580,rtp -d udp.port==16756,rtp");
  const auto st = AnalyzeFile(path);
  ExpectFlow(st, wire, 0x17D90134, "10.35.60.100:15580", 8, 8000, {100});
  const auto* audio = Row(st, 0x17D90134, "10.35.60.100:15580");
  ASSERT_NE(audio, nullptr);
  EXPECT_LT(audio->JitterMs, 1.0);
  EXPECT_LT(audio->MaxJitter, 2.0);
  EXPECT_EQ(audio->PacketsReceived, 1171u);  // tshark: 1171 packets, none lost
  EXPECT_EQ(audio->PTChanges, 8);            // 3 events in and out, the comfort noise in and out
  EXPECT_EQ(audio->PayloadType, 8);
  // The largest gap between audio packets: the 24.5 s the comfort noise
  // stood in for (all packets together have 286 ms at most).
  EXPECT_NEAR(audio->MaxDeltaMs, 24465.465, 0.001);

  // The other direction: tshark counts 159 packets, 1712 lost and a largest
  // gap of 34261.832 ms.
  ExpectFlow(st, wire, 0x0EAF0EAF, "10.23.1.52:16756", 8, 8000, {102});
  const auto* back = Row(st, 0x0EAF0EAF, "10.23.1.52:16756");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->LostPackets, 1712);
  EXPECT_NEAR(back->MaxDeltaMs, 34261.832, 0.001);
}

// SSRC 0x34127856 in two flows towards different destinations: two rows of
// 18 and 15 packets with their own small jitter, not one row with
// 1,735,056 ms.
TEST(RealCaptures, OneSSRCInTwoFlowsIsTwoStreams) {
  REQUIRE_CAPTURE_AND_TSHARK(path, "ndpi/false_positives.pcapng");
  const auto wire = TsharkPackets(path);
  const auto st = AnalyzeFile(path);
  int rows = 0;
  for (const auto& r : st.Sessions) rows += r.SSRC == 0x34127856;
  EXPECT_EQ(rows, 2);
  ExpectFlow(st, wire, 0x34127856, "10.236.7.225:50160", 8, 8000);
  ExpectFlow(st, wire, 0x34127856, "10.136.43.69:21048", 8, 8000);
  EXPECT_EQ(Flow(wire, 0x34127856, "10.236.7.225:50160").size(), 18u);
  EXPECT_EQ(Flow(wire, 0x34127856, "10.136.43.69:21048").size(), 15u);
  for (const auto& r : st.Sessions) {
    if (r.SSRC != 0x34127856) continue;
    EXPECT_LT(r.JitterMs, 1.0);
    EXPECT_EQ(r.LostPackets, 0);
    EXPECT_EQ(r.SourceIPChanges, 0);
  }
  // The other flows of the capture agree with tshark too.
  ExpectFlow(st, wire, 0x429FD390, "10.192.92.81:52070", 8, 8000);
  ExpectFlow(st, wire, 0xB0AFE132, "10.126.70.67:23784", 8, 8000);
}

// Two interfaces, the first counting nanoseconds, the second microseconds:
// every packet has its true time, so the IPv6 stream on the second interface
// is seen in 2023 at about 58 packets a second (not in 1970 at 57,723), and
// one SSRC sent to two destinations is two streams.
TEST(RealCaptures, TwoInterfacesWithTheirOwnTimeUnits) {
  REQUIRE_CAPTURE_AND_TSHARK(path, "ndpi/stun_google_meet.pcapng");
  const auto wire = TsharkPackets(path);
  const auto st = AnalyzeFile(path);
  const std::string v6 = "[2001:4860:4864:6::81]:19305";
  ExpectFlow(st, wire, 0xF3EF75B1, v6, 111, 48000);
  const auto* r = Row(st, 0xF3EF75B1, v6);
  ASSERT_NE(r, nullptr);
  EXPECT_NEAR(r->PacketsPerSecond, 11 / 0.190565, 0.01);  // 11 packets over tshark's 190.565 ms
  EXPECT_NEAR(r->MaxDeltaMs, 21.366, 0.001);              // tshark's largest gap
  EXPECT_EQ(output::FormatUTC(r->FirstSeen, output::UTCPrecision::Seconds).substr(0, 4), "2023");
  // 0x78691914 towards two destinations: two streams, tshark's 11 and 30 packets.
  ExpectFlow(st, wire, 0x78691914, "142.250.82.76:19305", 111, 48000);
  ExpectFlow(st, wire, 0x78691914, "142.250.82.76:3478", 111, 48000);
}

// Verified as a user would, with tshark beside: each stream's received,
// expected, lost and duplicate packets as tshark's "Pkts" and "Lost" show
// them (tshark's figures written here as literals), its clock and where it
// came from, its telephone events as tshark's rtpevent fields give them, and
// its jitter within 5 % of tshark's "Max Jitter" and "Mean Jitter" where
// tshark computes them (static payload types; tshark prints three decimals)
// and within 5 % of the floating-point RFC 3550 computation of this file
// everywhere.
//
// Where tshark and the packets differ, the packets win:
//   - tshark's "Lost" is expected minus received, so a duplicate shows as a
//     lost packet of -1; we count it a duplicate and lose nothing;
//   - around the repeated first packet of rtp_analyze-dups, tshark's peak
//     and mean are 1.111 and 0.053 ms where the packets give 1.185 and
//     0.056 ms;
//   - for the H.263 video of ndpi/rtp.pcapng (several packets per frame)
//     tshark's mean is 0.692 ms where the mean of the estimate is 0.844 ms.
TEST(RealCaptures, FiguresAgreeWithTshark) {
  const double kNone = std::nan("");  // not compared with tshark
  struct Case {
    const char* capture;
    uint32_t ssrc;
    const char* dest;
    uint64_t received;
    uint64_t expected;
    int64_t lost;
    uint64_t duplicates;
    uint32_t clock;  // 0: unknown, and no jitter
    const char* clockSource;
    uint8_t mainPT;
    double tsharkMaxMs;
    double tsharkMeanMs;
    const char* events;  // the event names in order, space-separated
  } cases[] = {
      // Sequence 400, then 423 to 964: loss among the first packets counts.
      {"rtpproxy/rtp_analyze-lost.a.pcap", 0x0A7328F3, "15.3.253.86:60060", 244, 565, 321, 0, 8000, "table",
       18, 0.899, 0.136, ""},
      // Sequence 0 twice: tshark's Lost -1.
      {"rtpproxy/rtp_analyze-dups.a.pcap", 0xAE9DD7AF, "97.93.61.248:60710", 384, 383, 0, 1, 8000, "table",
       18, kNone, kNone, ""},
      {"rtpproxy/rtp_analyze-c1.a.pcap", 0x00000000, "97.93.61.248:59600", 1192, 1192, 0, 0, 8000, "table",
       18, 0.058, 0.023, ""},
      {"sipp/g711a.pcap", 0xDEE0EE8F, "10.1.6.18:2006", 236, 236, 0, 0, 8000, "table", 8, 0.829, 0.350, ""},
      // Small jitter, a hundredth of a millisecond: no rounding to whole
      // timestamp units. Two streams are seen twice (tshark: Lost -16, -18).
      {"ndpi/skinny.pcap", 0x7C1071F3, "192.168.193.24:9400", 15, 15, 0, 0, 8000, "table", 0, 0.015, 0.009,
       ""},
      {"ndpi/skinny.pcap", 0x1E063B22, "192.168.193.24:9396", 16, 16, 0, 0, 8000, "table", 0, 0.027, 0.022,
       ""},
      {"ndpi/skinny.pcap", 0x7C1071E8, "192.168.193.24:9399", 17, 17, 0, 0, 8000, "table", 0, 0.014, 0.011,
       ""},
      {"ndpi/skinny.pcap", 0xF6BF57E2, "192.168.193.24:9395", 18, 18, 0, 0, 8000, "table", 0, 0.015, 0.010,
       ""},
      {"ndpi/skinny.pcap", 0x7C1071E2, "192.168.195.58:32144", 33, 17, 0, 16, 8000, "table", 0, 0.020, 0.011,
       ""},
      {"ndpi/skinny.pcap", 0xF6BF57DC, "192.168.195.50:17718", 36, 18, 0, 18, 8000, "table", 0, 0.015, 0.011,
       ""},
      // Opus (PT 111, 960 per 20 ms) is 48 kHz; the two short PT 120 flows
      // cannot tell their clock; PT 101 on its own SSRC carries no events.
      {"ndpi/rtp.pcapng", 0xB80974D8, "148.153.85.97:6008", 29, 29, 0, 0, 48000, "measured", 111, kNone,
       kNone, ""},
      {"ndpi/rtp.pcapng", 0x001A757D, "150.219.118.19:54234", 6, 6, 0, 0, 0, "unknown", 120, kNone, kNone,
       ""},
      {"ndpi/rtp.pcapng", 0x001A7E73, "192.113.193.227:50003", 7, 7, 0, 0, 0, "unknown", 120, kNone, kNone,
       ""},
      {"ndpi/rtp.pcapng", 0x00001646, "10.204.220.171:6000", 15, 15, 0, 0, 90000, "table", 34, 1.431, kNone,
       ""},
      // An event stream on its own SSRC: its timestamps never advance.
      // tshark: 10 packets, Lost -2 (the end packet sent three times).
      {"sipp/dtmf_2833_1.pcap", 0x0E05384E, "192.168.0.1:10000", 10, 8, 0, 2, 0, "unknown", 101, kNone, kNone,
       "1"},
      {"rtpproxy/catch_dtmf-dtmf.pcapng", 0x37ED87F3, "127.0.0.1:24272", 151, 292, 141, 52, 0, "unknown", 101,
       kNone, kNone, "1 2 3 4 5 6 7 8 9 * 0 # 5"},
      {"rtpproxy/catch_dtmf-dtmf.pcapng", 0xEE693E61, "127.0.0.1:24270", 45, 95, 50, 0, 0, "unknown", 101,
       kNone, kNone, "5 4 3 2 1 #"},
      // Opus with events on its SSRC: the events stay out of the jitter.
      {"asterisk-testsuite/opus-2013785496.pcap", 0x1C2C77CA, "10.0.0.45:12906", 765, 765, 0, 0, 48000,
       "measured", 96, kNone, kNone, "2 0 1 3 7 8 5 4 9 6"},
  };
  if (testing::TestdataDir().empty()) GTEST_SKIP() << "shared captures not found";
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed: nothing to compare with";
  std::map<std::string, std::pair<std::vector<WirePacket>, output::RTPStats>> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capture << std::hex << " SSRC 0x" << c.ssrc);
    if (!files.contains(c.capture)) {
      const std::string path = Capture(c.capture);
      files[c.capture] = {TsharkPackets(path), AnalyzeFile(path)};
    }
    const auto& [wire, st] = files[c.capture];
    const auto* r = Row(st, c.ssrc, c.dest);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->PacketsReceived, c.received);
    EXPECT_EQ(r->ExpectedPackets, c.expected);
    EXPECT_EQ(r->LostPackets, c.lost);
    EXPECT_EQ(r->DuplicatePackets, c.duplicates);
    EXPECT_EQ(r->ClockRateHz, c.clock);
    EXPECT_EQ(rtp::ClockSourceName(r->ClockSource), c.clockSource);
    std::string events;
    for (const auto& e : r->Events) events += (events.empty() ? "" : " ") + rtp::TelephoneEventName(e.Event);
    EXPECT_EQ(events, c.events);
    if (c.clock == 0) {
      EXPECT_FALSE(r->HasJitter());
      continue;
    }
    // Within 5 %, or tshark's last printed digit.
    auto near = [](double got, double want, double digit) {
      EXPECT_NEAR(got, want, std::max(0.05 * want, digit)) << "want " << want;
    };
    const Jitter ref = ReferenceJitter(Flow(wire, c.ssrc, c.dest), c.mainPT, c.clock);
    near(r->JitterMs, ref.FinalMs, 0);
    near(r->MaxJitter, ref.MaxMs, 0);
    near(r->MeanJitterMs, ref.MeanMs, 0);
    if (!std::isnan(c.tsharkMaxMs)) near(r->MaxJitter, c.tsharkMaxMs, 0.0005);
    if (!std::isnan(c.tsharkMeanMs)) near(r->MeanJitterMs, c.tsharkMeanMs, 0.0005);
  }
}

}  // namespace
}  // namespace kvor::analyze::test
