// The run loop with sources made for the purpose: one that fails every read,
// one that stays silent, one that serves a scripted list of results.
#include "pipeline/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/errors.hpp"
#include "capture/paced.hpp"
#include "log/logger.hpp"
#include "support/capture_writer.hpp"
#include "support/log_capture.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"
#include "support/udp_peer.hpp"

namespace kvor::pipeline {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

core::Packet PacketAt(core::TimePoint t, core::PacketKind kind = core::PacketKind::RTP) {
  core::Packet p;
  static const uint8_t bytes[12] = {0x80, 0, 0, 1};
  p.Data = bytes;
  p.ReceivedAt = t;
  p.Kind = kind;
  return p;
}

// Serves a fixed list of read results, then end of input (or, with silent,
// waits for the context like a socket with no traffic).
class ScriptedSource : public capture::Source {
 public:
  std::deque<core::Result<core::Packet>> script;
  bool silent = false;
  bool failEveryRead = false;
  bool failStart = false;
  int closes = 0;
  int* reads = nullptr;  // counts reads where the test can see it after the run

  std::string Address() const override { return "scripted"; }
  core::Status Close() override {
    ++closes;
    return {};
  }
  core::Status Start(core::Context&) override {
    if (failStart) return core::Fail("failed to listen on scripted");
    return {};
  }
  core::Result<core::Packet> ReadPacket(core::Context& ctx) override {
    if (reads) ++*reads;
    if (ctx.Done()) return core::Fail(ctx.Err());
    if (failEveryRead) return core::Fail(core::SystemError("read", "scripted", EIO));
    if (!script.empty()) {
      auto r = std::move(script.front());
      script.pop_front();
      return r;
    }
    if (!silent) return core::Fail(core::ErrEOF);
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    return core::Fail(ctx.Err());
  }
};

// Records what the loop hands over.
class Recorder : public Consumer {
 public:
  std::vector<core::PacketKind> kinds;
  int ticks = 0;
  int finishes = 0;
  bool started = false;
  RunInfo finished;
  int failAfter = -1;  // Consume fails on this packet index

  core::Status Started(const capture::Source&) override {
    started = true;
    return {};
  }
  core::Status Consume(const core::Packet& p) override {
    if (static_cast<int>(kinds.size()) == failAfter) return core::Fail("write stdout: broken pipe");
    kinds.push_back(p.Kind);
    return {};
  }
  core::Status Tick() override {
    ++ticks;
    return {};
  }
  core::Status Finish(const RunInfo& info) override {
    ++finishes;
    finished = info;
    return {};
  }
};

TEST(RunLoop, CountsSkipsAndEndsAtEndOfInput) {
  auto src = std::make_unique<ScriptedSource>();
  ScriptedSource& s = *src;
  const core::TimePoint t0 = core::Now();
  s.script.push_back(PacketAt(t0));
  s.script.push_back(core::Fail(core::Error(capture::ErrNotUDP, "not UDP packet (protocol 6)")));
  s.script.push_back(PacketAt(t0, core::PacketKind::RTCP));
  s.script.push_back(core::Fail(core::Error(capture::ErrBadLength, "record length 9 is too short")));
  s.script.push_back(core::Fail(capture::ErrNotIP));
  s.script.push_back(PacketAt(t0, core::PacketKind::Other));
  s.script.push_back(core::Fail(core::ErrUnexpectedEOF));

  testing::LogCapture logs;
  log::SetLevel("info");
  Recorder rec;
  core::Context ctx;
  auto r = RunSource(ctx, Options{}, std::move(src), rec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(rec.started);
  EXPECT_EQ(rec.kinds, (std::vector<core::PacketKind>{core::PacketKind::RTP, core::PacketKind::RTCP,
                                                      core::PacketKind::Other}));
  EXPECT_EQ(r->Packets, 3u);
  EXPECT_EQ(r->SkippedFrames, 2u);
  EXPECT_EQ(r->DamagedRecords, 2u);
  EXPECT_EQ(r->Reason, StopReason::EndOfInput);
  EXPECT_EQ(rec.finishes, 1);
  EXPECT_EQ(rec.finished.Packets, 3u);
  // The cut record is the seventh the reader met; one warning names it.
  EXPECT_NE(logs.Text().find("WARN: scripted: capture ends in the middle of record 7\n"), std::string::npos)
      << logs.Text();
}

// Damaged PCAPNG is counted and reading goes on: packet blocks that name an
// interface their section does not describe (more in a row than the failures
// that end a run), before the file's first interface description or in a
// later section that has none yet. Every packet before and after is counted.
TEST(RunLoop, DamagedPcapngRecordsAreCountedAndReadingGoesOn) {
  const testing::Bytes frame = testing::EthernetUdp(testing::RtpBuilder().Build());
  struct Case {
    const char* name;
    testing::PcapngWriter file;
    uint64_t packets;
    uint64_t damaged;
  };
  std::vector<Case> cases;
  {
    testing::PcapngWriter w;
    w.Interface(1).Packet(1, frame);
    for (int i = 0; i < 3 * kMaxConsecutiveFailures; ++i) w.Packet(2, frame, 7);
    w.Packet(3, frame);
    w.Section(true);
    for (int i = 0; i < 2 * kMaxConsecutiveFailures; ++i) w.Packet(4, frame, 0);
    w.Interface(1).Packet(5, frame);
    cases.push_back({"unknown interface; second section without one", w, 3, 5 * kMaxConsecutiveFailures});
  }
  {
    testing::PcapngWriter w;
    for (int i = 0; i < 12; ++i) w.Packet(1, frame, 0);
    w.Interface(1).Packet(2, frame).Packet(3, frame);
    cases.push_back({"packets before the first interface", w, 2, 12});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.file.Save(dir.File("in.pcapng"));
    Options o;
    o.Source.Source = dir.File("in.pcapng");
    Recorder rec;
    core::Context ctx;
    auto r = pipeline::Run(ctx, o, rec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Packets, c.packets);
    EXPECT_EQ(r->DamagedRecords, c.damaged);
    EXPECT_EQ(r->Reason, StopReason::EndOfInput);
  }
}

TEST(RunLoop, SourceThatFailsEveryReadEndsTheRunWithItsError) {
  auto src = std::make_unique<ScriptedSource>();
  src->failEveryRead = true;
  int reads = 0;
  src->reads = &reads;
  Recorder rec;
  core::Context ctx;
  const auto start = Clock::now();
  auto r = RunSource(ctx, Options{}, std::move(src), rec);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrRunFailed));
  EXPECT_EQ(r.error().message(), "read scripted: input/output error");
  EXPECT_EQ(reads, kMaxConsecutiveFailures);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(rec.finishes, 0);
}

TEST(RunLoop, FailuresBetweenPacketsDoNotAddUp) {
  auto src = std::make_unique<ScriptedSource>();
  for (int i = 0; i < 3 * kMaxConsecutiveFailures; ++i) {
    if (i % (kMaxConsecutiveFailures - 1) == 0) src->script.push_back(PacketAt(core::Now()));
    src->script.push_back(core::Fail(core::SystemError("recvmsg", ENOBUFS)));
  }
  Recorder rec;
  core::Context ctx;
  auto r = RunSource(ctx, Options{}, std::move(src), rec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rec.finishes, 1);
}

TEST(RunLoop, StartFailureIsReturnedUnchangedAndTheSourceClosed) {
  Recorder rec;
  core::Context ctx;
  // The source is closed by the run even though it never started.
  struct Watch : ScriptedSource {
    int* closed;
    explicit Watch(int* c) : closed(c) { failStart = true; }
    core::Status Close() override {
      ++*closed;
      return {};
    }
  };
  int closed = 0;
  auto r = RunSource(ctx, Options{}, std::make_unique<Watch>(&closed), rec);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrRunFailed));
  EXPECT_EQ(r.error().message(), "failed to listen on scripted");
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(rec.started);
}

TEST(RunLoop, ConsumerErrorEndsTheRunWithoutFinish) {
  auto src = std::make_unique<ScriptedSource>();
  for (int i = 0; i < 5; ++i) src->script.push_back(PacketAt(core::Now()));
  Recorder rec;
  rec.failAfter = 2;
  core::Context ctx;
  auto r = RunSource(ctx, Options{}, std::move(src), rec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrRunFailed));
  EXPECT_EQ(r.error().message(), "write stdout: broken pipe");
  EXPECT_EQ(rec.kinds.size(), 2u);
  EXPECT_EQ(rec.finishes, 0);
}

TEST(RunLoop, DurationEndsASilentSourceWithTicksOnTheWay) {
  auto src = std::make_unique<ScriptedSource>();
  src->silent = true;
  Recorder rec;
  Options o;
  o.Duration = 300ms;
  o.TickInterval = 50ms;
  core::Context ctx;
  const auto start = Clock::now();
  auto r = RunSource(ctx, o, std::move(src), rec);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Reason, StopReason::Duration);
  EXPECT_EQ(rec.finishes, 1);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  // About six ticks in 300 ms; a loaded machine may serve fewer, never more.
  EXPECT_GE(rec.ticks, 2);
  EXPECT_LE(rec.ticks, 6);
}

TEST(RunLoop, ParentCancellationEndsTheRunAndFinishRuns) {
  auto src = std::make_unique<ScriptedSource>();
  src->silent = true;
  Recorder rec;
  core::Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto r = RunSource(ctx, Options{}, std::move(src), rec);
  canceller.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Reason, StopReason::Cancelled);
  EXPECT_EQ(rec.finishes, 1);
}

// A stop (here the parent's cancel, on the first datagram) still counts
// every datagram that had arrived before it: those the socket's batch has
// already taken in and those the system holds. Datagrams sent on loopback
// are queued before the send returns, so all of them are there.
TEST(RunLoop, AStopCountsTheDatagramsThatHadAlreadyArrived) {
  struct StopOnFirst : Recorder {
    core::Context* parent = nullptr;
    uint16_t port = 0;
    core::Status Started(const capture::Source& s) override {
      testing::UDPSenderPeer tx;
      for (uint16_t i = 0; i < 300; ++i) tx.Send(port, testing::RtpBuilder().ssrc(5).seq(i).Build());
      return Recorder::Started(s);
    }
    core::Status Consume(const core::Packet& p) override {
      parent->Cancel();
      return Recorder::Consume(p);
    }
  };
  // The filter keeps the even sequence numbers (the RTP header's bytes 2-3).
  for (const auto& [filter, want] : {std::pair<std::string, size_t>{"", 300}, {"udp[10:2] & 1 = 0", 150}}) {
    SCOPED_TRACE("filter '" + filter + "'");
    core::Context ctx;
    StopOnFirst rec;
    rec.parent = &ctx;
    rec.port = testing::FreeUDPPort();
    Options opts;
    opts.Source = capture::SourceConfig("udp://127.0.0.1:" + std::to_string(rec.port));
    opts.Source.Filter = filter;
    opts.Source.BufferSize = 1 << 20;
    auto r = pipeline::Run(ctx, opts, rec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Reason, StopReason::Cancelled);
    EXPECT_EQ(r->Packets, want);
    EXPECT_EQ(rec.kinds.size(), want);
    EXPECT_EQ(rec.finishes, 1);
  }
}

// ---- Pacing ------------------------------------------------------------------

// Packets 20 ms apart in capture time, paced at speed 4: each is due 5 ms
// after the one before, measured from the first, so the error of one packet
// never carries into the next.
TEST(PacedSource, AbsoluteScheduleDoesNotDrift) {
  const core::TimePoint t0 = core::FromUnix(1'700'000'000, 0);
  constexpr int kN = 60;
  // The lateness of the last packet, which a drifting loop makes the sum of
  // every wake-up delay; a busy machine may delay any one wake-up, so the
  // measurement is taken up to three times and the best one counts.
  core::Duration best = core::Duration::max();
  for (int attempt = 0; attempt < 3 && best >= 50ms; ++attempt) {
    auto src = std::make_unique<ScriptedSource>();
    for (int i = 0; i < kN; ++i) src->script.push_back(PacketAt(t0 + i * 20ms));
    capture::PacedSource paced(std::move(src), 4.0);
    core::Context ctx;
    ASSERT_TRUE(paced.Start(ctx));
    core::TimePoint first{};
    core::TimePoint last{};
    for (int i = 0; i < kN; ++i) {
      auto p = paced.ReadPacket(ctx);
      ASSERT_TRUE(p);
      last = core::SteadyNow();  // the timeline the schedule is kept on
      if (i == 0) first = paced.LastDue();
      EXPECT_EQ(paced.LastDue() - first, i * 5ms);  // the schedule itself is exact
      EXPECT_GE(last, paced.LastDue());             // never early
    }
    EXPECT_TRUE(paced.ReadPacket(ctx).error().is(core::ErrEOF));
    // The last packet is due 295 ms after the first.
    best = std::min(best, last - (first + 295ms));
  }
  EXPECT_LT(best, 50ms);
}

TEST(PacedSource, AWaitCutShortKeepsThePacketForTheNextRead) {
  auto src = std::make_unique<ScriptedSource>();
  const core::TimePoint t0 = core::FromUnix(1'700'000'000, 0);
  src->script.push_back(PacketAt(t0));
  src->script.push_back(PacketAt(t0 + 200ms));
  capture::PacedSource paced(std::move(src), 1.0);
  core::Context ctx;
  ASSERT_TRUE(paced.ReadPacket(ctx));
  core::Context shortRead(&ctx);
  shortRead.SetDeadline(core::SteadyNow() + 20ms);
  auto cut = paced.ReadPacket(shortRead);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(core::ErrDeadlineExceeded));
  auto again = paced.ReadPacket(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReceivedAt, t0 + 200ms);
}

}  // namespace
}  // namespace kvor::pipeline
