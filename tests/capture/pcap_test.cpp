// PCAPCapture: classic PCAP and PCAPNG files built field by field, every link
// type and frame shape the decoder knows, damaged lengths at their limits,
// pacing, and the public captures of the shared test data.
#include "capture/pcap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "capture/errors.hpp"
#include "core/format.hpp"
#include "rtp/header.hpp"
#include "support/capture_writer.hpp"
#include "support/log_capture.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::capture {
namespace {

using testing::Bytes;
using testing::PcapMagic;
using testing::PcapngWriter;
using testing::PcapWriter;

// 2023-11-14 22:13:20 UTC plus a nanosecond part with all digits set.
constexpr int64_t kT0 = 1700000000'123456789;

// One ReadPacket result: a packet or an error message.
struct Outcome {
  // Exactly one of pkt and err carries the result, as ok says.
  bool ok = false;
  Packet pkt;
  core::Error err;
};

// Reads until end of input (at most limit calls); the end itself is not listed.
std::vector<Outcome> ReadAll(PCAPCapture& c, size_t limit = 100000) {
  std::vector<Outcome> out;
  core::Context ctx;
  // limit bounds the loop, so a reader that never reaches the end fails a size check instead of
  // hanging the test.
  for (size_t i = 0; i < limit; ++i) {
    auto r = c.ReadPacket(ctx);
    // Only ErrEOF ends the loop. ErrUnexpectedEOF and per-record errors are kept as outcomes, and
    // reading goes on, which is how the tests see a damaged record followed by the next one.
    if (!r && r.error().is(core::ErrEOF)) break;
    Outcome o;
    o.ok = r.has_value();
    if (r) {
      o.pkt = std::move(*r);
    } else {
      o.err = r.error();
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<Outcome> ReadFile(const std::string& path) {
  // An open failure becomes a test failure and returns no outcomes, so any size assertion after it
  // fails as well.
  auto c = NewPCAPCapture(path);
  if (!c) {
    ADD_FAILURE() << path << ": " << c.error().message();
    return {};
  }
  auto out = ReadAll(**c);
  // Close runs after every read and is expected to succeed; the returned packets are still used
  // after it, which relies on their Owner keeping the bytes alive.
  EXPECT_TRUE((*c)->Close());
  return out;
}

class PcapTest : public ::testing::Test {
 protected:
  // Each test writes into its own temporary directory. The default name in.pcap is what tests
  // rebuild through dir.File("in.pcap") when they check messages that contain the path.
  std::string Save(const Bytes& data, const std::string& name = "in.pcap") {
    std::string path = dir.File(name);
    testing::WriteFile(path, data);
    return path;
  }
  std::vector<Outcome> Read(const Bytes& data) { return ReadFile(Save(data)); }

  testing::TempDir dir;
};

// A fixed SSRC and a chosen sequence; the 12-byte RTP header plus the payload gives the size, e.g.
// Rtp(9, 160) is 172 bytes.
Bytes Rtp(uint16_t seq, size_t payload = 20) {
  return testing::RtpBuilder().seq(seq).ssrc(0xCAFE0001).payloadSize(payload).Build();
}

Bytes Udp(const Bytes& payload) { return testing::UdpDatagram(5000, 5004, payload); }
Bytes V4(const Bytes& payload) { return testing::IPv4Packet({}, Udp(payload)); }

std::string Payload(const Outcome& o) { return std::string(o.pkt.Data.begin(), o.pkt.Data.end()); }
std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }
// n must not exceed b.size(); the cases use it to cut a packet one byte short of a header.
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
// Concatenation by value, so the left operand is copied and the argument stays unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void ExpectPacket(const Outcome& o, const Bytes& payload, const std::string& src) {
  // A failing ASSERT returns only from this helper, so the calling test goes on with its other
  // outcomes.
  ASSERT_TRUE(o.ok) << o.err.message();
  EXPECT_EQ(Payload(o), AsString(payload));
  EXPECT_EQ(o.pkt.SourceAddr.String(), src);
}

// ---- Classic PCAP ------------------------------------------------------------

TEST_F(PcapTest, FourClassicMagicsGiveIdenticalPacketsAndTimes) {
  // The four classic magic numbers differ in byte order and in whether the fraction field counts
  // microseconds or nanoseconds; all must give the same packets.
  struct Case {
    const char* name;
    PcapMagic magic;
    int64_t wantNanosPart;  // of kT0: microsecond files truncate
  } cases[] = {
      {"usec LE", PcapMagic::MicroLE, 123456000},
      {"usec BE", PcapMagic::MicroBE, 123456000},
      {"nsec LE", PcapMagic::NanoLE, 123456789},
      {"nsec BE", PcapMagic::NanoBE, 123456789},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcapWriter w(1, c.magic);
    // Three records 20 ms apart, classified by content: an RTP packet, an RTCP sender report, and
    // three bytes that are neither.
    w.Add(kT0, testing::EthernetUdp(Rtp(1)));
    w.Add(kT0 + 20'000'000, testing::EthernetUdp(testing::RtcpSenderReport(7)));
    w.Add(kT0 + 40'000'000, testing::EthernetUdp(Bytes{1, 2, 3}));
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 3u);
    ExpectPacket(got[0], Rtp(1), "10.0.0.1:5000");
    EXPECT_EQ(rtp::PacketKindName(got[0].pkt.Kind), "rtp");
    EXPECT_EQ(rtp::PacketKindName(got[1].pkt.Kind), "rtcp");
    EXPECT_EQ(rtp::PacketKindName(got[2].pkt.Kind), "unknown");
    for (int i = 0; i < 3; ++i) {
      // For example, record 2 of a microsecond file is expected at 1700000000'123456000 +
      // 40'000'000, because the writer truncates kT0's fraction to 123456 µs.
      EXPECT_EQ(core::UnixNanos(got[i].pkt.ReceivedAt),
                1700000000'000000000 + c.wantNanosPart + i * 20'000'000);
    }
  }
}

TEST_F(PcapTest, PacketBytesOutliveTheReader) {
  PcapWriter w;
  w.Add(kT0, testing::EthernetUdp(Rtp(9, 160)));
  // The copy outlives the reader created inside the block; its Owner must keep the bytes valid
  // after the reader is closed and destroyed.
  Packet kept;
  {
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 1u);
    kept = got[0].pkt;
  }
  // 12 bytes of RTP header plus the 160-byte payload.
  ASSERT_EQ(kept.Data.size(), 172u);
  ASSERT_TRUE(kept.Owner);
  auto parsed = rtp::ParseRTPPacket(kept);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Header.SequenceNumber, 9);
  EXPECT_EQ(parsed->Payload.size(), 160u);
}

TEST_F(PcapTest, KeptPacketsStayIntactWhileTheReaderReadsOn) {
  // Packets are views into the reader's buffer. Holding them (as the reorder
  // buffer does) across many buffer refills must never let the reader write
  // over their bytes. 30000 records of ~220 bytes cross several refills.
  PcapWriter w;
  constexpr uint16_t kCount = 30000;
  // Payloads from 150 to 199 bytes, cycling with i % 50, so record ends fall at changing places in
  // the buffer instead of lining up with refills.
  for (uint16_t i = 0; i < kCount; ++i) {
    w.Add(kT0 + i, testing::EthernetUdp(Rtp(i, static_cast<size_t>(150 + i % 50))));
  }
  auto got = Read(w.Data());
  ASSERT_EQ(got.size(), kCount);
  for (uint16_t i = 0; i < kCount; ++i) {
    // ASSERT stops at the first bad record instead of reporting thousands of follow-on failures.
    ASSERT_TRUE(got[i].ok);
    Bytes want = Rtp(i, static_cast<size_t>(150 + i % 50));
    ASSERT_EQ(Bytes(got[i].pkt.Data.begin(), got[i].pkt.Data.end()), want) << "record " << i;
  }
}

// Large files are read ahead on another thread in blocks, with the unread end
// of one block carried into the next. Read in small blocks (64 KiB, so that
// records and a 300 KB non-packet block straddle many block ends) and packet
// by packet into one reused record as the run loop does, the packets must be
// those of a plain read, and packets kept meanwhile must stay intact.
TEST_F(PcapTest, ReadAheadDeliversWhatAPlainReadDoes) {
  // Passed as NewPCAPCapture's second argument, the size of each read-ahead block.
  constexpr size_t kBlock = 64 * 1024;
  PcapngWriter n;
  n.Interface(1);
  PcapWriter w;
  std::vector<Bytes> want;
  for (uint16_t i = 0; i < 6000; ++i) {
    // Payload sizes from 100 to 1299 bytes, stepping by 37 modulo 1200, so records cut across
    // block ends at many different offsets.
    Bytes rtp = Rtp(i, static_cast<size_t>(100 + (i * 37) % 1200));
    w.Add(kT0 + i * 1000, testing::EthernetUdp(rtp));
    // PCAPNG timestamps are written in microseconds, one apart; the classic file gets i*1000 ns,
    // the same spacing.
    n.Packet(static_cast<uint64_t>(kT0 / 1000 + i), testing::EthernetUdp(rtp));
    // Longer than the head room a block keeps for the end of the one before.
    if (i == 3000) n.Block(0x0BAD, Bytes(300 * 1024, 0x5A));
    want.push_back(std::move(rtp));
  }
  for (const auto& [name, data] : {std::pair{"pcap", w.Data()}, std::pair{"pcapng", n.Data()}}) {
    SCOPED_TRACE(name);
    // At least four blocks of data, so reading goes through read-ahead and not through a single
    // buffer.
    ASSERT_GT(data.size(), 4 * kBlock);  // large enough to be read ahead
    auto c = NewPCAPCapture(Save(data, std::string("ahead.") + name), kBlock);
    ASSERT_TRUE(c) << c.error().message();
    core::Context ctx;
    Packet pkt;
    std::vector<Packet> kept;
    size_t i = 0;
    // The loop may run one step past the last packet so that the read which reports ErrEOF happens
    // inside it; an extra packet trips the ASSERT_LT.
    for (; i <= want.size(); ++i) {
      // ReadInto refills the same pkt each time, as the run loop does, so any bytes left over from
      // the previous packet would show up as a mismatch.
      auto st = (*c)->ReadInto(ctx, pkt);
      if (!st) {
        EXPECT_TRUE(st.error().is(core::ErrEOF)) << st.error().message();
        break;
      }
      ASSERT_LT(i, want.size());
      ASSERT_EQ(Bytes(pkt.Data.begin(), pkt.Data.end()), want[i]) << "packet " << i;
      // Every seventh packet is copied, so kept[k] is packet k*7, checked after Close once the
      // reader has moved far past it.
      if (i % 7 == 0) kept.push_back(pkt);
    }
    EXPECT_EQ(i, want.size());
    EXPECT_TRUE((*c)->Close());
    for (size_t k = 0; k < kept.size(); ++k) {
      ASSERT_EQ(Bytes(kept[k].Data.begin(), kept[k].Data.end()), want[k * 7]) << "kept packet " << k * 7;
    }
  }
}

TEST_F(PcapTest, OutOfRangeFractionCarriesIntoSeconds) {
  // A microsecond fraction of 1.5 s, as some broken writers produce: kept as
  // an offset rather than dropped.
  PcapWriter w;
  Bytes frame = testing::EthernetUdp(Rtp(1));
  auto len = static_cast<uint32_t>(frame.size());
  // Raw fields: 100 seconds, a fraction of 1'500'000 µs, and captured and original lengths equal
  // to the frame size.
  w.AddRaw(100, 1'500'000, len, len, frame);
  auto got = Read(w.Data());
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].ok);
  // 100 s plus 1.5 s is 101.5 s, here in nanoseconds.
  EXPECT_EQ(core::UnixNanos(got[0].pkt.ReceivedAt), 101'500000000);
}

// A record whose time lies years from the record before is damaged (fuzzed
// files put 1970 between two records of 2007); the records after it are
// measured against the last record taken. A year exactly is still a gap.
TEST_F(PcapTest, RecordTimeThatJumpsByYearsIsADamagedRecord) {
  constexpr int64_t kSec = 1'000'000'000;
  // 365 days in nanoseconds; a jump of exactly this size still passes as a gap.
  constexpr int64_t kYear = 365LL * 24 * 3600 * kSec;
  struct Case {
    const char* name;
    std::vector<int64_t> times;  // unix nanoseconds of the records in order
    std::vector<bool> taken;     // whether each record is delivered
  } cases[] = {
      {"1970 between records of 2007",
       {kT0, 38284 * kSec, kT0 + kSec, 16815500 * kSec, kT0 + 2 * kSec},
       {true, false, true, false, true}},
      {"a year forward is a gap", {kT0, kT0 + kYear}, {true, true}},
      {"a year and a microsecond is damage", {kT0, kT0 + kYear + 1000, kT0 + kSec}, {true, false, true}},
      {"a year back is a gap", {kT0, kT0 - kYear}, {true, true}},
      {"a year and a microsecond back is damage", {kT0, kT0 - kYear - 1000}, {true, false}},
      // Captures of different years put together: the record after the
      // jump follows it closely, as traffic does.
      {"captures of two years put together",
       {kT0, kT0 + 2 * kYear, kT0 + 2 * kYear + 20'000'000},
       {true, true, true}},
      {"a fuzzed record that repeats",
       {kT0, 38284 * kSec, 38284 * kSec, kT0 + kSec},
       {true, false, false, true}},
      {"the record after the jump is a minute and a microsecond on",
       {kT0, kT0 + 2 * kYear, kT0 + 2 * kYear + 60 * kSec + 1000},
       {true, false, false}},
      // A damaged first record: a record that follows it closely takes over
      // at once, sparse ones once eight agree.
      {"the capture's clock is found at once", {38284 * kSec, kT0, kT0 + kSec}, {true, true, true}},
      {"the capture's clock is found again",
       {38284 * kSec, kT0, kT0 + 120 * kSec, kT0 + 240 * kSec, kT0 + 360 * kSec, kT0 + 480 * kSec,
        kT0 + 600 * kSec, kT0 + 720 * kSec, kT0 + 840 * kSec, kT0 + 960 * kSec},
       {true, false, false, false, false, false, false, false, true, true}},
  };
  // In the last case the first record is taken. The next seven, 120 s apart, are refused while
  // they are too sparse to agree, and the eighth record that agrees (index 8) and the one after
  // are delivered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcapWriter w;
    for (size_t i = 0; i < c.times.size(); ++i)
      w.Add(c.times[i], testing::EthernetUdp(Rtp(static_cast<uint16_t>(i))));
    const auto got = Read(w.Data());
    ASSERT_EQ(got.size(), c.times.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].ok, c.taken[i]);
      if (got[i].ok) {
        // The classic writer stores microseconds, so expected times are truncated: kT0 becomes
        // ...123456000.
        EXPECT_EQ(core::UnixNanos(got[i].pkt.ReceivedAt), c.times[i] / 1000 * 1000);
      } else {
        // A refused record is still one outcome carrying ErrBadTimestamp, so got.size() matches
        // the number of records written.
        EXPECT_TRUE(got[i].err.is(ErrBadTimestamp)) << got[i].err.message();
      }
    }
  }
  // PCAPNG alike; the message says how far and what the limit is.
  testing::PcapngWriter w;
  w.Interface(1);
  // Without a resolution option, PCAPNG timestamps count microseconds, so kT0 is divided by 1000.
  const uint64_t t0 = kT0 / 1000;
  // 38284'000000 µs is 38284 s. The jump from kT0 is -(1700000000 - 38284) / 86400 = -19675.48
  // days, reported as -19675.
  w.Packet(t0, testing::EthernetUdp(Rtp(1))).Packet(38284'000000, testing::EthernetUdp(Rtp(2)));
  // 20 ms after the first record, measured against the last record taken and not against the
  // refused one, so it is delivered.
  w.Packet(t0 + 20000, testing::EthernetUdp(Rtp(3)));
  const auto got = Read(w.Data());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[1].err.message(), "packet time jumps -19675 days from the record before (limit 365)");
  ExpectPacket(got[2], Rtp(3), "10.0.0.1:5000");
}

TEST_F(PcapTest, FcsBitsOfTheClassicLinkTypeWordAreIgnored) {
  // 0x30000001: Ethernet with a 6-byte frame check sequence flagged in bits 28-31.
  Bytes frame = testing::EthernetUdp(Rtp(1));
  // Four trailing bytes after the datagram; the UDP length bounds the payload, so they never reach
  // Data.
  Bytes withFcs = frame;
  withFcs.insert(withFcs.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  PcapWriter w(0x30000001);
  w.Add(kT0, withFcs);
  auto got = Read(w.Data());
  ASSERT_EQ(got.size(), 1u);
  ExpectPacket(got[0], Rtp(1), "10.0.0.1:5000");

  // Only the upper bits flag an FCS; bits set in between make the whole word an unknown link type.
  PcapWriter reserved(0x00300001);  // reserved bits set: not a link type we know
  reserved.Add(kT0, frame);
  got = Read(reserved.Data());
  ASSERT_EQ(got.size(), 1u);
  // The file still opens, and each record fails with the same message.
  EXPECT_EQ(got[0].err.message(), "unsupported PCAP format");
}

// ---- PCAPNG ------------------------------------------------------------------

TEST_F(PcapTest, PcapngBothByteOrdersReadAlike) {
  // The same blocks written in each byte order must read identically, fields and times alike.
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    PcapngWriter w(bigEndian);
    w.Interface(1);
    w.Packet(1700000000'123456, testing::EthernetUdp(Rtp(1)));
    w.Packet(1700000000'143456, testing::EthernetUdp(Rtp(2, 3)));  // 3-byte payload: block padding
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 2u);
    ExpectPacket(got[0], Rtp(1), "10.0.0.1:5000");
    ExpectPacket(got[1], Rtp(2, 3), "10.0.0.1:5000");
    EXPECT_EQ(core::UnixNanos(got[0].pkt.ReceivedAt), 1700000000'123456000);
    EXPECT_EQ(core::UnixNanos(got[1].pkt.ReceivedAt), 1700000000'143456000);
  }
}

TEST_F(PcapTest, PcapngBlocksOtherThanPacketsAreSkipped) {
  // The section header carries a text option that the reader must step over.
  PcapngWriter w(false, {testing::TextOption(2, "test hardware")});
  w.NameResolution();
  w.Block(0x00000BAD, Bytes(10, 0xEE));  // custom/unknown block before the interface
  w.Interface(1, {testing::TextOption(2, "eth0")});
  w.InterfaceStatistics(0, 1);
  w.Packet(1, testing::EthernetUdp(Rtp(1)));
  // A simple packet block is skipped: seq 99 never appears among the three outcomes.
  w.SimplePacket(testing::EthernetUdp(Rtp(99)));
  w.Block(0x40000BAD, Bytes(3, 0xEE));
  w.Interface(101);  // a second interface, raw IP
  // An enhanced packet on interface 0 with a comment option; options after the packet data must
  // not change the payload.
  w.Packet(2, testing::EthernetUdp(Rtp(2)), 0, {testing::TextOption(1, "comment")});
  w.NameResolution();
  w.InterfaceStatistics(1, 2);
  // Interface 1 is raw IP (101), so the packet is written without an Ethernet header.
  w.Packet(3, V4(Rtp(3)), 1);
  auto got = Read(w.Data());
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) ExpectPacket(got[i], Rtp(static_cast<uint16_t>(i + 1)), "10.0.0.1:5000");
}

// Two interfaces of one capture, each read with its own settings: the first
// Ethernet in nanoseconds, the second raw IP in microseconds, packets of the
// two interleaved. The same instant comes out the same from both.
TEST_F(PcapTest, PcapngEveryInterfaceHasItsOwnLinkTypeAndResolution) {
  constexpr uint64_t sec = 1700000000;
  PcapngWriter w;
  w.Interface(1, {testing::TsResolOption(9)});
  w.Interface(101, {testing::TsResolOption(6)});
  w.Packet(sec * 1000000000 + 123456789, testing::EthernetUdp(Rtp(1)), 0);
  w.Packet(sec * 1000000 + 123457, V4(Rtp(2)), 1);
  w.Packet(sec * 1000000000 + 200000000, testing::EthernetUdp(Rtp(3)), 0);
  w.Packet(sec * 1000000 + 200000, V4(Rtp(4)), 1);
  auto got = Read(w.Data());
  ASSERT_EQ(got.size(), 4u);
  // The second interface counts microseconds: 123457 µs becomes 123457000 ns, and 200000 µs meets
  // the first interface's 200000000 ns.
  const int64_t want[] = {1700000000'123456789, 1700000000'123457000, 1700000000'200000000,
                          1700000000'200000000};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ExpectPacket(got[i], Rtp(static_cast<uint16_t>(i + 1)), "10.0.0.1:5000");
    EXPECT_EQ(core::UnixNanos(got[i].pkt.ReceivedAt), want[i]);
  }
}

// An enhanced packet block naming an interface the section does not describe
// is a damaged record: an error for that one read, and the next block is read.
// Numbers count from 0 again in every section; an interface whose description
// is too short keeps its number.
TEST_F(PcapTest, PcapngPacketOfAnUnknownInterfaceIsADamagedRecord) {
  PcapngWriter w;
  w.Interface(1);
  w.Packet(1, testing::EthernetUdp(Rtp(1)), 0);
  // This packet names interface 1 before any such interface exists, so it becomes got[1], an
  // ErrUnknownInterface error.
  w.Packet(2, testing::EthernetUdp(Rtp(2)), 1);  // no interface 1 yet
  w.RawBlock(1, 16, Bytes(4, 0));                // interface 1: too short to describe anything
  w.Interface(101);                              // interface 2
  w.Packet(3, testing::EthernetUdp(Rtp(3)), 1);
  // Interface 2 is raw IP, so the IPv4 packet is read without Ethernet.
  w.Packet(4, V4(Rtp(4)), 2);
  // A new section resets interface numbering to 0.
  w.Section(false);
  w.Packet(5, testing::EthernetUdp(Rtp(5)), 0);  // the new section describes none yet
  w.Interface(101);
  w.Packet(6, V4(Rtp(6)), 0);
  auto got = Read(w.Data());
  // Seven outcomes: five packets and two errors. The too-short description is an error of its own,
  // yet it keeps number 1, so packet 3 on it fails with ErrUnsupportedFormat.
  ASSERT_EQ(got.size(), 7u);
  ExpectPacket(got[0], Rtp(1), "10.0.0.1:5000");
  EXPECT_TRUE(got[1].err.is(ErrUnknownInterface));
  EXPECT_EQ(got[1].err.message(), "enhanced packet block names interface 1; the section describes 1");
  EXPECT_EQ(got[2].err.message(), "interface description block total length 16 is below the minimum 20");
  EXPECT_TRUE(got[3].err.is(ErrUnsupportedFormat)) << got[3].err.message();
  ExpectPacket(got[4], Rtp(4), "10.0.0.1:5000");
  EXPECT_EQ(got[5].err.message(), "enhanced packet block names interface 0; the section describes 0");
  ExpectPacket(got[6], Rtp(6), "10.0.0.1:5000");
  // The new section's interface has no resolution option, so 6 µs is 6000 ns.
  EXPECT_EQ(core::UnixNanos(got[6].pkt.ReceivedAt), 6000);
}

TEST_F(PcapTest, PcapngLaterSectionInEitherByteOrderIsFramedByItsOwnMagic) {
  // All four combinations of byte order, so the second section must be framed by its own magic and
  // not by the first section's order.
  for (bool firstBig : {false, true}) {
    for (bool secondBig : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "first big " << firstBig << ", second big " << secondBig);
      PcapngWriter w(firstBig);
      w.Interface(1, {testing::TsResolOption(9)});
      w.Packet(1000, testing::EthernetUdp(Rtp(1)));
      w.Section(secondBig);
      w.Interface(101, {testing::TsResolOption(3)});  // the new section's interface 0
      w.InterfaceStatistics(0, 5);
      w.Packet(2000, V4(Rtp(2)));
      auto got = Read(w.Data());
      ASSERT_EQ(got.size(), 2u);
      ExpectPacket(got[0], Rtp(1), "10.0.0.1:5000");
      // 1000 units at 10^-9 is 1000 ns.
      EXPECT_EQ(core::UnixNanos(got[0].pkt.ReceivedAt), 1000);
      ExpectPacket(got[1], Rtp(2), "10.0.0.1:5000");
      // The second section's interface counts milliseconds: 2000 ms is 2 s.
      EXPECT_EQ(core::UnixNanos(got[1].pkt.ReceivedAt), 2000'000'000);
    }
  }
}

TEST_F(PcapTest, PcapngTimestampResolutionOfTheInterface) {
  constexpr uint64_t sec = 1700000000;
  struct Case {
    const char* name;
    std::vector<testing::PcapngOption> options;
    uint64_t timestamp;
    int64_t want;
  } cases[] = {
      {"absent: microseconds", {}, sec * 1000000 + 123456, 1700000000'123456000},
      {"10^-6", {testing::TsResolOption(6)}, sec * 1000000 + 123456, 1700000000'123456000},
      {"10^-9", {testing::TsResolOption(9)}, sec * 1000000000 + 123456789, 1700000000'123456789},
      {"10^-3", {testing::TsResolOption(3)}, sec * 1000 + 123, 1700000000'123000000},
      {"10^0", {testing::TsResolOption(0)}, sec, 1700000000'000000000},
      // 10^-12: picoseconds truncate to nanoseconds.
      {"10^-12",
       {testing::TsResolOption(12)},
       1000000'000000000'000ull + 123456789'999ull,
       1000000'123456789},
      // 2^-20: 2^19 units are half a second.
      {"2^-20", {testing::TsResolOption(0x80 | 20)}, (sec << 20) | (1u << 19), 1700000000'500000000},
      // 2^-30: one unit is 0.93 ns, truncated to 0.
      {"2^-30", {testing::TsResolOption(0x80 | 30)}, (sec << 30) | 1u, 1700000000'000000000},
      // 2^-63: the finest binary unit; 2^62 units are half a second.
      {"2^-63", {testing::TsResolOption(0x80 | 63)}, 1ull << 62, 500000000},
      // 10^-19 is the finest decimal unit.
      {"10^-19", {testing::TsResolOption(19)}, 10'000'000'000'000'000'000ull, 1'000000000},
      // Absurd resolutions are ignored: microseconds.
      {"10^-20 ignored", {testing::TsResolOption(20)}, 1000000, 1'000000000},
      {"2^-64 ignored", {testing::TsResolOption(0x80 | 64)}, 1000000, 1'000000000},
      {"2^-127 ignored", {testing::TsResolOption(0xFF)}, 1000000, 1'000000000},
      // Malformed (length 2) is ignored; a repeated one loses to the first.
      {"bad length ignored", {{9, Bytes{9, 9}}}, 1000000, 1'000000000},
      {"first of two wins", {testing::TsResolOption(3), testing::TsResolOption(9)}, 1000, 1'000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcapngWriter w;
    // The first interface uses nanoseconds, so a case that falls back to microseconds shows the
    // default is applied per interface and not taken from an earlier one.
    w.Interface(1, {testing::TsResolOption(9)});
    w.Interface(1, c.options);
    // The packet names interface 1, the case's interface, whose options decide the resolution.
    w.Packet(c.timestamp, testing::EthernetUdp(Rtp(1)), 1);
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].ok) << got[0].err.message();
    EXPECT_EQ(core::UnixNanos(got[0].pkt.ReceivedAt), c.want);
  }
}

TEST_F(PcapTest, PcapngTimestampBeyondTimePointRangeIsAnErrorForThatPacket) {
  PcapngWriter w;
  w.Interface(1);  // microseconds: 2^63 ns is reached at about 9.2e15 us
  w.Packet(9223372036854775ull, testing::EthernetUdp(Rtp(1)));  // last representable microsecond
  w.Packet(9223372036854776ull, testing::EthernetUdp(Rtp(2)));
  w.Packet(~0ull, testing::EthernetUdp(Rtp(3)));
  // Compared with the last record taken (got[0]), not with the two refused ones, so it is
  // delivered.
  w.Packet(9223372036000000ull, testing::EthernetUdp(Rtp(4)));  // within a year of the first
  auto got = Read(w.Data());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[1].err.message(), "packet timestamp 9223372036854776 is out of range");
  // ~0 µs is also beyond the range of a nanosecond time point.
  EXPECT_TRUE(got[2].err.is(ErrBadTimestamp));
  ExpectPacket(got[3], Rtp(4), "10.0.0.1:5000");
}

TEST_F(PcapTest, PcapngWithoutInterfaceOpensAndEnds) {
  PcapngWriter w;
  // No interface has been described, so this packet cannot be decoded.
  w.Packet(1, testing::EthernetUdp(Rtp(1)));  // before any interface: a damaged record
  auto c = NewPCAPCapture(Save(w.Data()));
  ASSERT_TRUE(c) << c.error().message();
  core::Context ctx;
  auto first = (*c)->ReadPacket(ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ErrUnknownInterface)) << first.error().message();
  // Once the input ends, every further read keeps returning ErrEOF.
  for (int i = 0; i < 2; ++i) {
    auto r = (*c)->ReadPacket(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::ErrEOF));
  }
}

// ---- Link types and frames ---------------------------------------------------

struct FrameCase {
  const char* name;
  uint32_t linkType;
  Bytes frame;
  std::string wantSource;
};

// Each extension is given to the header builder, which writes it between the IPv6 header and UDP.
Bytes V6(const Bytes& payload, std::vector<testing::IPv6Extension> ext = {}) {
  testing::IPv6Header h;
  h.Extensions = std::move(ext);
  return testing::IPv6Packet(h, Udp(payload));
}

TEST_F(PcapTest, EveryLinkTypeAndNetworkLayerYieldsTheDatagram) {
  const Bytes p = Rtp(5);
  const std::string v4 = "10.0.0.1:5000";
  const std::string v6 = "[fd00::1]:5000";
  testing::IPv4Header withOptions;
  withOptions.Options = Bytes(4, 1);  // header length 24
  testing::IPv4Header maxOptions;
  maxOptions.Options = Bytes(40, 1);  // header length 60
  testing::IPv4Header dontFragment;   // DF alone is no fragment
  Bytes dfPacket = testing::IPv4Packet(dontFragment, Udp(p));
  // Byte 6 of the IPv4 header holds the flags; 0x40 sets only DF, leaving MF and the fragment
  // offset zero, so the packet is whole.
  dfPacket[6] = 0x40;

  std::vector<FrameCase> cases = {
      {"ethernet IPv4", 1, testing::EthernetFrame(0x0800, V4(p)), v4},
      {"ethernet IPv6", 1, testing::EthernetFrame(0x86DD, V6(p)), v6},
      {"802.1Q", 1, testing::EthernetFrame(0x0800, V4(p), {{0x8100, 107}}), v4},
      {"QinQ", 1, testing::EthernetFrame(0x0800, V4(p), {{0x88A8, 4006}, {0x8100, 20}}), v4},
      {"three tags", 1, testing::EthernetFrame(0x86DD, V6(p), {{0x88A8, 1}, {0x8100, 2}, {0x8100, 3}}), v6},
      {"IPv4 options 24", 1, testing::EthernetFrame(0x0800, testing::IPv4Packet(withOptions, Udp(p))), v4},
      {"IPv4 options 60", 1, testing::EthernetFrame(0x0800, testing::IPv4Packet(maxOptions, Udp(p))), v4},
      {"IPv4 DF", 1, testing::EthernetFrame(0x0800, dfPacket), v4},
      {"IPv6 hop-by-hop, routing, destination options", 1,
       testing::EthernetFrame(0x86DD, V6(p, {{0, 8}, {43, 24}, {60, 16}})), v6},
      {"IPv6 atomic fragment", 1, testing::EthernetFrame(0x86DD, V6(p, {{60, 8}, {44}})), v6},
      {"SLL v1 IPv4", 113, testing::SllFrame(0x0800, V4(p)), v4},
      {"SLL v1 IPv6", 113, testing::SllFrame(0x86DD, V6(p)), v6},
      {"SLL v1 VLAN", 113, testing::SllFrame(0x8100, Bytes{0x00, 0x07, 0x08, 0x00} + V4(p)), v4},
      {"SLL v2 IPv4", 276, testing::Sll2Frame(0x0800, V4(p)), v4},
      {"SLL v2 IPv6", 276, testing::Sll2Frame(0x86DD, V6(p)), v6},
      {"null LE AF_INET", 0, testing::LoopbackFrame(2, V4(p), false), v4},
      {"null BE AF_INET", 0, testing::LoopbackFrame(2, V4(p), true), v4},
      {"null AF_INET6 24", 0, testing::LoopbackFrame(24, V6(p), false), v6},
      {"null AF_INET6 28", 0, testing::LoopbackFrame(28, V6(p), true), v6},
      {"null AF_INET6 30", 0, testing::LoopbackFrame(30, V6(p), false), v6},
      {"loop AF_INET", 108, testing::LoopbackFrame(2, V4(p), true), v4},
      {"loop AF_INET6", 108, testing::LoopbackFrame(24, V6(p), true), v6},
      {"raw 101 IPv4", 101, V4(p), v4},
      {"raw 101 IPv6", 101, V6(p), v6},
      {"raw 12", 12, V4(p), v4},
      {"raw 14", 14, V6(p), v6},
      {"IPv4 228", 228, V4(p), v4},
      {"IPv6 229", 229, V6(p), v6},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    PcapWriter w(c.linkType);
    w.Add(kT0, c.frame);
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 1u);
    ExpectPacket(got[0], p, c.wantSource);
    EXPECT_EQ(rtp::PacketKindName(got[0].pkt.Kind), "rtp");
    // IPLen is 4 for an IPv4 source and 16 for IPv6.
    EXPECT_EQ(got[0].pkt.SourceAddr.IPLen, c.wantSource == v4 ? 4 : 16);
  }
}

struct BadFrameCase {
  const char* name;
  uint32_t linkType;
  Bytes frame;
  std::string want;
};

TEST_F(PcapTest, UndeliverableFrameIsAnErrorAndTheNextRecordIsRead) {
  const Bytes p = Rtp(1);
  auto eth4 = [](const Bytes& ip) { return testing::EthernetFrame(0x0800, ip); };
  testing::IPv4Header tcp;
  tcp.Protocol = 6;
  testing::IPv4Header mf;
  mf.MoreFragments = true;
  testing::IPv4Header offset;
  offset.FragmentOffset = 185;
  testing::IPv6Header icmp6;
  icmp6.Protocol = 58;
  icmp6.Extensions = {{0, 8}};
  testing::IPv6Header tcp6;
  tcp6.Protocol = 6;
  Bytes shortIHL = V4(p);
  // 0x44 means version 4 with a header length of 4 words, that is 16 bytes.
  shortIHL[0] = 0x44;                                                // header length 16
  Bytes longIHL = testing::IPv4Packet({}, Bytes{0x13, 0x88, 0x13});  // 23 bytes: no room for UDP
  Bytes v6InV4 = testing::EthernetFrame(0x0800, V6(p));

  std::vector<BadFrameCase> cases = {
      {"TCP", 1, eth4(testing::IPv4Packet(tcp, testing::TcpSegment(1, 2))), "not UDP packet (protocol 6)"},
      {"TCP over IPv6", 1,
       testing::EthernetFrame(0x86DD, testing::IPv6Packet(tcp6, testing::TcpSegment(1, 2))),
       "not UDP packet (protocol 6)"},
      {"ICMPv6 after hop-by-hop", 101, testing::IPv6Packet(icmp6, Bytes(8, 0)),
       "not UDP packet (protocol 58)"},
      {"ARP", 1, testing::ArpFrame(), "not an IP packet"},
      {"LLDP EtherType", 1, testing::EthernetFrame(0x88CC, Bytes(40, 0)), "not an IP packet"},
      {"SLL ARP", 113, testing::SllFrame(0x0806, Bytes(28, 0)), "not an IP packet"},
      {"SLL2 unknown protocol", 276, testing::Sll2Frame(0x0004, Bytes(40, 0)), "not an IP packet"},
      {"null unknown family", 0, testing::LoopbackFrame(7, V4(p), false), "not an IP packet"},
      {"raw version 5", 101, Bytes(40, 0x50), "not an IP packet"},
      {"IPv6 behind IPv4 EtherType", 1, v6InV4, "not an IP packet"},
      {"IPv4 more fragments", 1, eth4(testing::IPv4Packet(mf, Udp(p))), "fragmented IP packet"},
      {"IPv4 offset", 1, eth4(testing::IPv4Packet(offset, Bytes(8, 0))), "fragmented IP packet"},
      {"IPv6 first fragment", 101, V6(p, {{44, 8, 0, true}}), "fragmented IP packet"},
      {"IPv6 later fragment", 101, V6(p, {{0, 8}, {44, 8, 100, false}}), "fragmented IP packet"},
      {"IHL below 5", 1, eth4(shortIHL), "invalid IPv4 header length 16 (minimum 20)"},
      {"ethernet 13 bytes", 1, Bytes(13, 0), "short buffer"},
      {"VLAN tag cut", 1, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00, 0x00}, "short buffer"},
      {"IPv4 19 bytes", 1, testing::EthernetFrame(0x0800, Head(V4(p), 19)), "short buffer"},
      {"no room for UDP header", 1, eth4(longIHL), "short buffer"},
      {"IPv6 39 bytes", 101, Head(V6(p), 39), "short buffer"},
      {"IPv6 extension cut", 101, Head(V6(p, {{0, 16}}), 50), "short buffer"},
      {"SLL 15 bytes", 113, Bytes(15, 0), "short buffer"},
      {"SLL2 19 bytes", 276, Bytes(19, 0), "short buffer"},
      {"null 3 bytes", 0, Bytes(3, 0), "short buffer"},
      {"raw empty", 101, Bytes{}, "short buffer"},
      {"unknown link type", 147, testing::EthernetUdp(p), "unsupported PCAP format"},
  };
  for (const BadFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    PcapWriter w(c.linkType);
    w.Add(kT0, c.frame);
    // The record after the bad one is a valid frame of the same link type, so the reader must
    // recover and deliver it; raw link types use a bare IPv4 packet.
    Bytes good = c.linkType == 1     ? testing::EthernetUdp(p)
                 : c.linkType == 113 ? testing::SllFrame(0x0800, V4(p))
                 : c.linkType == 276 ? testing::Sll2Frame(0x0800, V4(p))
                 : c.linkType == 0   ? testing::LoopbackFrame(2, V4(p), false)
                                     : V4(p);
    w.Add(kT0 + 1000, good);
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 2u);
    ASSERT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].err.message(), c.want);
    // Link type 147 is not known, so every record of the file fails, the good one included.
    if (c.linkType == 147) {
      EXPECT_TRUE(got[1].err.is(ErrUnsupportedFormat));  // every record of the file
    } else {
      ExpectPacket(got[1], p, "10.0.0.1:5000");
    }
  }
}

TEST_F(PcapTest, ErrorsKeepTheirIdentity) {
  PcapWriter w;
  testing::IPv4Header tcp;
  tcp.Protocol = 6;
  w.Add(kT0, testing::EthernetFrame(0x0800, testing::IPv4Packet(tcp, testing::TcpSegment(1, 2))));
  w.Add(kT0, testing::ArpFrame());
  testing::IPv4Header mf;
  mf.MoreFragments = true;
  w.Add(kT0, testing::EthernetFrame(0x0800, testing::IPv4Packet(mf, Udp({}))));
  auto got = Read(w.Data());
  ASSERT_EQ(got.size(), 3u);
  // Errors are matched with is() against their kind, not only by message, so callers can tell the
  // causes apart.
  EXPECT_TRUE(got[0].err.is(ErrNotUDP));
  EXPECT_TRUE(got[1].err.is(ErrNotIP));
  EXPECT_TRUE(got[2].err.is(ErrFragmented));
}

TEST_F(PcapTest, UdpLengthFieldBoundsThePayload) {
  const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // padTo pads the Ethernet frame to that total size; 0 adds no padding.
  auto eth = [](const Bytes& udp, size_t padTo = 0) {
    return testing::EthernetFrame(0x0800, testing::IPv4Packet({}, udp), {}, padTo);
  };
  // len overrides the UDP length field; std::nullopt keeps the value the builder computes.
  auto udp = [&](std::optional<uint16_t> len) { return testing::UdpDatagram(5000, 5004, ten, len); };
  struct Case {
    const char* name;
    Bytes frame;
    size_t want;
  } cases[] = {
      // 14 + 20 + 8 + 10 = 52 bytes, padded to the 60-byte Ethernet minimum.
      {"padding left out", eth(udp(std::nullopt), 60), 10},
      {"trailer left out", eth(udp(std::nullopt)) + Bytes{0xDE, 0xAD, 0xBE, 0xEF}, 10},
      {"length exactly the captured bytes", eth(udp(18)), 10},
      {"length beyond the capture: cut by snap length", eth(udp(1400)), 10},
      {"length shorter than the data", eth(udp(12), 60), 4},
      {"length 8: empty payload", eth(udp(8), 60), 0},
      {"length below 8 is ignored", eth(udp(7)), 10},
      {"length 0 (jumbogram) is ignored", eth(udp(0)), 10},
  };
  // For example, "length shorter than the data" sets 12: 12 minus the 8-byte header leaves 4
  // payload bytes, with the rest and the padding dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcapWriter w;
    w.Add(kT0, c.frame);
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].ok) << got[0].err.message();
    EXPECT_EQ(Payload(got[0]), std::string(ten.begin(), ten.begin() + static_cast<long>(c.want)));
  }
}

// ---- Damaged lengths ---------------------------------------------------------

TEST_F(PcapTest, ClassicCapturedLengthAtTheLimit) {
  // Ethernet + IPv4 + UDP with 4 payload bytes, padded to the captured length.
  auto frameOf = [](size_t size) { return testing::EthernetFrame(0x0800, V4(Bytes{1, 2, 3, 4}), {}, size); };
  // 262144 is the largest captured length accepted; both values are read in full and the next
  // record follows.
  for (uint32_t len : {262143u, 262144u}) {
    SCOPED_TRACE(len);
    PcapWriter w;
    w.Add(kT0, frameOf(len));
    w.Add(kT0, testing::EthernetUdp(Rtp(2)));
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 2u);
    ExpectPacket(got[0], Bytes{1, 2, 3, 4}, "10.0.0.1:5000");
    ExpectPacket(got[1], Rtp(2), "10.0.0.1:5000");
  }
  // Above the limit the record is refused with ErrBadLength, and its length can no longer be used
  // to find the next record.
  for (uint32_t len : {262145u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(len);
    PcapWriter w;
    w.Add(kT0, testing::EthernetUdp(Rtp(1)));
    w.AddRaw(1, 0, len, len, frameOf(262145));
    w.Add(kT0, testing::EthernetUdp(Rtp(3)));  // cannot be found again
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(got[1].err.message(),
              "record captured length " + std::to_string(len) + " is above the limit 262144");
    EXPECT_TRUE(got[1].err.is(ErrBadLength));
  }
}

TEST_F(PcapTest, RecordCutShortIsUnexpectedEOFThenEnd) {
  Bytes full = testing::EthernetUdp(Rtp(2));
  struct Case {
    const char* name;
    Bytes tail;
  } cases[] = {
      {"header cut", Bytes(10, 0)},
      {"data cut",
       [&] {
         PcapWriter w;
         w.Add(kT0, full);
         // The record header and data without the 24-byte file header, one byte short, so the data
         // ends before the captured length says.
         Bytes rec(w.Data().begin() + 24, w.Data().end() - 1);
         return rec;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcapWriter w;
    w.Add(kT0, testing::EthernetUdp(Rtp(1)));
    w.Append(c.tail);
    auto c2 = NewPCAPCapture(Save(w.Data()));
    ASSERT_TRUE(c2);
    core::Context ctx;
    EXPECT_TRUE((*c2)->ReadPacket(ctx));
    auto r = (*c2)->ReadPacket(ctx);
    ASSERT_FALSE(r);
    // A record cut by the end of the file is reported once as ErrUnexpectedEOF, not as a plain
    // end.
    EXPECT_TRUE(r.error().is(core::ErrUnexpectedEOF));
    for (int i = 0; i < 2; ++i) {
      r = (*c2)->ReadPacket(ctx);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(core::ErrEOF));
    }
  }
}

TEST_F(PcapTest, PcapngBlockTotalLengthLimits) {
  struct Case {
    const char* name;
    uint32_t length;
    std::string wantError;  // empty: the block is skipped and the next packet read
  } cases[] = {
      {"below the minimum", 11, "block total length 11 is below the minimum 12"},
      {"zero", 0, "block total length 0 is below the minimum 12"},
      {"the minimum", 12, ""},
      {"not a multiple of 4", 9 + 4, "block total length 13 is not a multiple of 4"},
      {"multiple of 4 minus 1", 15, "block total length 15 is not a multiple of 4"},
      {"the limit", 16 * 1024 * 1024, ""},
      {"above the limit", 16 * 1024 * 1024 + 4, "block total length 16777220 is above the limit 16777216"},
      {"huge", 0xFFFFFFFC, "block total length 4294967292 is above the limit 16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcapngWriter w;
    w.Interface(1);
    w.Packet(1, testing::EthernetUdp(Rtp(1)));
    // For a valid total length the body fills it exactly (total minus 12 bytes of framing);
    // otherwise the body is 4 bytes and the declared length is wrong.
    Bytes body(c.length >= 12 && c.length <= 16 * 1024 * 1024 ? c.length - 12 : 4, 0);
    w.RawBlock(0x0BAD, c.length, body);
    w.Packet(2, testing::EthernetUdp(Rtp(2)));
    auto got = Read(w.Data());
    // An accepted block is skipped and packet 2 is read.
    if (c.wantError.empty()) {
      ASSERT_EQ(got.size(), 2u);
      ExpectPacket(got[1], Rtp(2), "10.0.0.1:5000");
    } else {
      // The framing is lost: after the error the input ends.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1].err.message(), c.wantError);
      // Each rejected length is an ErrBadLength, and it comes in place of packet 2.
      EXPECT_TRUE(got[1].err.is(ErrBadLength));
    }
    EXPECT_TRUE(got[0].ok);
  }
}

TEST_F(PcapTest, PcapngEnhancedPacketThatDoesNotFitItsBlockIsSkipped) {
  // 66 bytes padded to the next multiple of 4 gives 68 bytes of packet room.
  Bytes frame = testing::EthernetUdp(Rtp(1, 12));  // 66 bytes, so the block holds 68
  ASSERT_EQ(frame.size(), 66u);
  struct Case {
    const char* name;
    uint32_t capLen;
    std::string wantError;
  } cases[] = {
      {"fits", 66, ""},
      {"fills the padding", 68, ""},
      {"one past the block", 69,
       "enhanced packet block captured length 69 exceeds the 68 bytes its block holds"},
      {"huge", 0xFFFFFFFF,
       "enhanced packet block captured length 4294967295 exceeds the 68 bytes its block holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcapngWriter w(true);
    w.Interface(1);
    // Writes the block with the frame but declares capLen as its captured length.
    w.PacketWithCapturedLength(1, frame, c.capLen);
    w.Packet(2, testing::EthernetUdp(Rtp(2)));
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 2u);
    if (c.wantError.empty()) {
      ExpectPacket(got[0], Rtp(1, 12), "10.0.0.1:5000");
    } else {
      EXPECT_EQ(got[0].err.message(), c.wantError);
    }
    // The next block is always read, because the block's own total length still frames the input.
    ExpectPacket(got[1], Rtp(2), "10.0.0.1:5000");
  }
}

TEST_F(PcapTest, PcapngEnhancedPacketBlockFramingFaults) {
  struct Case {
    const char* name;
    std::function<void(PcapngWriter&)> write;
    std::string wantError;
  } cases[] = {
      {"too short for its fixed fields", [](PcapngWriter& w) { w.RawBlock(6, 28, Bytes(16, 0)); },
       "enhanced packet block total length 28 is below the minimum 32"},
      {"empty packet at the minimum", [](PcapngWriter& w) { w.RawBlock(6, 32, Bytes(20, 0)); },
       "short buffer"},
      {"trailing length differs",
       [](PcapngWriter& w) {
         Bytes body(20, 0);
         // The trailing length 36 disagrees with the leading 32.
         w.RawBlock(6, 32, body, 36);
       },
       "block trailing length 36 does not match total length 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcapngWriter w;
    w.Interface(1);
    c.write(w);
    w.Packet(2, testing::EthernetUdp(Rtp(2)));
    // A minimum-size packet block has a captured length of 0, which the frame decoder rejects as a
    // short buffer.
    auto got = Read(w.Data());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].err.message(), c.wantError);
    ExpectPacket(got[1], Rtp(2), "10.0.0.1:5000");
  }
}

TEST_F(PcapTest, PcapngDamageThatLosesTheFramingEndsTheInput) {
  struct Case {
    const char* name;
    std::function<void(PcapngWriter&)> write;
    std::string wantError;
  } cases[] = {
      {"later section header too short",
       [](PcapngWriter& w) {
         // A later section header of 24 bytes, below its 28-byte minimum; without a valid section
         // the reader cannot trust the framing of what follows.
         w.RawBlock(0x0A0D0D0A, 24, Bytes{0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0, 0, 0, 0});
       },
       "section header block total length 24 is below the minimum 28"},
      {"block cut by the end of the file",
       [](PcapngWriter& w) {
         // Block type 6 claims 64 bytes, but only 2 body bytes follow before the file ends.
         w.Append({6, 0, 0, 0, 64, 0, 0, 0, 1, 2});
       },
       "unexpected EOF"},
      {"block header cut",
       [](PcapngWriter& w) {
         w.Append({6, 0, 0});
       },
       "unexpected EOF"},
      {"skipped block cut",
       [](PcapngWriter& w) {
         // Type 5 is not a packet block and would be skipped, but skipping still needs its 64
         // bytes.
         w.Append({5, 0, 0, 0, 64, 0, 0, 0, 1, 2});
       },
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcapngWriter w;
    w.Interface(1);
    c.write(w);
    // A following packet, unless the case is a cut at the end of the file.
    if (c.wantError != "unexpected EOF") w.Packet(2, testing::EthernetUdp(Rtp(2)));
    auto got = Read(w.Data());
    // Only the error is returned; nothing from before the fault is counted, because only an
    // interface block precedes it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err.message(), c.wantError);
  }
}

// A later section whose byte-order magic is unknown cannot be framed: reading
// ends there, after every packet before it, and a warning says where and how
// much was left unread.
TEST_F(PcapTest, PcapngUnknownByteOrderMidFileEndsReadingWithAWarning) {
  PcapngWriter w;
  w.Interface(1);
  w.Packet(1, testing::EthernetUdp(Rtp(1)));
  w.Packet(2, testing::EthernetUdp(Rtp(2)));
  // The offset where the bad section header starts, which the warning must report.
  const size_t at = w.Data().size();
  // A section header whose byte-order magic is neither of the two known orders.
  w.RawBlock(0x0A0D0D0A, 28, Bytes{1, 2, 3, 4, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  w.Packet(3, testing::EthernetUdp(Rtp(3)));
  // Everything from the bad header to the end of the file, packet 3 included.
  const size_t unread = w.Data().size() - at;
  testing::LogCapture logs;
  auto got = Read(w.Data());
  ASSERT_EQ(got.size(), 2u);
  ExpectPacket(got[0], Rtp(1), "10.0.0.1:5000");
  ExpectPacket(got[1], Rtp(2), "10.0.0.1:5000");
  // The warning names the file, the offset and the bytes left; the magic is shown as read in the
  // file's first byte order.
  EXPECT_NE(
      logs.Text().find(core::Format("WARN: %s: section header at offset %zu has an unknown byte-order magic "
                                    "0x04030201; reading ends, %zu bytes left unread\n",
                                    dir.File("in.pcap").c_str(), at, unread)),
      std::string::npos)
      << logs.Text();
}

// ---- Opening -----------------------------------------------------------------

TEST_F(PcapTest, OpeningFailures) {
  Bytes shb = PcapngWriter().Data();
  Bytes shortShb = shb;
  // Byte 4 is the low byte of the section header's total length in the little-endian writer's
  // output.
  shortShb[4] = 24;  // total length 24, below the 28 a section header needs
  Bytes oddShb = shb;
  oddShb[4] = 30;
  Bytes badOrder = shb;
  // Byte 8 is the first byte of the byte-order magic, so any change makes the order unknown.
  badOrder[8] = 0x11;
  // An interface description of 16 bytes, below the 20 it needs.
  Bytes smallIdb = shb + Bytes{1, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0};
  // Only the 24-byte classic file header, used to build a cut of 23 bytes.
  Bytes classicHeader = PcapWriter().Data();

  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"empty file", {}, "empty file"},
      {"three bytes", {0xD4, 0xC3, 0xB2}, "failed to read magic: unexpected EOF"},
      {"unknown magic", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, "invalid PCAP file"},
      {"magic only", {0xD4, 0xC3, 0xB2, 0xA1}, "failed to read PCAP header: EOF"},
      {"header of 23 bytes", Bytes(classicHeader.begin(), classicHeader.end() - 1),
       "failed to read PCAP header: unexpected EOF"},
      {"section header cut", Bytes(shb.begin(), shb.begin() + 6),
       "failed to read section header: unexpected EOF"},
      {"section type only", Bytes(shb.begin(), shb.begin() + 4), "failed to read section header: EOF"},
      {"unknown byte-order magic", badOrder, "invalid PCAP file"},
      {"section header too short", shortShb,
       "invalid PCAP file: section header block total length 24 is below the minimum 28"},
      {"section length not a multiple of 4", oddShb,
       "invalid PCAP file: section header block total length 30 is not a multiple of 4"},
      {"interface description too short", smallIdb,
       "interface description block total length 16 is below the minimum 20"},
      {"interface description cut", shb + Bytes{1, 0, 0, 0, 20, 0, 0, 0, 1, 0}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Save(c.data);
    auto r = NewPCAPCapture(path);
    ASSERT_FALSE(r);
    // Header errors name the file.
    EXPECT_EQ(r.error().message(), path + ": " + c.want);
  }

  auto missing = NewPCAPCapture(dir.File("missing.pcap"));
  ASSERT_FALSE(missing);
  // A file that cannot be opened is not prefixed with the path: the path is already inside the
  // open error.
  EXPECT_EQ(missing.error().message(),
            "failed to open file: open " + dir.File("missing.pcap") + ": no such file or directory");
  auto directory = NewPCAPCapture(dir.Path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "failed to read magic: read " + dir.Path().string() + ": is a directory");
}

// A valid file with no packets opens, and its first read returns ErrEOF rather than an error.
TEST_F(PcapTest, HeaderOnlyFilesEndAtTheFirstRead) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"classic", PcapWriter().Data()},
      {"classic nsec BE", PcapWriter(1, PcapMagic::NanoBE).Data()},
      {"pcapng section only", PcapngWriter().Data()},
      {"pcapng section and interface", PcapngWriter(true).Interface(1).Data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewPCAPCapture(Save(c.data));
    ASSERT_TRUE(r) << r.error().message();
    core::Context ctx;
    auto p = (*r)->ReadPacket(ctx);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(core::ErrEOF));
  }
}

// ---- Contract ----------------------------------------------------------------

TEST_F(PcapTest, AddressIsThePathUnchanged) {
  // A name with a space, read through a relative path.
  std::string path = Save(PcapWriter().Data(), "a b.pcap");
  std::string relative = std::filesystem::relative(path).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative[0], '/');
  auto c = NewPCAPCapture(relative);
  ASSERT_TRUE(c) << c.error().message();
  // Address returns the path exactly as given, without resolving it or making it absolute.
  EXPECT_EQ((*c)->Address(), relative);
}

TEST_F(PcapTest, CancelledContextReadsNothing) {
  PcapngWriter w;
  w.Interface(1).Packet(1, testing::EthernetUdp(Rtp(1)));
  auto c = NewPCAPCapture(Save(w.Data()));
  ASSERT_TRUE(c);
  core::Context cancelled;
  cancelled.Cancel();
  // A cancelled context fails the read before anything is consumed.
  auto r = (*c)->ReadPacket(cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled));
  core::Context live;
  auto next = (*c)->ReadPacket(live);
  ASSERT_TRUE(next) << next.error().message();
  // The packet not taken by the cancelled read comes out first with a live context.
  EXPECT_EQ(std::string(next->Data.begin(), next->Data.end()), AsString(Rtp(1)));
}

TEST_F(PcapTest, CloseTwiceAndReadAfterClose) {
  PcapWriter w;
  w.Add(kT0, testing::EthernetUdp(Rtp(1)));
  auto c = NewPCAPCapture(Save(w.Data()));
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Close());
  // A second Close still succeeds.
  EXPECT_TRUE((*c)->Close());
  core::Context ctx;
  auto r = (*c)->ReadPacket(ctx);
  ASSERT_FALSE(r);
  // After Close a read fails with a message that names the file.
  EXPECT_EQ(r.error().message(), "read " + dir.File("in.pcap") + ": file is closed");
}

// ---- Pacing ------------------------------------------------------------------

double SecondsSince(std::chrono::steady_clock::time_point t) {
  // Measured on the steady clock, so wall-clock changes cannot shift the pacing results.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(PcapTest, RealtimeDividesTheRecordedSpacingBySpeed) {
  // Records 0.4 s apart; at speed 2 they come about 0.2 s apart. The one
  // captured before the first is not delayed.
  PcapWriter w;
  w.Add(kT0, testing::EthernetUdp(Rtp(1)));
  w.Add(kT0 + 400'000'000, testing::EthernetUdp(Rtp(2)));
  // A record 5 s before the first one.
  w.Add(kT0 - 5'000'000'000, testing::EthernetUdp(Rtp(3)));
  w.Add(kT0 + 800'000'000, testing::EthernetUdp(Rtp(4)));
  // Paced wraps the reader to replay at speed 2.
  auto c = testing::Paced(NewPCAPCapture(Save(w.Data())), 2.0);
  ASSERT_TRUE(c);
  core::Context ctx;
  ASSERT_TRUE((*c)->Start(ctx));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // Start long before the first read
  auto t0 = std::chrono::steady_clock::now();
  std::vector<double> at;
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 4; ++i) {
    auto p = (*c)->ReadPacket(ctx);
    ASSERT_TRUE(p) << p.error().message();
    at.push_back(SecondsSince(t0));
    seqs.push_back(rtp::ParseRTPPacket(*p)->Header.SequenceNumber);
  }
  EXPECT_EQ(seqs, (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_LT(at[0], 0.15);          // the first is not delayed
  EXPECT_GE(at[1], 0.18);          // 0.2 s
  EXPECT_LT(at[2] - at[1], 0.15);  // the earlier record is not delayed
  EXPECT_GE(at[3], 0.38);          // 0.4 s
  EXPECT_LT(at[3], 0.75);          // not the unscaled 0.8 s
}

TEST_F(PcapTest, RealtimeSpeedZeroMeansOne) {
  PcapngWriter w;
  w.Interface(1);
  w.Packet(1'000'000, testing::EthernetUdp(Rtp(1)));
  w.Packet(1'200'000, testing::EthernetUdp(Rtp(2)));
  // Speed 0 behaves as speed 1: records 200000 µs apart take at least 0.2 s, checked against 0.18
  // to leave some slack.
  auto c = testing::Paced(NewPCAPCapture(Save(w.Data())), 0);
  ASSERT_TRUE(c);
  core::Context ctx;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*c)->ReadPacket(ctx));
  ASSERT_TRUE((*c)->ReadPacket(ctx));
  EXPECT_GE(SecondsSince(t0), 0.18);
}

TEST_F(PcapTest, RealtimeWaitEndsWhenTheContextIsCancelled) {
  PcapWriter w;
  w.Add(kT0, testing::EthernetUdp(Rtp(1)));
  // A one-hour gap at speed 1 would block for an hour unless cancellation ends the wait.
  w.Add(kT0 + 3600'000'000'000, testing::EthernetUdp(Rtp(2)));  // an hour later
  auto c = testing::Paced(NewPCAPCapture(Save(w.Data())), 1.0);
  ASSERT_TRUE(c);
  core::Context ctx;
  ASSERT_TRUE((*c)->ReadPacket(ctx));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*c)->ReadPacket(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled));
  // The wait ends soon after the cancellation, which comes at 100 ms.
  EXPECT_LT(SecondsSince(t0), 5.0);
}

// ---- Public captures (shared test data; skipped when absent) -----------------

namespace interop {

std::string Trim(const std::string& s) {
  // Only spaces are trimmed; tabs stay.
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  // A cell of spaces alone, or an empty one, gives "".
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The README's file tables: path and packet count (records for classic
// files, enhanced packet blocks for PCAPNG); no count where the README says
// "unreadable" or "n/a".
std::vector<std::pair<std::string, std::optional<size_t>>> ReadmeCounts(const std::string& dir) {
  std::vector<std::pair<std::string, std::optional<size_t>>> rows;
  std::ifstream f(dir + "/README.md");
  std::string line;
  while (std::getline(f, line)) {
    // Only table rows starting with "| " are considered; other lines are skipped.
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cols;
    size_t pos = 1;
    // pos starts past the leading bar, and each later bar closes a cell, so "| a | b |" gives
    // {"a", "b"}.
    for (size_t bar; (bar = line.find('|', pos)) != std::string::npos; pos = bar + 1) {
      cols.push_back(Trim(line.substr(pos, bar - pos)));
    }
    // The path is in the first column and the count in the sixth; shorter rows and rows whose path
    // is not a capture file are skipped.
    if (cols.size() < 6) continue;
    const std::string& path = cols[0];
    if (!path.ends_with(".pcap") && !path.ends_with(".pcapng")) continue;
    const std::string& packets = cols[5];
    std::optional<size_t> count;
    // Only a cell starting with a digit has a count. If it contains "EPB ", the number after that
    // is used; otherwise the leading number is.
    if (!packets.empty() && std::isdigit(static_cast<unsigned char>(packets[0]))) {
      size_t epb = packets.find("EPB ");
      count = std::stoul(epb == std::string::npos ? packets : packets.substr(epb + 4));
    }
    rows.emplace_back(path, count);
  }
  return rows;
}

// Records read: packets delivered plus per-record errors. A file that does
// not open has none.
size_t Records(const std::string& path) {
  auto c = NewPCAPCapture(path);
  if (!c) return 0;
  // Each outcome counts, error or packet; the end itself is not one.
  return ReadAll(**c).size();
}

TEST(PcapInterop, EveryCaptureOpensOrFailsCleanly) {
  std::string dir = testing::TestdataDir();
  if (dir.empty()) GTEST_SKIP() << "shared test data not present";
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string ext = e.path().extension().string();
    if (ext != ".pcap" && ext != ".pcapng") continue;
    SCOPED_TRACE(e.path().string());
    ++files;
    auto c = NewPCAPCapture(e.path().string());
    if (!c) {
      EXPECT_FALSE(c.error().message().empty());
      continue;
    }
    // A much higher limit, since real captures can be large.
    auto got = ReadAll(**c, 1000000);
    // Reaching the limit would mean the reader never returned ErrEOF.
    EXPECT_LT(got.size(), 1000000u);  // ends
    for (const Outcome& o : got) {
      if (o.ok) {
        EXPECT_TRUE(o.pkt.Owner);
      } else {
        EXPECT_FALSE(o.err.message().empty());
      }
    }
    EXPECT_TRUE((*c)->Close());
  }
  EXPECT_GT(files, 100u);
}

TEST(PcapInterop, RecordCountsMatchTheReadme) {
  std::string dir = testing::TestdataDir();
  if (dir.empty()) GTEST_SKIP() << "shared test data not present";
  auto rows = ReadmeCounts(dir);
  ASSERT_GT(rows.size(), 100u);
  size_t checked = 0;
  for (const auto& [path, count] : rows) {
    SCOPED_TRACE(path);
    if (!count) continue;
    EXPECT_EQ(Records(dir + "/" + path), *count);
    ++checked;
  }
  // The captures of real senders list their counts in capinfos files.
  for (const char* name : {"a_gst_pcmu_rtcp.pcap", "b_gst_vp8_hdrext.pcapng", "c_ffmpeg_mpegts.pcap",
                           "f_gst_pcmu_rtcp_any.pcap", "f_gst_pcmu_rtcp_dumpcap_lo.pcapng"}) {
    SCOPED_TRACE(name);
    std::string base = dir + "/real-senders/" + name;
    // The count comes from a text file next to the capture, with the same base name.
    std::ifstream info(base.substr(0, base.rfind('.')) + ".capinfos.txt");
    std::string line;
    std::optional<size_t> count;
    while (std::getline(info, line)) {
      // 18 is the length of "Number of packets:"; stoul skips the spaces after it.
      if (line.rfind("Number of packets:", 0) == 0) count = std::stoul(line.substr(18));
    }
    ASSERT_TRUE(count);
    EXPECT_EQ(Records(base), *count);
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

TEST(PcapInterop, MalformedLibpcapFilesAreRejectedOrTolerated) {
  std::string dir = testing::TestdataDir();
  if (dir.empty()) GTEST_SKIP() << "shared test data not present";
  struct Case {
    const char* file;
    std::string openError;  // empty: opens; then records is the count read
    size_t records;
    size_t damaged = 0;  // packet blocks naming an interface the section lacks (read past)
  } cases[] = {
      {"pcap-empty-file.pcap", "empty file", 0},
      {"pcap-truncated-hdr-23.pcap", "failed to read PCAP header: unexpected EOF", 0},
      {"pcapng-block-len-not-mult4.pcapng", "block total length 21 is not a multiple of 4", 0},
      {"pcapng-block-len-too-small.pcapng", "block total length 4 is below the minimum 12", 0},
      {"pcapng-shb-len-too-small.pcapng",
       "invalid PCAP file: section header block total length 20 is below the minimum 28", 0},
      {"pcapng-truncated-shb.pcapng", "unexpected EOF", 0},
      {"pcapng-shb-len-insane.pcapng", "unexpected EOF", 0},  // claims 2 MiB in a 28-byte file
      // Versions are not checked; the odd headers still frame their records.
      {"pcap-invalid-version-1.pcap", "", 1},
      {"pcap-invalid-version-2.pcap", "", 1},
      {"pcapng-invalid-vers-1.pcapng", "", 1},
      {"pcapng-invalid-vers-2.pcapng", "", 1},
      // Reserved link-type bits: opens; no records to reject.
      {"linktype-reserved-field-not-zero.pcap", "", 0},
      // Options are not trusted: malformed ones are passed over.
      {"pcapng-idb-endofopt-badlen.pcapng", "", 0},
      {"pcapng-idb-tsoffset-badlen.pcapng", "", 0},
      {"pcapng-idb-tsresol-badlen.pcapng", "", 0},
      {"pcapng-idb-tsresol-bin-high.pcapng", "", 0},
      {"pcapng-idb-tsresol-dec-high.pcapng", "", 0},
      {"pcapng-tsresol-bin-overflow.pcapng", "", 1},
      {"shb-option-too-long.pcapng", "", 1},  // its packet block's trailing length is garbage
      {"pcapng-no-idb.pcapng", "", 0},
      {"pcapng-packet-before-idb.pcapng", "", 0, 1},  // the packet comes before any interface
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + "/libpcap/" + c.file;
    auto r = NewPCAPCapture(path);
    if (!c.openError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), path + ": " + c.openError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    size_t records = 0, damaged = 0;
    // Unknown-interface errors go to damaged; packets and every other error go to records.
    for (const Outcome& o : ReadAll(**r)) ++(!o.ok && o.err.is(ErrUnknownInterface) ? damaged : records);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(damaged, c.damaged);
  }
}

TEST(PcapInterop, OneSessionSeenThroughThreeCapturesGivesTheSameDatagrams) {
  std::string dir = testing::TestdataDir();
  if (dir.empty()) GTEST_SKIP() << "shared test data not present";
  // Ethernet/classic, Linux cooked v2/classic, Ethernet/PCAPNG in nanoseconds.
  auto eth = ReadFile(dir + "/real-senders/a_gst_pcmu_rtcp.pcap");
  auto sll2 = ReadFile(dir + "/real-senders/f_gst_pcmu_rtcp_any.pcap");
  auto ng = ReadFile(dir + "/real-senders/f_gst_pcmu_rtcp_dumpcap_lo.pcapng");
  ASSERT_EQ(eth.size(), 315u);
  ASSERT_EQ(sll2.size(), eth.size());
  ASSERT_EQ(ng.size(), eth.size());
  size_t rtpCount = 0;
  for (size_t i = 0; i < eth.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eth[i].ok && sll2[i].ok && ng[i].ok);
    EXPECT_EQ(Payload(sll2[i]), Payload(eth[i]));
    EXPECT_EQ(Payload(ng[i]), Payload(eth[i]));
    EXPECT_EQ(sll2[i].pkt.SourceAddr, eth[i].pkt.SourceAddr);
    EXPECT_EQ(ng[i].pkt.SourceAddr, eth[i].pkt.SourceAddr);
    EXPECT_EQ(core::UnixNanos(sll2[i].pkt.ReceivedAt), core::UnixNanos(eth[i].pkt.ReceivedAt));
    // The PCAPNG capture has nanoseconds while the classic ones have microseconds, so times are
    // compared in whole microseconds.
    EXPECT_EQ(core::UnixNanos(ng[i].pkt.ReceivedAt) / 1000, core::UnixNanos(eth[i].pkt.ReceivedAt) / 1000);
    if (rtp::PacketKindName(eth[i].pkt.Kind) == "rtp") ++rtpCount;
  }
  EXPECT_EQ(rtpCount, 300u);
  // 2026-12-15 04:35:51.090420 UTC, the first packet per capinfos.
  EXPECT_EQ(core::UnixNanos(eth[0].pkt.ReceivedAt), 1797309351'090420000);
}

TEST(PcapInterop, RtpPayloadsOfTheMpegTsCaptureFormTheTransportStream) {
  std::string dir = testing::TestdataDir();
  if (dir.empty()) GTEST_SKIP() << "shared test data not present";
  std::string joined;
  for (const Outcome& o : ReadFile(dir + "/real-senders/c_ffmpeg_mpegts.pcap")) {
    ASSERT_TRUE(o.ok) << o.err.message();
    if (rtp::PacketKindName(o.pkt.Kind) != "rtp") continue;
    auto p = rtp::ParseRTPPacket(o.pkt);
    ASSERT_TRUE(p) << p.error().message();
    joined.append(p->Payload.begin(), p->Payload.end());
  }
  auto want = testing::ReadFile(dir + "/real-senders/c_ffmpeg_mpegts.rtp-payload.ts");
  EXPECT_EQ(joined.size(), want.size());
  // Comparing the whole byte strings checks the order of packets as well as their content.
  EXPECT_TRUE(joined == std::string(want.begin(), want.end()));
}

TEST(PcapInterop, LinkTypesAndAddressFamiliesOfRealCaptures) {
  std::string dir = testing::TestdataDir();
  if (dir.empty()) GTEST_SKIP() << "shared test data not present";
  struct Case {
    const char* file;
    size_t ipv4;
    size_t ipv6;
    size_t rtp;
  } cases[] = {
      {"rtpproxy/rtp_analyze-DLT_NULL.a.pcap", 300, 300, 600},  // BSD null, IPv4 and IPv6 (::1)
      {"rohc/ipv6ext_udp.pcap", 0, 10, 10},                     // hop-by-hop and destination options
      {"rohc/ipv6_udp_rtp_video1.pcap", 0, 74, 74},
      // 802.1Q, QinQ and GTP-U: 50 RTP packets and 4 TCP segments inside the tunnels
      {"ndpi/false_positives.pcapng", 116, 0, 110},
      {"tsduck/test-162.pcap", 16, 0, 16},                // 802.1Q
      {"asterisk-testsuite/40msalaw.pcap", 826, 0, 826},  // Linux cooked v1
      {"tcpdump/LINKTYPE_RAW_ipv4.pcap", 1, 0, 0},
      {"tcpdump/LINKTYPE_RAW_ipv6.pcap", 0, 1, 0},
      {"tcpdump/LINKTYPE_IPV4.pcap", 1, 0, 0},
      {"tcpdump/LINKTYPE_IPV6.pcap", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    size_t v4 = 0, v6 = 0, rtpCount = 0;
    for (const Outcome& o : ReadFile(dir + "/" + c.file)) {
      if (!o.ok) continue;
      (o.pkt.SourceAddr.IPLen == 4 ? v4 : v6)++;
      if (rtp::PacketKindName(o.pkt.Kind) == "rtp") ++rtpCount;
    }
    EXPECT_EQ(v4, c.ipv4);
    EXPECT_EQ(v6, c.ipv6);
    EXPECT_EQ(rtpCount, c.rtp);
  }
  auto null = ReadFile(dir + "/rtpproxy/rtp_analyze-DLT_NULL.a.pcap");
  auto v6 = std::find_if(null.begin(), null.end(),
                         [](const Outcome& o) { return o.ok && o.pkt.SourceAddr.IPLen == 16; });
  ASSERT_NE(v6, null.end());
  // Loopback packets of the IPv6 family come from ::1.
  EXPECT_EQ(v6->pkt.SourceAddr.String(), "[::1]:12002");
}

TEST(PcapInterop, TimestampsBeyond2106) {
  std::string dir = testing::TestdataDir();
  if (dir.empty()) GTEST_SKIP() << "shared test data not present";
  for (const char* file : {"tcpdump/time_2106_overflow.pcapng", "tcpdump/time_2107.pcapng"}) {
    SCOPED_TRACE(file);
    auto got = ReadFile(dir + "/" + file);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].ok);
    // Seconds at or above 2^32 do not fit an unsigned 32-bit count, so the time must not wrap.
    EXPECT_GE(core::UnixNanos(got[0].pkt.ReceivedAt) / 1000000000, int64_t{1} << 32);
  }
}

}  // namespace interop
}  // namespace
}  // namespace kvor::capture
