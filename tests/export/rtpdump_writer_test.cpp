/*
 * Tests the rtpdump writer by writing datagrams through NewRTPDumpWriter and then checking either
 * the raw file bytes or what the rtpdump capture reader returns. The file is a text line, then a
 * 16-byte binary header, then one record per datagram. afterLine and headerStart parse the file
 * directly, while readBack goes through the capture reader. Each test writes to a file in a
 * temporary directory. In write-through mode the file is read while the writer is still open; in
 * gathered mode it is read only after Close.
 */
#include "export/rtpdump_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "capture/rtpdump.hpp"
#include "core/byte_reader.hpp"
#include "support/packets.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::exporter {
namespace {

using namespace std::chrono_literals;
using core::UDPAddr;
using testing::Bytes;
using testing::MakePacket;
using testing::RtpBuilder;

// Every datagram in these tests carries this source, and the read-back test expects SourceAddr to
// come back equal to it.
const UDPAddr kSender = UDPAddr::V4(192, 0, 2, 7, 40000);

// On failure this records a non-fatal expectation and returns null, so callers must ASSERT_TRUE on
// the pointer before using it.
std::unique_ptr<RTPDumpWriter> create(const std::string& path, core::WriteMode mode,
                                      const UDPAddr& source = {}) {
  auto w = NewRTPDumpWriter(path, source, mode);
  EXPECT_TRUE(w) << w.error().message();
  return w ? std::move(*w) : nullptr;
}

std::unique_ptr<capture::RTPDumpCapture> open(const std::string& path) {
  auto src = capture::NewRTPDumpCapture(path);
  EXPECT_TRUE(src) << src.error().message();
  return src ? std::move(*src) : nullptr;
}

// An unopenable file yields an empty vector, so the size assertions in the callers fail instead of
// dereferencing null.
std::vector<core::Packet> readBack(const std::string& path) {
  auto src = open(path);
  return src ? testing::ReadAllPackets(*src) : std::vector<core::Packet>{};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The file's bytes after the text line.
Bytes afterLine(const Bytes& file) {
  // A file with no newline gives an empty result, which headerStart then treats as having no
  // header.
  auto nl = std::find(file.begin(), file.end(), '\n');
  return nl == file.end() ? Bytes{} : Bytes(nl + 1, file.end());
}

// The start time in the file's header.
core::TimePoint headerStart(const std::string& path) {
  const Bytes h = afterLine(testing::ReadFile(path));
  // If there are fewer than 16 bytes after the text line, this returns the default TimePoint, so a
  // comparison with a real start fails.
  if (h.size() < 16) return {};
  // The first big-endian word is whole seconds and the second is microseconds; the second is
  // widened to 64 bits before the ×1000 to nanoseconds. For example, 456789 µs becomes 456789000
  // ns.
  return core::FromUnix(core::LoadU32BE(h.data()), int64_t{core::LoadU32BE(h.data() + 4)} * 1000);
}

TEST(RTPDumpWriter, HeaderNamesTheSourceOrNoAddress) {
  struct Case {
    const char* name;
    UDPAddr source;
    std::string line;
    // The IPv4 address comes first, then the port in big-endian order, so 5004 is 0x13 0x8C. A
    // non-mapped IPv6 source has no place, so the address is zeros and only the port (6000 =
    // 0x1770) is kept.
    Bytes addressAndPort;
  } cases[] = {
      {"none", UDPAddr{}, "#!rtpplay1.0 0.0.0.0/0\n", {0, 0, 0, 0, 0, 0}},
      {"IPv4", UDPAddr::V4(224, 2, 0, 1, 5004), "#!rtpplay1.0 224.2.0.1/5004\n", {224, 2, 0, 1, 0x13, 0x8C}},
      {"IPv4-mapped",
       testing::V6("::ffff:192.0.2.1", 5004),
       "#!rtpplay1.0 192.0.2.1/5004\n",
       {0xC0, 0x00, 0x02, 0x01, 0x13, 0x8C}},
      {"IPv6 has no place: port only",
       testing::V6("2001:db8::1", 6000),
       "#!rtpplay1.0 0.0.0.0/6000\n",
       {0, 0, 0, 0, 0x17, 0x70}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("out.rtpdump");
    const core::TimePoint before = core::Now();
    auto w = create(path, core::WriteMode::WriteThrough, c.source);
    ASSERT_TRUE(w);
    // In write-through mode the line and header are on disk right after creation, so the file is
    // exactly the text line plus 16 bytes.
    const Bytes file = testing::ReadFile(path);  // on disk before any packet
    ASSERT_EQ(file.size(), c.line.size() + 16);
    EXPECT_EQ(std::string(file.begin(), file.begin() + static_cast<ptrdiff_t>(c.line.size())), c.line);
    const Bytes header = afterLine(file);
    const core::TimePoint start = headerStart(path);
    EXPECT_EQ(start, w->StartTime());
    EXPECT_LE(start, core::Now());
    // The 1 ms slack allows for the header keeping only microseconds, which can put the start
    // slightly before the sub-microsecond `before`.
    EXPECT_GT(start, before - 1ms);
    // Header bytes 0–7 hold the start time, bytes 8–13 hold the address and port, and bytes 14–15
    // are padding.
    EXPECT_EQ(Bytes(header.begin() + 8, header.begin() + 14), c.addressAndPort);
    EXPECT_EQ(Bytes(header.begin() + 14, header.end()), (Bytes{0, 0}));  // padding
  }
}

TEST(RTPDumpWriter, RecordsCountTheirHeaderAndMarkRTCPWithZeroPlen) {
  testing::TempDir dir;
  const std::string path = dir.File("out.rtpdump");
  auto w = create(path, core::WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  const core::TimePoint start = w->StartTime();
  const Bytes rtp = RtpBuilder().payloadSize(160).Build();  // 172 bytes
  const Bytes sr = testing::RtcpSenderReport(0xCAFE);       // 28 bytes
  const Bytes other = {1, 2, 3};
  ASSERT_TRUE(w->WritePacket(MakePacket(rtp, start + 1500ms, kSender)));
  ASSERT_TRUE(w->WritePacket(MakePacket(sr, start + 2s + 999us, kSender)));
  ASSERT_TRUE(w->WritePacket(MakePacket(other, start + 999us, kSender)));
  ASSERT_TRUE(w->Close());

  // Each record header holds a 16-bit total length including its 8 header bytes, a 16-bit plen,
  // and a 32-bit offset in milliseconds. For the RTP packet this is 172 + 8 = 180 (0xB4), plen
  // 172, and 1500 ms (0x5DC). The sender report has length 36 but plen 0, and 2 s + 999 µs floors
  // to 2000 (0x7D0). The 3 bytes sent 999 µs in floor to offset 0.
  const Bytes want = cat({{0x00, 0xB4, 0x00, 0xAC, 0x00, 0x00, 0x05, 0xDC},
                          rtp,  // 180, 172, 1500 ms
                          {0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x07, 0xD0},
                          sr,  // 36, 0 (RTCP), 2000 ms
                          {0x00, 0x0B, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00},
                          other});  // 11, 3, 0 ms
  const Bytes body = afterLine(testing::ReadFile(path));
  // The first 16 bytes after the text line are the file header, not records.
  EXPECT_EQ(Bytes(body.begin() + 16, body.end()), want);
}

TEST(RTPDumpWriter, ReadsBackAsTheSameDatagramsToTheMillisecond) {
  testing::TempDir dir;
  for (core::WriteMode mode : {core::WriteMode::WriteThrough, core::WriteMode::Gathered}) {
    SCOPED_TRACE(mode == core::WriteMode::Gathered ? "gathered" : "write-through");
    const std::string path = dir.File("out.rtpdump");
    auto w = create(path, mode, kSender);
    ASSERT_TRUE(w);
    const core::TimePoint start = w->StartTime();
    std::vector<core::Packet> sent;
    for (uint16_t i = 0; i < 20; ++i) {
      // Every fifth datagram is RTCP, written with plen 0, and it must still read back with the
      // same Kind as sent.
      const Bytes data =
          i % 5 == 4 ? testing::RtcpSenderReport(0x1234) : RtpBuilder().seq(i).payloadSize(i).Build();
      sent.push_back(MakePacket(data, start + i * 20ms + 300us, kSender));
      ASSERT_TRUE(w->WritePacket(sent.back()));
    }
    // An empty datagram makes a record of just its 8 header bytes.
    sent.push_back(MakePacket(Bytes{}, start + 1s, kSender));  // an empty datagram
    ASSERT_TRUE(w->WritePacket(sent.back()));
    ASSERT_TRUE(w->Close());

    const auto got = readBack(path);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Bytes(got[i].Data.begin(), got[i].Data.end()),
                Bytes(sent[i].Data.begin(), sent[i].Data.end()));
      // Offsets keep whole milliseconds only, so the reader returns the start plus the floored
      // difference; the 300 µs part of each time is lost.
      EXPECT_EQ(got[i].ReceivedAt,
                start + std::chrono::floor<std::chrono::milliseconds>(sent[i].ReceivedAt - start));
      EXPECT_EQ(got[i].SourceAddr, kSender);
      EXPECT_EQ(got[i].Kind, sent[i].Kind);
    }
  }
}

TEST(RTPDumpWriter, FirstDatagramOutsideTheOffsetRangeStartsTheRecording) {
  struct Case {
    const char* name;
    core::Duration first;  // the first datagram's time, after the writer's creation
    bool restarts;
  } cases[] = {
      {"from a capture years old", -core::FromUnix(300'000'000, 0).time_since_epoch(), true},
      {"a millisecond before creation", -1ms, true},
      {"live, a second after creation", 1s, false},
      {"48 days later", std::chrono::hours(48 * 24), false},
      {"50 days later", std::chrono::hours(50 * 24), true},
  };
  testing::TempDir dir;
  for (core::WriteMode mode : {core::WriteMode::WriteThrough, core::WriteMode::Gathered}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (mode == core::WriteMode::Gathered ? ", gathered" : ", write-through"));
      const std::string path = dir.File("out.rtpdump");
      auto w = create(path, mode, kSender);
      ASSERT_TRUE(w);
      const core::TimePoint created = w->StartTime();
      // An odd microsecond and nanosecond part: the header keeps microseconds.
      const core::TimePoint first = created + c.first + 456789ns;
      // A restarted start is floored to microseconds because that is all the header stores;
      // otherwise the creation time stands.
      const core::TimePoint wantStart =
          c.restarts ? std::chrono::floor<std::chrono::microseconds>(first) : created;
      const Bytes rtp = RtpBuilder().seq(1).Build();
      ASSERT_TRUE(w->WritePacket(MakePacket(rtp, first, kSender)));
      EXPECT_EQ(w->StartTime(), wantStart);
      if (mode == core::WriteMode::WriteThrough) {
        // Already rewritten on disk, and the file reads with its first record.
        EXPECT_EQ(headerStart(path), wantStart);
        EXPECT_EQ(readBack(path).size(), 1u);
      }
      // Later datagrams keep their spacing; one before the start gets offset 0.
      ASSERT_TRUE(w->WritePacket(MakePacket(rtp, first + 1500ms, kSender)));
      // This datagram is 500 ms before the first, so it lies before the start and its offset
      // clamps to 0.
      ASSERT_TRUE(w->WritePacket(MakePacket(rtp, first - 500ms, kSender)));
      ASSERT_TRUE(w->Close());
      EXPECT_EQ(headerStart(path), wantStart);

      const auto got = readBack(path);
      ASSERT_EQ(got.size(), 3u);
      // What the reader gives back: the start plus whole milliseconds.
      auto readAs = [&](core::TimePoint t) {
        // This mirrors the writer's clamping: a time before the start reads back as the start
        // itself, and a later time reads back as the start plus whole milliseconds.
        return t < wantStart ? wantStart
                             : wantStart + std::chrono::floor<std::chrono::milliseconds>(t - wantStart);
      };
      EXPECT_EQ(got[0].ReceivedAt, readAs(first));
      EXPECT_EQ(got[1].ReceivedAt, readAs(first + 1500ms));
      EXPECT_EQ(got[2].ReceivedAt, readAs(first - 500ms));
      if (c.restarts) {
        EXPECT_EQ(got[0].ReceivedAt, wantStart);  // offset 0: a replay starts at once
      }
    }
  }
}

TEST(RTPDumpWriter, LaterDatagramsOutsideTheRangeGetTheNearestOffset) {
  testing::TempDir dir;
  const std::string path = dir.File("out.rtpdump");
  auto w = create(path, core::WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  const core::TimePoint start = w->StartTime();
  const Bytes rtp = RtpBuilder().Build();
  ASSERT_TRUE(w->WritePacket(MakePacket(rtp, start + 10ms, kSender)));
  ASSERT_TRUE(w->WritePacket(MakePacket(rtp, start - 1h, kSender)));  // before the start
  // Sixty days is beyond the largest offset, 0xFFFFFFFF ms, so this datagram is clamped to that
  // largest offset.
  ASSERT_TRUE(w->WritePacket(MakePacket(rtp, start + std::chrono::hours(60 * 24), kSender)));  // past 2^32 ms
  ASSERT_TRUE(w->Close());
  // Only the first datagram may move the start, and at 10 ms it is in range, so the start stays at
  // the creation time.
  EXPECT_EQ(headerStart(path), start);  // only the first datagram may move the start
  const auto got = readBack(path);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ReceivedAt, start + 10ms);
  EXPECT_EQ(got[1].ReceivedAt, start);
  EXPECT_EQ(got[2].ReceivedAt, start + std::chrono::milliseconds(0xFFFFFFFFu));
}

TEST(RTPDumpWriter, WriteThroughFileHoldsEveryCompletedRecordWhileOpen) {
  testing::TempDir dir;
  const std::string path = dir.File("out.rtpdump");
  auto w = create(path, core::WriteMode::WriteThrough, kSender);
  ASSERT_TRUE(w);
  // With only the header written, the reader finds zero records rather than failing.
  EXPECT_TRUE(readBack(path).empty());
  for (uint16_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(
        w->WritePacket(MakePacket(RtpBuilder().seq(i).payloadSize(i).Build(), w->StartTime(), kSender)));
    const auto got = readBack(path);
    ASSERT_EQ(got.size(), i);
    // The builder's RTP header is 12 bytes, so datagram i reads back as 12 + i bytes.
    EXPECT_EQ(got.back().Data.size(), 12u + i);
  }
}

TEST(RTPDumpWriter, RefusesADatagramTooLongForARecordAndGoesOn) {
  testing::TempDir dir;
  const std::string path = dir.File("out.rtpdump");
  auto w = create(path, core::WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  // 65527 payload bytes plus the 8-byte record header equal 65535, the most a 16-bit length can
  // hold; one byte more cannot be recorded.
  ASSERT_TRUE(w->WritePacket(MakePacket(Bytes(65527, 0x80), w->StartTime(), kSender)));
  auto st = w->WritePacket(MakePacket(Bytes(65528, 0x80), w->StartTime(), kSender));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "datagram of 65528 bytes does not fit in an rtpdump record (at most 65527)");
  // A refused datagram leaves nothing in the file, and the writer keeps accepting datagrams
  // afterwards, so two records are read back.
  ASSERT_TRUE(w->WritePacket(MakePacket(Bytes(3, 1), w->StartTime(), kSender)));
  ASSERT_TRUE(w->Close());
  const auto got = readBack(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data.size(), 65527u);
  EXPECT_EQ(got[1].Data.size(), 3u);
}

}  // namespace
}  // namespace kvor::exporter
