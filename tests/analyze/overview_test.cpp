// The live dashboard's snapshot: the rows it shows and the figures over every
// stream, against the full snapshot the same streams give.
#include "analyze/overview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "analyze/session.hpp"
#include "capture/source.hpp"
#include "output/live.hpp"
#include "support/rtp_builder.hpp"

namespace kvor::analyze {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RtpBuilder;

class NamedSource : public capture::Source {
 public:
  std::string Address() const override { return "udp://127.0.0.1:5004"; }
  core::Status Close() override { return {}; }
  core::Result<core::Packet> ReadPacket(core::Context&) override { return core::Fail("not read"); }
  core::Status Start(core::Context&) override { return {}; }
};

// A session as inspect's dashboard runs it, fed by hand.
struct DashboardSession {
  NamedSource src;  // as in a run, the source outlives the session's reading
  Session session{"udp"};
  std::vector<output::RTPStats> ticks;

  DashboardSession() {
    EXPECT_TRUE(session.Started(src));
    session.SetLiveCallback(
        [this](const output::RTPStats& s) -> core::Status {
          ticks.push_back(s);
          return {};
        },
        output::LiveConsole::kMaxRows);
  }

  void Send(const Bytes& b, core::TimePoint at, const core::UDPAddr& from,
            core::PacketKind kind = core::PacketKind::RTP) {
    core::Packet p;
    p.Data = b;
    p.ReceivedAt = at;
    p.SourceAddr = from;
    p.DestAddr = core::UDPAddr::V4(127, 0, 0, 1, 5004);
    p.Kind = kind;
    ASSERT_TRUE(session.Consume(p));
  }
  const output::RTPStats& Tick() {
    EXPECT_TRUE(session.Tick());
    return ticks.back();
  }
};

Bytes pcmu(uint32_t ssrc, uint16_t seq) {
  return RtpBuilder().ssrc(ssrc).seq(seq).ts(seq * 160u).pt(0).payloadSize(160).Build();
}

void expectSameOverview(const output::StreamOverview& got, const output::StreamOverview& want) {
  EXPECT_EQ(got.Streams, want.Streams);
  EXPECT_EQ(got.Stale, want.Stale);
  EXPECT_EQ(got.LossRateSum, want.LossRateSum);
  EXPECT_EQ(got.JitterMsSum, want.JitterMsSum);
  EXPECT_EQ(got.BitrateKbpsSum, want.BitrateKbpsSum);
  EXPECT_EQ(got.JitterBuckets, want.JitterBuckets);
  EXPECT_EQ(got.SenderWidth, want.SenderWidth);
  EXPECT_EQ(got.DestinationWidth, want.DestinationWidth);
}

// A frame without its elapsed time, which depends on when it is drawn.
std::string frameOf(const output::RTPStats& s) {
  output::LiveConsole live(/*noANSI=*/true, -1, -1);
  live.SetWidth(220);
  return std::regex_replace(live.Frame(s), std::regex("Elapsed: [0-9.]+s"), "Elapsed: -");
}

// With the streams of a usual session, the dashboard's snapshot (rows of the
// first ten streams, figures over all of them) draws exactly the frame the
// full snapshot draws: the same counts, averages, histogram and widths.
TEST(DashboardSnapshot, DrawsTheFrameOfTheFullSnapshot) {
  DashboardSession d;
  const core::TimePoint now = core::Now();
  // Fourteen streams from different senders (one long IPv6 address widens
  // the sender column), with jitter from under a millisecond to several and
  // some loss; three of them silent for ten seconds, so stale.
  for (uint32_t i = 0; i < 14; ++i) {
    const core::UDPAddr from =
        i == 12 ? core::UDPAddr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34},
                                16,
                                40000 + 12,
                                {}}
                : core::UDPAddr::V4(10, 0, 0, static_cast<uint8_t>(i + 1), static_cast<int>(40000 + i));
    const core::TimePoint base = i % 4 == 3 ? now - 10s - 1s : now - 1s;
    for (uint16_t seq = 0; seq < 30; ++seq) {
      if (i % 5 == 1 && seq % 7 == 3) continue;  // lost
      const auto wobble = std::chrono::microseconds((seq * 7919u * (i + 1)) % (1500 * (i + 1)));
      d.Send(pcmu(0x5000 + i, seq), base + seq * 20ms + wobble, from);
    }
  }
  const output::RTPStats live = d.Tick();
  output::RTPStats full = *d.session.Stats();
  full.EndTime = live.EndTime;  // the same moment for the rates and staleness

  ASSERT_TRUE(live.Overview.has_value());
  ASSERT_EQ(live.Sessions.size(), 10u);
  for (size_t i = 0; i < live.Sessions.size(); ++i) {
    EXPECT_EQ(live.Sessions[i].SSRC, full.Sessions[i].SSRC);
    EXPECT_EQ(live.Sessions[i].PacketsReceived, full.Sessions[i].PacketsReceived);
    EXPECT_EQ(live.Sessions[i].JitterMs, full.Sessions[i].JitterMs);
  }
  EXPECT_EQ(live.Summary.TotalSSRCs, 14);
  EXPECT_EQ(live.Summary.AvgLossRate, full.Summary.AvgLossRate);
  EXPECT_EQ(live.Summary.AvgJitterMs, full.Summary.AvgJitterMs);
  EXPECT_EQ(live.Summary.TotalBitrateKbps, full.Summary.TotalBitrateKbps);
  const output::StreamOverview want = output::LiveConsole::OverviewOf(full.Sessions, live.EndTime);
  EXPECT_EQ(want.Stale, 3u);
  expectSameOverview(*live.Overview, want);

  const std::string frame = frameOf(live);
  EXPECT_EQ(frame, frameOf(full));
  EXPECT_NE(frame.find("Active: 11 SSRCs (3 stale)"), std::string::npos) << frame;
  EXPECT_NE(frame.find("... and 4 more SSRCs"), std::string::npos) << frame;
}

// With more streams than a tick walks at once, the tick returns at once and
// the packets that follow carry the walk; the next tick shows every stream.
// Without packets between two ticks, the tick walks them all itself.
TEST(DashboardSnapshot, ManyStreamsAreCountedBetweenPackets) {
  constexpr uint32_t kStreams = OverviewPass::kTickStreams + 1000;
  DashboardSession d;
  const core::TimePoint now = core::Now();
  const core::UDPAddr from = core::UDPAddr::V4(10, 0, 0, 1, 40000);
  for (uint16_t seq = 0; seq < 3; ++seq) {
    for (uint32_t i = 0; i < kStreams; ++i) {
      // Every third stream has been silent for ten seconds. The others are
      // stamped ahead of the clock, so that the ticks (on the wall clock)
      // see them fresh however slowly a sanitizer build runs the test.
      const core::TimePoint at = (i % 3 == 0 ? now - 10s : now + 30s) + seq * 20ms;
      d.Send(pcmu(0x10000 + i, seq), at, from);
    }
  }

  const output::RTPStats first = d.Tick();
  EXPECT_EQ(first.Summary.TotalSSRCs, kStreams);
  EXPECT_EQ(first.Sessions.size(), output::LiveConsole::kMaxRows);
  ASSERT_TRUE(first.Overview.has_value());
  EXPECT_LT(first.Overview->Streams, kStreams);  // the tick did not walk them all

  // Datagrams that change no stream: whenever the walk reaches a stream, it
  // counts what the full snapshot shows.
  const Bytes other = {1, 2, 3, 4};
  for (uint32_t i = 0; i < 2 * kStreams; ++i) d.Send(other, now, from, core::PacketKind::Other);
  const output::RTPStats full = *d.session.Stats();
  const output::StreamOverview want = output::LiveConsole::OverviewOf(full.Sessions, now);
  EXPECT_EQ(want.Stale, (kStreams + 2) / 3);

  const output::RTPStats second = d.Tick();
  ASSERT_TRUE(second.Overview.has_value());
  expectSameOverview(*second.Overview, want);
  EXPECT_EQ(second.Summary.AvgLossRate, full.Summary.AvgLossRate);
  EXPECT_EQ(second.Summary.AvgJitterMs, full.Summary.AvgJitterMs);
  EXPECT_EQ(second.Summary.TotalBitrateKbps, full.Summary.TotalBitrateKbps);

  const output::RTPStats silent = d.Tick();
  ASSERT_TRUE(silent.Overview.has_value());
  EXPECT_EQ(silent.Overview->Streams, kStreams);
  EXPECT_EQ(silent.Overview->Stale, want.Stale);
}

}  // namespace
}  // namespace kvor::analyze
