#include "reorder/buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kvor::reorder {
namespace {

using Seqs = std::vector<uint16_t>;

constexpr uint32_t kA = 0xA;
constexpr uint32_t kB = 0xB;
const core::TimePoint kT0 = core::FromUnix(1700000000, 0);

PacketRef Pkt(uint16_t seq, int64_t atMs = 0, uint32_t ssrc = kA) {
  auto p = std::make_shared<rtp::RTPPacket>();
  p->Header.Version = 2;
  p->Header.SSRC = ssrc;
  p->Header.SequenceNumber = seq;
  p->ReceivedAt = kT0 + std::chrono::milliseconds(atMs);
  return p;
}

Seqs SeqsOf(const std::vector<PacketRef>& pkts) {
  Seqs s;
  for (const auto& p : pkts) s.push_back(p->Header.SequenceNumber);
  return s;
}

struct In {
  uint16_t seq;
  int64_t atMs = 0;
  uint32_t ssrc = kA;
};

struct Counts {
  uint64_t in, out, late, dup, reorderedIn, reorderedOut;
};

struct Case {
  std::string name;
  int64_t latencyMs;
  int64_t window;
  bool dropLate;
  std::vector<In> pushes;
  std::vector<Seqs> want;  // one release list per push
  Seqs wantFlush;
  Counts counts;  // after the pushes and the flush
};

const int64_t kLong = 1000000;  // a latency no test reaches

TEST(ReorderBufferTest, ReleaseRules) {
  const std::vector<Case> cases = {
      {"in order, each released at once",
       kLong,
       64,
       true,
       {{1}, {2}, {3}},
       {{1}, {2}, {3}},
       {},
       {3, 3, 0, 0, 0, 0}},
      {"first packet released whatever its number",
       kLong,
       64,
       true,
       {{40000}, {40001}},
       {{40000}, {40001}},
       {},
       {2, 2, 0, 0, 0, 0}},
      {"reordered within the window comes out in order",
       kLong,
       64,
       true,
       {{10}, {12}, {11}},
       {{10}, {}, {11, 12}},
       {},
       {3, 3, 0, 0, 1, 0}},
      {"late packet dropped",
       kLong,
       64,
       true,
       {{1}, {2}, {3}, {2}},
       {{1}, {2}, {3}, {}},
       {},
       {4, 3, 1, 0, 0, 0}},
      {"duplicate of a held packet dropped",
       kLong,
       64,
       true,
       {{1}, {3}, {3}, {2}},
       {{1}, {}, {}, {2, 3}},
       {},
       {4, 3, 0, 1, 1, 0}},
      {"window full forces the head out",
       kLong,
       3,
       true,
       {{1}, {3}, {4}, {5}},
       {{1}, {}, {}, {3, 4, 5}},
       {},
       {4, 4, 0, 0, 0, 0}},
      {"gap filled after a forced release is late",
       kLong,
       3,
       true,
       {{1}, {3}, {4}, {5}, {2}},
       {{1}, {}, {}, {3, 4, 5}, {}},
       {},
       {5, 4, 1, 0, 0, 0}},
      {"window 1 releases everything by force",
       kLong,
       1,
       false,
       {{1}, {3}, {2}},
       {{1}, {3}, {2}},
       {},
       {3, 3, 0, 0, 1, 0}},
      {"negative window releases everything by force",
       kLong,
       -5,
       false,
       {{1}, {3}, {2}},
       {{1}, {3}, {2}},
       {},
       {3, 3, 0, 0, 1, 0}},
      {"window 1 with late dropping",
       kLong,
       1,
       true,
       {{1}, {3}, {2}},
       {{1}, {3}, {}},
       {},
       {3, 2, 1, 0, 0, 0}},
      {"latency reached forces the head out",
       100,
       64,
       true,
       {{1, 0}, {3, 10}, {4, 50}, {5, 109}, {6, 110}},
       {{1}, {}, {}, {}, {3, 4, 5, 6}},
       {},
       {5, 5, 0, 0, 0, 0}},
      {"16-bit wrap in order",
       kLong,
       64,
       true,
       {{65534}, {65535}, {0}, {1}},
       {{65534}, {65535}, {0}, {1}},
       {},
       {4, 4, 0, 0, 0, 0}},
      {"16-bit wrap reordered, released in one batch",
       kLong,
       64,
       true,
       {{65534}, {0}, {65535}, {1}},
       {{65534}, {}, {65535, 0}, {1}},
       {},
       {4, 4, 0, 0, 1, 1}},
      {"two SSRCs are independent",
       kLong,
       64,
       true,
       {{10, 0, kA}, {500, 0, kB}, {12, 0, kA}, {501, 0, kB}, {11, 0, kA}},
       {{10}, {500}, {}, {501}, {11, 12}},
       {},
       {5, 5, 0, 0, 1, 0}},
      {"flush returns held packets in ascending order",
       kLong,
       64,
       true,
       {{1}, {5}, {3}, {4}},
       {{1}, {}, {}, {}},
       {3, 4, 5},
       {4, 4, 0, 0, 2, 0}},
      // Before the first packet across the zero point: numbered below zero,
      // so it is late, not the newest packet of the stream.
      {"before the first packet across zero is late",
       kLong,
       64,
       true,
       {{5}, {65530}, {6}},
       {{5}, {}, {6}},
       {},
       {3, 2, 1, 0, 0, 0}},
      {"before the first across zero, kept, comes out as oldest",
       kLong,
       2,
       false,
       {{5}, {65530}, {6}, {7}},
       {{5}, {}, {65530, 6}, {7}},
       {},
       {4, 4, 0, 0, 1, 1}},
      // A held late packet forced out must not move the next expected number
      // on, or 6 and 7 would wait for the window.
      {"held late packet does not derail the release",
       kLong,
       3,
       false,
       {{5}, {3}, {6}, {7}, {8}},
       {{5}, {}, {}, {3, 6, 7}, {8}},
       {},
       {5, 5, 0, 0, 1, 0}},
      // A sender restarting its numbering: more than 3000 behind the next
      // expected number releases what is held, then starts afresh.
      {"restart far behind releases held packets then the new one",
       kLong,
       64,
       true,
       {{10000}, {10001}, {10003}, {5}, {6}, {10002}},
       {{10000}, {10001}, {}, {10003, 5}, {6}, {}},
       {10002},
       {6, 6, 0, 0, 0, 1}},
      {"3000 behind is late",
       kLong,
       64,
       true,
       {{10000}, {10001}, {7002}},
       {{10000}, {10001}, {}},
       {},
       {3, 2, 1, 0, 0, 0}},
      {"3001 behind is a restart",
       kLong,
       64,
       true,
       {{10000}, {10001}, {7001}, {7002}},
       {{10000}, {10001}, {7001}, {7002}},
       {},
       {4, 4, 0, 0, 0, 0}},
      // A jump back by more than half the number space places the packet
      // ahead: held as the newest, not taken as a restart.
      {"jump past half the number space is held ahead",
       kLong,
       64,
       true,
       {{65000}, {65001}, {100}, {101}},
       {{65000}, {65001}, {}, {}},
       {100, 101},
       {4, 4, 0, 0, 0, 0}},
      {"restart keeps other SSRCs",
       kLong,
       64,
       true,
       {{20000, 0, kA}, {7, 0, kB}, {9, 0, kB}, {3, 0, kA}, {8, 0, kB}},
       {{20000}, {7}, {}, {3}, {8, 9}},
       {},
       {5, 5, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rb = NewReorderBuffer(c.latencyMs, c.window, c.dropLate);
    ASSERT_EQ(c.pushes.size(), c.want.size());
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      const auto& p = c.pushes[i];
      EXPECT_EQ(SeqsOf(rb->Push(Pkt(p.seq, p.atMs, p.ssrc)).Released), c.want[i])
          << "push #" << i << " seq " << p.seq;
    }
    EXPECT_EQ(SeqsOf(rb->FlushAll()), c.wantFlush);
    const ReorderMetrics m = rb->Metrics();
    EXPECT_EQ(m.PacketsIn, c.counts.in);
    EXPECT_EQ(m.PacketsOut, c.counts.out);
    EXPECT_EQ(m.LateDrops, c.counts.late);
    EXPECT_EQ(m.DuplicateDrops, c.counts.dup);
    EXPECT_EQ(m.ReorderedIn, c.counts.reorderedIn);
    EXPECT_EQ(m.ReorderedOut, c.counts.reorderedOut);
  }
}

// With late packets kept, a restart hands over the held late packet too, in
// ascending order with the rest.
TEST(ReorderBufferTest, RestartWithLatePacketsKeptReleasesHeldInOrder) {
  auto rb = NewReorderBuffer(kLong, 64, false);
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(9000)).Released), (Seqs{9000}));
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(8990)).Released), Seqs{});  // late, kept
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(9005)).Released), Seqs{});
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(1)).Released), (Seqs{8990, 9005, 1}));
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(2)).Released), (Seqs{2}));
}

// Push tells what became of each packet and whether it arrived below the
// highest number its SSRC had: the relay counts its out-of-order arrivals
// and follows the ones the buffer took from this.
TEST(ReorderBufferTest, PushTellsWhatBecameOfThePacket) {
  struct Step {
    uint16_t seq;
    PushOutcome outcome;
    bool outOfOrder;
    Seqs released;
  };
  struct Case {
    const char* name;
    bool dropLate;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"late packets dropped",
       true,
       {{10, PushOutcome::Held, false, {10}},
        {12, PushOutcome::Held, false, {}},
        {11, PushOutcome::Held, true, {11, 12}},
        {11, PushOutcome::Late, true, {}},
        {14, PushOutcome::Held, false, {}},
        {14, PushOutcome::Duplicate, false, {}},
        {13, PushOutcome::Held, true, {13, 14}},
        {5, PushOutcome::Late, true, {}},
        // 3001 behind the next expected number: a restart, not late.
        {65535 - 2985, PushOutcome::Held, false, {62550}}}},
      {"late packets kept",
       false,
       {{10, PushOutcome::Held, false, {10}},
        {11, PushOutcome::Held, false, {11}},
        {9, PushOutcome::Held, true, {}},
        {9, PushOutcome::Duplicate, true, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rb = NewReorderBuffer(kLong, 64, c.dropLate);
    for (const Step& s : c.steps) {
      SCOPED_TRACE("seq " + std::to_string(s.seq));
      const PushResult r = rb->Push(Pkt(s.seq));
      EXPECT_EQ(r.Outcome, s.outcome);
      EXPECT_EQ(r.OutOfOrder, s.outOfOrder);
      EXPECT_EQ(SeqsOf(r.Released), s.released);
    }
  }
}

TEST(ReorderBufferTest, ConstructionDefaults) {
  struct C {
    int64_t latencyMs, window;
    int64_t wantWindow;
    core::Duration wantLatency;
  };
  const C cases[] = {
      {0, 0, 64, std::chrono::milliseconds(100)},
      {50, 10, 10, std::chrono::milliseconds(50)},
      {1, -3, -3, std::chrono::milliseconds(1)},
      {INT64_MAX / 10, 1, 1, core::Duration(INT64_MAX)},  // saturates instead of overflowing
  };
  for (const auto& c : cases) {
    auto rb = NewReorderBuffer(c.latencyMs, c.window, true);
    EXPECT_EQ(rb->WindowPkts(), c.wantWindow);
    EXPECT_EQ(rb->MaxLatency(), c.wantLatency);
    EXPECT_TRUE(rb->DropLate());
  }
}

TEST(ReorderBufferTest, QueueDepthAndLatencyMetrics) {
  auto rb = NewReorderBuffer(kLong, 64, true);
  rb->Push(Pkt(1, 0));   // depth 1, released in order after 0 ms
  rb->Push(Pkt(3, 10));  // depth 1, held
  rb->Push(Pkt(4, 20));  // depth 2, held
  rb->Push(Pkt(2, 30));  // depth 3, releases 2 (0 ms), 3 (20 ms), 4 (10 ms)
  const ReorderMetrics m = rb->Metrics();
  EXPECT_EQ(m.QueueDepthMax, 3);
  EXPECT_EQ(m.QueueDepthSum, 1u + 1 + 2 + 3);
  EXPECT_EQ(m.QueueDepthCount, 4u);
  EXPECT_EQ(m.LatencyCount, 4u);
  EXPECT_EQ(m.LatencySum, std::chrono::milliseconds(30));
}

TEST(ReorderBufferTest, ForcedReleasesAddNoLatency) {
  auto rb = NewReorderBuffer(100, 64, true);
  rb->Push(Pkt(1, 0));
  rb->Push(Pkt(3, 0));
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(4, 150)).Released), (Seqs{3, 4}));  // 3 forced, 4 in order after 0 ms
  const ReorderMetrics m = rb->Metrics();
  EXPECT_EQ(m.LatencyCount, 2u);
  EXPECT_EQ(m.LatencySum, core::Duration(0));
}

// The timer path of a live relay: a held packet leaves once it has waited the
// latency limit by the given clock, without a further push; each SSRC is
// looked at, and a packet released this way gives up the numbers before it.
TEST(ReorderBufferTest, ReleaseDueLetsHeldPacketsGoAtTheLatencyLimit) {
  auto rb = NewReorderBuffer(50, 64, true);
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(1, 0)).Released), Seqs{1});
  EXPECT_TRUE(rb->Push(Pkt(3, 10)).Released.empty());
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(7, 0, kB)).Released), Seqs{7});
  EXPECT_TRUE(rb->Push(Pkt(9, 30, kB)).Released.empty());
  EXPECT_TRUE(rb->ReleaseDue(kT0).empty()) << "nothing is due yet";
  EXPECT_TRUE(rb->ReleaseDue(kT0 + std::chrono::milliseconds(59)).empty());
  EXPECT_EQ(SeqsOf(rb->ReleaseDue(kT0 + std::chrono::milliseconds(60))), Seqs{3});
  EXPECT_EQ(SeqsOf(rb->ReleaseDue(kT0 + std::chrono::milliseconds(80))), Seqs{9});
  EXPECT_TRUE(rb->ReleaseDue(kT0 + std::chrono::seconds(10)).empty());
  // 2 was given up when 3 left: it is late now.
  EXPECT_TRUE(rb->Push(Pkt(2, 90)).Released.empty());
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(4, 90)).Released), Seqs{4});
  const ReorderMetrics m = rb->Metrics();
  EXPECT_EQ(m.LateDrops, 1u);
  EXPECT_EQ(m.PacketsOut, 5u);
}

TEST(ReorderBufferTest, ReleasedPacketIsTheSameReference) {
  auto rb = NewReorderBuffer(kLong, 64, true);
  PacketRef first = Pkt(7);
  PacketRef held = Pkt(9);
  auto out1 = rb->Push(first).Released;
  ASSERT_EQ(out1.size(), 1u);
  EXPECT_EQ(out1[0].get(), first.get());
  rb->Push(held);
  auto out2 = rb->Push(Pkt(8)).Released;
  ASSERT_EQ(out2.size(), 2u);
  EXPECT_EQ(out2[1].get(), held.get());
}

TEST(ReorderBufferTest, FlushAllEmptyAndVisitsSSRCsInOrderOfFirstSight) {
  auto rb = NewReorderBuffer(kLong, 64, true);
  EXPECT_TRUE(rb->FlushAll().empty());
  for (uint32_t ssrc : {3u, 1u, 2u}) {
    rb->Push(Pkt(100, 0, ssrc));
    rb->Push(Pkt(103, 0, ssrc));
    rb->Push(Pkt(102, 0, ssrc));
  }
  auto out = rb->FlushAll();
  ASSERT_EQ(out.size(), 6u);
  const uint32_t wantSSRC[] = {3, 3, 1, 1, 2, 2};
  const uint16_t wantSeq[] = {102, 103, 102, 103, 102, 103};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i]->Header.SSRC, wantSSRC[i]);
    EXPECT_EQ(out[i]->Header.SequenceNumber, wantSeq[i]);
  }
  EXPECT_TRUE(rb->FlushAll().empty());
  // State survives the flush: 101 is still the next expected number, 100 is late.
  EXPECT_EQ(SeqsOf(rb->Push(Pkt(101, 0, 3)).Released), (Seqs{101}));
  EXPECT_TRUE(rb->Push(Pkt(100, 0, 3)).Released.empty());
  EXPECT_EQ(rb->Metrics().LateDrops, 1u);
}

TEST(ReorderBufferTest, HeapKeepsOrderAndPositions) {
  PacketHeap h;
  std::mt19937 rng(7);
  std::vector<int64_t> values(200);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i) - 50;
  std::shuffle(values.begin(), values.end(), rng);
  for (int64_t v : values) {
    h.Push(BufferedPacket{nullptr, v, {}, -1});
    for (int64_t i = 0; i < h.Len(); ++i) EXPECT_EQ(h.Items()[static_cast<size_t>(i)].index, i);
  }
  std::sort(values.begin(), values.end());
  for (int64_t v : values) {
    BufferedPacket x = h.Pop();
    EXPECT_EQ(x.ExtSeq, v);
    EXPECT_EQ(x.index, -1);
  }
  EXPECT_TRUE(h.Empty());
}

// A long shuffled stream with duplicates through a large window (so the held
// set switches between scanning and hashing): per SSRC the output is strictly
// ascending, nothing is lost or doubled, and the counters add up.
TEST(ReorderBufferTest, ShuffledStreamComesOutInOrder) {
  for (int64_t window : {8, 64, 500}) {
    SCOPED_TRACE("window " + std::to_string(window));
    auto rb = NewReorderBuffer(kLong, window, true);
    std::mt19937 rng(static_cast<unsigned>(window));
    const int kCount = 20000;
    // Sequence numbers start near the wrap so it is crossed; packets are
    // shuffled within blocks shorter than the window, and every 50th is sent
    // twice. The two SSRCs are interleaved at random.
    const size_t block = static_cast<size_t>(std::clamp<int64_t>(window - 1, 1, 199));
    std::vector<std::vector<int>> streams;
    for (int k = 0; k < 2; ++k) {
      std::vector<int> s(kCount);
      for (int i = 0; i < kCount; ++i) s[static_cast<size_t>(i)] = i;
      // The first packet stays first: it sets where the stream starts.
      for (size_t i = 1; i + block <= s.size(); i += block)
        std::shuffle(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + block), rng);
      std::vector<int> withDups;
      for (size_t i = 0; i < s.size(); ++i) {
        withDups.push_back(s[i]);
        if (i % 50 == 0) withDups.push_back(s[i]);
      }
      streams.push_back(std::move(withDups));
    }
    std::vector<std::pair<int, uint32_t>> merged;
    size_t ia = 0, ib = 0;
    while (ia < streams[0].size() || ib < streams[1].size()) {
      const bool takeA = ib >= streams[1].size() || (ia < streams[0].size() && (rng() & 1));
      if (takeA) {
        merged.emplace_back(streams[0][ia++], kA);
      } else {
        merged.emplace_back(streams[1][ib++], kB);
      }
    }
    std::map<uint32_t, std::vector<int>> out;
    auto collect = [&](const std::vector<PacketRef>& pkts) {
      for (const auto& p : pkts) {
        auto& v = out[p->Header.SSRC];
        // Unwrap against the last output: numbers start at 65000.
        int seq = p->Header.SequenceNumber;
        int unwrapped = seq >= 65000 ? seq - 65000 : seq + 536;
        v.push_back(unwrapped);
      }
    };
    for (const auto& [i, ssrc] : merged) {
      collect(rb->Push(Pkt(static_cast<uint16_t>((65000 + i) & 0xFFFF), 0, ssrc)).Released);
    }
    collect(rb->FlushAll());
    const ReorderMetrics m = rb->Metrics();
    EXPECT_EQ(m.PacketsIn, merged.size());
    EXPECT_EQ(m.PacketsIn, m.PacketsOut + m.LateDrops + m.DuplicateDrops);
    EXPECT_LE(m.QueueDepthMax, std::max<int64_t>(window, 1));
    for (uint32_t ssrc : {kA, kB}) {
      const auto& v = out[ssrc];
      EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
      EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end()) << "a number came out twice";
      EXPECT_EQ(v.size(), static_cast<size_t>(kCount)) << "packets lost";
    }
  }
}

}  // namespace
}  // namespace kvor::reorder
