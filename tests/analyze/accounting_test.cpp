// Per-stream figures of whole captures, checked against values worked out by
// hand: each stream of one capture shows one thing that goes wrong on real
// networks, and the streams are interleaved as they would be on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "analyze/fixtures.hpp"
#include "support/testing.hpp"

namespace kvor::analyze::test {
namespace {

using testing::RtpBuilder;

// One stream as it arrives: the sequence numbers (and timestamps) in arrival
// order, one packet every 20 ms from its start, all from one sender unless
// the test says otherwise.
struct Stream {
  uint32_t SSRC = 0;
  uint8_t PT = 0;
  std::vector<uint16_t> Seqs{};
  std::vector<uint32_t> Timestamps{};         // default: seq x 160
  std::vector<int64_t> Delays{};              // extra arrival delay per packet (ns)
  std::vector<testing::UdpEndpoints> From{};  // per packet; default: one sender
  size_t PayloadSize = 160;
};

std::vector<uint16_t> Range(uint32_t first, uint32_t lastIncl) {
  std::vector<uint16_t> out;
  for (uint32_t s = first; s <= lastIncl; ++s) out.push_back(static_cast<uint16_t>(s));
  return out;
}

// Interleaves the streams by arrival time: stream k starts k ms after T0.
std::vector<Datagram> Interleave(const std::vector<Stream>& streams) {
  std::vector<Datagram> all;
  for (size_t k = 0; k < streams.size(); ++k) {
    const Stream& s = streams[k];
    for (size_t i = 0; i < s.Seqs.size(); ++i) {
      Datagram d;
      d.AtNs = kT0 + static_cast<int64_t>(k) * kMs + static_cast<int64_t>(i) * 20 * kMs +
               (i < s.Delays.size() ? s.Delays[i] : 0);
      const uint32_t ts = i < s.Timestamps.size() ? s.Timestamps[i] : s.Seqs[i] * 160u;
      d.Payload = RtpBuilder().ssrc(s.SSRC).pt(s.PT).seq(s.Seqs[i]).ts(ts).payloadSize(s.PayloadSize).Build();
      if (i < s.From.size()) d.From = s.From[i];
      all.push_back(std::move(d));
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Datagram& a, const Datagram& b) { return a.AtNs < b.AtNs; });
  return all;
}

output::RTPStats RunStreams(const std::vector<Stream>& streams) {
  testing::TempDir dir;
  const std::string path = dir.File("streams.pcap");
  WritePcap(path, Interleave(streams));
  return AnalyzeFile(path);
}

struct Want {
  uint64_t Received;
  uint64_t Expected;
  int64_t Lost;
  uint64_t Duplicates;
  uint64_t OutOfOrder;
  uint32_t HighestSeqExt;
  uint16_t Cycles;
};

void ExpectRow(const output::RTPStats& st, uint32_t ssrc, const Want& w) {
  SCOPED_TRACE(::testing::Message() << "SSRC " << ssrc);
  const auto* r = Row(st, ssrc);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->PacketsReceived, w.Received);
  EXPECT_EQ(r->ExpectedPackets, w.Expected);
  EXPECT_EQ(r->LostPackets, w.Lost);
  EXPECT_EQ(r->DuplicatePackets, w.Duplicates);
  EXPECT_EQ(r->OutOfOrderPackets, w.OutOfOrder);
  EXPECT_EQ(r->HighestSeqExt, w.HighestSeqExt);
  EXPECT_EQ(r->SeqCycles, w.Cycles);
  if (w.Expected != 0) {
    EXPECT_DOUBLE_EQ(r->LossRate, static_cast<double>(w.Lost) * 100 / static_cast<double>(w.Expected));
  }
}

TEST(Accounting, SequenceTroublesPerStream) {
  std::vector<Stream> streams;

  // Validation: ten packets 100..109. The first three validate the stream,
  // and every packet counts from 100 on.
  streams.push_back({.SSRC = 0x100, .Seqs = Range(100, 109)});

  // Loss: 1000..1099 without 1050, 1051 and 1070.
  Stream loss{.SSRC = 0x200, .Seqs = Range(1000, 1099)};
  std::erase_if(loss.Seqs, [](uint16_t s) { return s == 1050 || s == 1051 || s == 1070; });
  streams.push_back(loss);

  // Duplicates: 2000..2049 with 2010 repeated at once and 2020 repeated
  // after 2022.
  Stream dup{.SSRC = 0x300, .Seqs = Range(2000, 2049)};
  dup.Seqs.insert(std::find(dup.Seqs.begin(), dup.Seqs.end(), 2011), 2010);
  dup.Seqs.insert(std::find(dup.Seqs.begin(), dup.Seqs.end(), 2023), 2020);
  streams.push_back(dup);

  // Reordering: 3010 after 3011, and 3030 after 3033.
  Stream reo{.SSRC = 0x400, .Seqs = Range(3000, 3049)};
  std::swap(*std::find(reo.Seqs.begin(), reo.Seqs.end(), 3010),
            *std::find(reo.Seqs.begin(), reo.Seqs.end(), 3011));
  reo.Seqs.erase(std::find(reo.Seqs.begin(), reo.Seqs.end(), 3030));
  reo.Seqs.insert(std::find(reo.Seqs.begin(), reo.Seqs.end(), 3034), 3030);
  streams.push_back(reo);

  // Sequence wrap: 65500..65535 then 0..99.
  Stream wrap{.SSRC = 0x500, .Seqs = Range(65500, 65535)};
  for (uint16_t s : Range(0, 99)) wrap.Seqs.push_back(s);
  streams.push_back(wrap);

  // The sender restarts: 100..149, then 40000..40019.
  Stream restart{.SSRC = 0x600, .Seqs = Range(100, 149)};
  for (uint16_t s : Range(40000, 40019)) restart.Seqs.push_back(s);
  streams.push_back(restart);

  const auto st = RunStreams(streams);
  EXPECT_EQ(st.RTPPackets, 10u + 97 + 52 + 50 + 136 + 70);
  EXPECT_EQ(st.TotalPackets, st.RTPPackets);
  ASSERT_EQ(st.Sessions.size(), streams.size());
  for (size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(st.Sessions[i].SSRC, streams[i].SSRC);

  ExpectRow(st, 0x100,
            {.Received = 10,
             .Expected = 10,
             .Lost = 0,
             .Duplicates = 0,
             .OutOfOrder = 0,
             .HighestSeqExt = 109,
             .Cycles = 0});
  // 97 arrive; 1000..1099 expected.
  ExpectRow(st, 0x200,
            {.Received = 97,
             .Expected = 100,
             .Lost = 3,
             .Duplicates = 0,
             .OutOfOrder = 0,
             .HighestSeqExt = 1099,
             .Cycles = 0});
  // 52 arrive; 2000..2049 expected; more received than expected is no loss.
  ExpectRow(st, 0x300,
            {.Received = 52,
             .Expected = 50,
             .Lost = 0,
             .Duplicates = 2,
             .OutOfOrder = 0,
             .HighestSeqExt = 2049,
             .Cycles = 0});
  ExpectRow(st, 0x400,
            {.Received = 50,
             .Expected = 50,
             .Lost = 0,
             .Duplicates = 0,
             .OutOfOrder = 2,
             .HighestSeqExt = 3049,
             .Cycles = 0});
  // Counting starts at 65500 and ends at 65536 + 99.
  ExpectRow(st, 0x500,
            {.Received = 136,
             .Expected = 136,
             .Lost = 0,
             .Duplicates = 0,
             .OutOfOrder = 0,
             .HighestSeqExt = 65635,
             .Cycles = 1});
  // 40000 is out of range; 40001 confirms the restart, and a new run counts
  // 40000..40019. The run before it stays in the totals: 100..149.
  ExpectRow(st, 0x600,
            {.Received = 50 + 20,
             .Expected = 50 + 20,
             .Lost = 0,
             .Duplicates = 0,
             .OutOfOrder = 0,
             .HighestSeqExt = 40019,
             .Cycles = 0});
  EXPECT_EQ(Row(st, 0x600)->SequenceRestarts, 1u);
  EXPECT_EQ(st.Anomalies.SequenceRestarts, 1u);

  EXPECT_EQ(st.Anomalies.TotalLost, 3);
  EXPECT_EQ(st.Anomalies.TotalDuplicates, 2u);
  EXPECT_EQ(st.Anomalies.TotalOutOfOrder, 2u);
  EXPECT_EQ(st.Summary.TotalSSRCs, 6);
}

// Datagrams that look like RTP but carry random sequence numbers (any UDP
// flow whose first byte has the version bits of RTP) are never taken for a
// stream: every packet shows as received, nothing is expected or lost.
TEST(Accounting, RandomSequenceNumbersNeverValidate) {
  std::mt19937 rng(20240501);  // the same numbers on every platform
  Stream noise{.SSRC = 0x900};
  for (int i = 0; i < 3000; ++i) noise.Seqs.push_back(static_cast<uint16_t>(rng() >> 16));
  const auto st = RunStreams({noise});
  ExpectRow(st, 0x900,
            {.Received = 3000,
             .Expected = 0,
             .Lost = 0,
             .Duplicates = 0,
             .OutOfOrder = 0,
             .HighestSeqExt = noise.Seqs.back(),
             .Cycles = 0});
  EXPECT_EQ(st.Anomalies.TotalLost, 0);
  EXPECT_EQ(st.Summary.AvgLossRate, 0);
}

TEST(Accounting, JitterAcrossATimestampWrap) {
  // PCMU (8000 Hz), 20 ms apart with timestamps 160 apart, wrapping between
  // the seventh and the eighth packet. On schedule the jitter stays 0; the
  // eighth packet, 10 ms late, gives D = +80 for itself and -80 for the next.
  Stream steady{.SSRC = 0x700, .PT = 0, .Seqs = Range(1, 10)};
  Stream late{.SSRC = 0x701, .PT = 0, .Seqs = Range(1, 10)};
  for (uint32_t i = 0; i < 10; ++i) {
    steady.Timestamps.push_back(0xFFFFFC00u + i * 160u);
    late.Timestamps.push_back(0xFFFFFC00u + i * 160u);
    late.Delays.push_back(i == 7 ? 10 * kMs : 0);
  }
  ASSERT_LT(late.Timestamps[7], late.Timestamps[6]);  // the wrap is where the delay is
  const auto st = RunStreams({steady, late});

  const auto* s = Row(st, 0x700);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Jitter, 0);
  EXPECT_EQ(s->JitterMs, 0);

  const auto* l = Row(st, 0x701);
  ASSERT_NE(l, nullptr);
  // 5 after the late packet, 9.6875 after the next, then 15/16 of that.
  EXPECT_DOUBLE_EQ(l->Jitter, 9.08203125);
  EXPECT_DOUBLE_EQ(l->JitterMs, 9.08203125 * 1000 / 8000);
  EXPECT_DOUBLE_EQ(st.Summary.AvgJitterMs, 9.08203125 * 1000 / 8000 / 2);
}

TEST(Accounting, SenderChangesAndRates) {
  const testing::UdpEndpoints a{.Src = {10, 0, 0, 1}, .SrcPort = 5000};
  const testing::UdpEndpoints b{.Src = {10, 0, 0, 9}, .SrcPort = 5000};
  const testing::UdpEndpoints aOtherPort{.Src = {10, 0, 0, 1}, .SrcPort = 6000};
  // Sender IPs A, A, B, A: two changes. The port alone changing is none.
  Stream moved{.SSRC = 0x800, .Seqs = Range(1, 4), .From = {a, a, b, a}};
  Stream port{.SSRC = 0x801, .Seqs = Range(1, 4), .From = {a, aOtherPort, a, aOtherPort}};
  // 136 packets of 12 + 160 bytes over 135 x 20 ms.
  Stream rate{.SSRC = 0x802, .Seqs = Range(1, 136)};
  const auto st = RunStreams({moved, port, rate});

  ASSERT_NE(Row(st, 0x800), nullptr);
  EXPECT_EQ(Row(st, 0x800)->SourceIPChanges, 2);
  ASSERT_NE(Row(st, 0x801), nullptr);
  EXPECT_EQ(Row(st, 0x801)->SourceIPChanges, 0);

  const auto* r = Row(st, 0x802);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->BytesReceived, 136u * 172u);
  EXPECT_EQ(r->LastSeen - r->FirstSeen, std::chrono::milliseconds(2700));
  EXPECT_DOUBLE_EQ(r->PacketsPerSecond, 136 / 2.7);
  EXPECT_DOUBLE_EQ(r->BitrateKbps, 136.0 * 172 * 8 / 2.7 / 1000);
  EXPECT_EQ(r->PayloadType, 0);
  EXPECT_EQ(st.Summary.TotalBytes, (4u + 4u + 136u) * 172u);
}

}  // namespace
}  // namespace kvor::analyze::test
