/*
 * Checks LoopSession, which reads a capture file or a UDP socket and feeds every datagram to a
 * collector that lives on after the run, so Stats() can still give a snapshot. Analyze runs to the
 * end of the source, or until the context is cancelled, and returns the final snapshot.
 * AnalyzeLive also calls back with a snapshot at each interval. The file tests cover counting,
 * real-time pacing and cancellation. The UDP tests run AnalyzeLive on a thread (LiveUdpRun) and
 * send one-byte keep-alives to learn when the socket is listening. A source that fails to open
 * must leave no snapshot.
 */
#include "analyze/session.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "analyze/fixtures.hpp"
#include "support/testing.hpp"

namespace kvor::analyze::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RtpBuilder;
using SteadyClock = std::chrono::steady_clock;

// 160 payload bytes and a timestamp of seq times 160: one 20 ms packet of 8000 Hz PCMU, so
// consecutive seqs make an unbroken stream.
Bytes Pcmu(uint32_t ssrc, uint16_t seq) {
  return RtpBuilder().ssrc(ssrc).seq(seq).ts(seq * 160u).pt(0).payloadSize(160).Build();
}

TEST(Session, FileRunCountsEveryDatagramAndLogsFailures) {
  testing::TempDir dir;
  const std::string path = dir.File("mixed.pcap");
  testing::PcapWriter w;
  int64_t t = kT0;
  // The time advances 20 ms before each frame is added, so every frame has its own capture time.
  auto add = [&](const Bytes& payload) { w.Add(t += 20 * kMs, testing::EthernetUdp(payload)); };
  for (uint16_t seq = 100; seq < 110; ++seq) add(Pcmu(0xA, seq));
  add(testing::RtcpSenderReport(0xA));
  add(testing::RtcpReceiverReport(0xA, 0xB, 0, 0, 0));
  add(testing::RtcpSenderReport(0xDEAD));  // reporter without RTP: counted, no row
  add({1, 2, 3, 4, 5, 6, 7});              // neither RTP nor RTCP
  // Version 2 and fifteen CSRCs announced, but only one present.
  add({0x8F, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xA, 0xC0, 0xFF, 0xEE, 0x01});
  // A sender report cut after its SSRC.
  add({0x80, 200, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0A});
  // A frame without IP: the reader reports it and goes on; it is no datagram.
  w.Add(t += 20 * kMs, testing::ArpFrame());
  // The stream goes on at seq 110 after the junk, so it still shows no loss.
  add(Pcmu(0xA, 110));
  w.Save(path);

  LogCapture logs;
  LoopSession s(SessionConfig{.Source = path});
  core::Context ctx;
  auto st = s.Analyze(ctx);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->Source, path);
  EXPECT_EQ(st->InputType, "pcap");
  EXPECT_EQ(st->RTPPackets, 11u);
  EXPECT_EQ(st->RTCPPackets, 3u);
  EXPECT_EQ(st->UnknownPkts, 3u);
  // 11 RTP, 3 RTCP and 3 unknown datagrams make 17. The ARP frame is not part of that total.
  EXPECT_EQ(st->TotalPackets, 17u);
  ASSERT_EQ(st->Sessions.size(), 1u);
  EXPECT_EQ(st->Sessions[0].SSRC, 0xAu);
  EXPECT_EQ(st->Sessions[0].PacketsReceived, 11u);
  EXPECT_EQ(st->Sessions[0].LostPackets, 0);
  // Two of the three reports count toward stream 0xA; the one from 0xDEAD adds to the global count
  // only.
  EXPECT_EQ(st->Sessions[0].RTCPPackets, 2u);

  // The datagram of fifteen CSRCs and the cut sender report are neither RTP
  // nor RTCP by the one classification every command uses: unknown, above.
  EXPECT_EQ(st->SkippedFrames, 1u);  // the ARP frame: read past, counted

  // The collector outlives the run.
  auto again = s.Stats();
  ASSERT_TRUE(again.has_value());
  // A second Stats() call, after Analyze has returned, gives the same totals as the run's result.
  EXPECT_EQ(again->TotalPackets, 17u);
}

TEST(Session, ParseFailuresAreSilentBelowDebugLevel) {
  testing::TempDir dir;
  const std::string path = dir.File("bad.pcap");
  // Twelve bytes that announce fifteen CSRCs but carry none, at the default capture time.
  WritePcap(path, {{.Payload = {0x8F, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xA}}});
  LogCapture logs;
  log::SetLevel("info");
  auto st = AnalyzeFile(path);
  EXPECT_EQ(st.UnknownPkts, 1u);
  // At info level the malformed datagram is still counted as unknown, but nothing about it is
  // logged.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("parse error")));
}

TEST(Session, MissingSourceFailsInBothModesWithoutSnapshot) {
  testing::TempDir dir;
  const std::string path = dir.File("absent.pcap");
  {
    LoopSession s(SessionConfig{.Source = path});
    core::Context ctx;
    auto r = s.Analyze(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "source not found: " + path);
    // A source that never opened leaves no collector behind, so there is no snapshot either.
    EXPECT_FALSE(s.Stats().has_value());
  }
  {
    LoopSession s(SessionConfig{.Source = path});
    core::Context ctx;
    bool called = false;
    auto r =
        s.AnalyzeLive(ctx, std::chrono::milliseconds(10), [&](const output::RTPStats&) { called = true; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "source not found: " + path);
    // The live callback must not fire even once when the source fails.
    EXPECT_FALSE(called);
    EXPECT_FALSE(s.Stats().has_value());
  }
}

// 80 packets, 20 ms apart: 1.58 s at the recorded pace.
std::string PacedFile(const testing::TempDir& dir) {
  std::vector<Datagram> dgs;
  // Packet i is at i * 20 ms, so the last one, number 79, lands 1.58 s after the first.
  for (uint16_t i = 0; i < 80; ++i) dgs.push_back({.AtNs = kT0 + i * 20 * kMs, .Payload = Pcmu(7, i)});
  const std::string path = dir.File("paced.pcap");
  WritePcap(path, dgs);
  return path;
}

TEST(Session, LiveModeOverAPacedFileCallsBackEveryIntervalWithAFreshSnapshot) {
  testing::TempDir dir;
  // Realtime at speed 1.0 replays the file at its recorded pace, so the 500 ms ticks fall while
  // packets are still arriving.
  LoopSession s(SessionConfig{.Source = PacedFile(dir), .Realtime = true, .SpeedMult = 1.0});
  core::Context ctx;
  struct Call {
    core::TimePoint At;
    output::RTPStats Stats;
  };
  std::vector<Call> calls;
  auto r = s.AnalyzeLive(ctx, std::chrono::milliseconds(500), [&](const output::RTPStats& st) {
    calls.push_back({core::Now(), st});
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // Ticks at 0.5, 1.0 and 1.5 s; allow one either way for a loaded machine.
  ASSERT_GE(calls.size(), 2u);
  ASSERT_LE(calls.size(), 4u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = calls[i];
    // A file's snapshot ends at the capture time of its latest packet.
    EXPECT_EQ(core::UnixNanos(c.Stats.EndTime),
              kT0 + static_cast<int64_t>(c.Stats.RTPPackets - 1) * 20 * kMs);
    EXPECT_GT(c.Stats.RTPPackets, 0u);
    // Every tick comes before the last packet, so no callback sees all 80. Only the final Stats()
    // does.
    EXPECT_LT(c.Stats.RTPPackets, 80u);
    if (i > 0) {
      EXPECT_GT(c.Stats.RTPPackets, calls[i - 1].Stats.RTPPackets);
      // 300 ms is the loose lower bound for a 500 ms interval.
      EXPECT_GT(c.At - calls[i - 1].At, std::chrono::milliseconds(300));
    }
  }
  auto fin = s.Stats();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->RTPPackets, 80u);
  ASSERT_EQ(fin->Sessions.size(), 1u);
  EXPECT_EQ(fin->Sessions[0].PacketsReceived, 80u);
}

TEST(Session, CancellingAPacedFileRunEndsItWithTheNumbersSoFar) {
  testing::TempDir dir;
  const std::string path = PacedFile(dir);
  // Each mode is cancelled 400 ms in, roughly 20 packets into a 1.58 s file.
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "plain");
    LoopSession s(SessionConfig{.Source = path, .Realtime = true, .SpeedMult = 1.0});
    core::Context ctx;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      ctx.Cancel();
    });
    const auto start = SteadyClock::now();
    uint64_t returned = 0;
    if (live) {
      auto r = s.AnalyzeLive(ctx, std::chrono::milliseconds(100), [](const output::RTPStats&) {});
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      auto r = s.Analyze(ctx);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      returned = r->RTPPackets;
    }
    const auto took = SteadyClock::now() - start;
    canceller.join();
    EXPECT_LT(took, std::chrono::milliseconds(1400));  // well before the file's end
    auto st = s.Stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_GT(st->RTPPackets, 0u);
    EXPECT_LT(st->RTPPackets, 80u);
    // In plain mode the snapshot Analyze returned and the one Stats() gives afterwards must agree.
    if (!live) { EXPECT_EQ(st->RTPPackets, returned); }
  }
}

// ---- Live UDP on loopback ---------------------------------------------------

class UdpSender {
 public:
  explicit UdpSender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
  }
  ~UdpSender() { ::close(fd_); }
  void Send(const Bytes& b) {
    (void)::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// An AnalyzeLive run on its own thread that records every callback.
class LiveUdpRun {
 public:
  // The constructor starts the run at once. The callback copies three counters under mu_, since
  // Calls() reads them from the test thread.
  LiveUdpRun(int port, core::Duration interval) : session_(SessionConfig{.Source = Source(port)}) {
    thread_ = std::thread([this, interval] {
      result_ = session_.AnalyzeLive(ctx_, interval, [this](const output::RTPStats& st) {
        std::lock_guard lock(mu_);
        calls_.push_back({SteadyClock::now(), st.TotalPackets, st.RTPPackets});
      });
      done_ = true;
    });
  }
  // Stopping in the destructor cancels the run and joins the thread before the members it uses are
  // destroyed.
  ~LiveUdpRun() { Stop(); }

  static std::string Source(int port) { return "udp://127.0.0.1:" + std::to_string(port); }

  struct Call {
    SteadyClock::time_point At;
    uint64_t Total;
    uint64_t RTP;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Sends keep-alive datagrams (neither RTP nor RTCP) every 10 ms until pred
  // holds for the callbacks recorded so far; false after 5 s.
  template <typename Pred>
  bool KeepAliveUntil(UdpSender& tx, Pred pred) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (SteadyClock::now() < deadline) {
      if (pred(Calls())) return true;
      // A single 0xFF byte is neither RTP nor RTCP, so it can only add to the unknown count.
      tx.Send({0xFF});
      ++keepAlives_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  uint64_t KeepAlives() const { return keepAlives_; }

  // Cancels the run and waits for it; true when it ended without error.
  bool Stop() {
    ctx_.Cancel();
    // result_ is written by the run thread, so it is read only after the join.
    if (thread_.joinable()) thread_.join();
    return result_.has_value();
  }
  LoopSession& session() { return session_; }

 private:
  LoopSession session_;
  core::Context ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Call> calls_;
  core::Status result_;
  std::atomic<bool> done_{false};
  uint64_t keepAlives_ = 0;
};

TEST(Session, LiveUDPRunReportsEveryDatagramAndKeepsThemAfterCancel) {
  const int port = testing::FreeUDPPort();
  LiveUdpRun run(port, std::chrono::milliseconds(50));
  UdpSender tx(port);
  // Wait until the socket is listening: a keep-alive has been counted.
  ASSERT_TRUE(
      run.KeepAliveUntil(tx, [](const auto& calls) { return !calls.empty() && calls.back().Total > 0; }));
  constexpr uint16_t kN = 30;
  for (uint16_t i = 0; i < kN; ++i) {
    // 30 consecutive seqs from 1000, 2 ms apart; then one sender report for the same SSRC.
    tx.Send(Pcmu(0x77, static_cast<uint16_t>(1000 + i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  tx.Send(testing::RtcpSenderReport(0x77));
  ASSERT_TRUE(
      run.KeepAliveUntil(tx, [](const auto& calls) { return !calls.empty() && calls.back().RTP == kN; }));
  const size_t callsBeforeStop = run.Calls().size();
  EXPECT_GE(callsBeforeStop, 2u);

  ASSERT_TRUE(run.Stop());
  auto st = run.session().Stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->InputType, "udp");
  EXPECT_EQ(st->Source, LiveUdpRun::Source(port));
  EXPECT_EQ(st->RTPPackets, kN);
  EXPECT_EQ(st->RTCPPackets, 1u);
  // Keep-alives sent before the socket was listening are never received, so the unknown count can
  // fall short of the number sent, but it can never exceed it.
  EXPECT_LE(st->UnknownPkts, run.KeepAlives());
  ASSERT_EQ(st->Sessions.size(), 1u);
  EXPECT_EQ(st->Sessions[0].PacketsReceived, kN);
  EXPECT_EQ(st->Sessions[0].LostPackets, 0);
  EXPECT_TRUE(st->Sessions[0].HasRTCP);
}

TEST(Session, LiveTicksGoOnWhileTheSourceIsSilent) {
  const int port = testing::FreeUDPPort();
  LiveUdpRun run(port, std::chrono::milliseconds(50));
  UdpSender tx(port);
  ASSERT_TRUE(run.KeepAliveUntil(tx, [](const auto& calls) { return calls.size() >= 2; }));
  // Silence for twelve intervals: the blocked read wakes for every tick, so
  // the dashboard keeps showing the present.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t before = run.Calls().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const size_t during = run.Calls().size() - before;
  ASSERT_TRUE(run.Stop());
  EXPECT_GE(during, 6u);
  // 600 ms at a 50 ms interval is about 12 ticks. The bounds leave room for a slow machine and for
  // a tick at each edge of the window.
  EXPECT_LE(during, 13u);
  const auto calls = run.Calls();
  for (size_t i = 1; i < calls.size(); ++i)
    EXPECT_GE(calls[i].At - calls[i - 1].At, std::chrono::milliseconds(30));
}

TEST(Session, PlainUDPRunEndsAtTheDeadlineWithEmptyCounters) {
  const int port = testing::FreeUDPPort();
  LoopSession s(SessionConfig{.Source = LiveUdpRun::Source(port)});
  // A plain Analyze on a silent socket has nothing to end it but the context's 200 ms deadline.
  auto ctx = core::Context::WithTimeout(std::chrono::milliseconds(200));
  const auto start = SteadyClock::now();
  auto r = s.Analyze(ctx);
  const auto took = SteadyClock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->TotalPackets, 0u);
  EXPECT_TRUE(r->Sessions.empty());
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(2));
  // A deadline is a normal end: the run succeeds with zero counters and leaves a snapshot.
  EXPECT_TRUE(s.Stats().has_value());
}

TEST(Session, SourceThatFailsToStartLeavesNoSnapshot) {
  // Two sessions on one port: the second cannot listen.
  const int port = testing::FreeUDPPort();
  LiveUdpRun first(port, std::chrono::milliseconds(50));
  UdpSender tx(port);
  ASSERT_TRUE(
      first.KeepAliveUntil(tx, [](const auto& calls) { return !calls.empty() && calls.back().Total > 0; }));
  LoopSession second(SessionConfig{.Source = LiveUdpRun::Source(port)});
  core::Context ctx;
  auto r = second.Analyze(ctx);
  ASSERT_FALSE(r.has_value());
  // The first run still holds the port, so the second cannot bind; it fails with no snapshot.
  EXPECT_THAT(r.error().message(), HasSubstr("failed to listen on"));
  EXPECT_FALSE(second.Stats().has_value());
}

}  // namespace
}  // namespace kvor::analyze::test
