/*
 * Tests the rtpdump reader on files built in memory, on shared recorded files and on a corpus of
 * inputs. Most tests write bytes with RTPDumpWriter into a temporary folder and open them with
 * NewRTPDumpCapture. They then call ReadPacket until end of input and check each packet's bytes,
 * kind, receive time and sender, or the exact error text. Cases cover both record layouts, damaged
 * records, the first text line, header errors, a cancelled or expired context, Close, and the
 * Paced wrapper's speed multiplier. After a damaged record the reader reports only end of input.
 */
#include "capture/rtpdump.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "core/byte_reader.hpp"
#include "rtp/header.hpp"
#include "support/corpus.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"

namespace kvor::capture {
namespace {

using testing::Bytes;
using testing::RtpBuilder;
using testing::RTPDumpWriter;

// Opens and starts a reader on a file holding bytes.
std::unique_ptr<RTPDumpCapture> openBytes(const testing::TempDir& dir, const Bytes& bytes,
                                          const std::string& name = "in.rtpdump") {
  std::string path = dir.File(name);
  testing::WriteFile(path, bytes);
  auto c = NewRTPDumpCapture(path);
  // A failed open marks the test failed but does not stop it, so callers ASSERT on the null
  // pointer that comes back.
  if (!c) {
    ADD_FAILURE() << "open: " << c.error().message();
    return nullptr;
  }
  core::Context ctx;
  // This context serves only Start; each later read passes its own.
  EXPECT_TRUE(c.value()->Start(ctx));
  return std::move(*c);
}

// Reads until end of input, at most limit calls; the results in order.
std::vector<core::Result<Packet>> readAll(Source& s, size_t limit = 100000) {
  core::Context ctx;
  std::vector<core::Result<Packet>> out;
  // The limit keeps a reader that never reaches end of input from hanging the test. Errors other
  // than ErrEOF are kept in the list, so callers can assert on them.
  for (size_t i = 0; i < limit; ++i) {
    auto r = s.ReadPacket(ctx);
    if (!r && r.error().is(core::ErrEOF)) break;
    out.push_back(std::move(r));
  }
  return out;
}

// The packet is a bare 12-byte RTP header with no payload. Tests tell packets apart by the
// sequence number in bytes 2-3.
Bytes rtp12(uint16_t seq) { return RtpBuilder().seq(seq).Build(); }

TEST(RTPDumpCapture, ReadsBothRecordLayoutsRecordByRecord) {
  testing::TempDir dir;
  Bytes rtp = RtpBuilder().seq(7).payloadSize(160).Build();  // 172 bytes
  Bytes sr = testing::RtcpSenderReport(0xCAFE);
  Bytes odd = {0x01, 0x02, 0x03};
  // Own records set length equal to plen. Tools records set length to 8 plus the packet size,
  // except RTCP ones (the true flag), whose plen is 0. Raw(8, 0, ...) writes a record header of
  // length 8 and plen 0 with nothing after it.
  auto file = RTPDumpWriter()
                  .Own(0, rtp)          // length = plen = 172
                  .Tools(20, rtp)       // length 180, plen 172
                  .Tools(40, sr, true)  // length 8 + |sr|, plen 0
                  .Own(60, {})          // length 0: an empty packet
                  .Tools(80, odd)       // length 11, plen 3: not RTP
                  .Raw(8, 0, 100)       // rtptools record with no packet bytes
                  .Build();
  auto c = openBytes(dir, file);
  ASSERT_TRUE(c);
  auto got = readAll(*c);
  // Six records give six packets: an empty record is still a packet and is not skipped.
  ASSERT_EQ(got.size(), 6u);
  for (auto& g : got) ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(Bytes(got[0]->Data.begin(), got[0]->Data.end()), rtp);
  EXPECT_EQ(rtp::PacketKindName(got[0]->Kind), "rtp");
  EXPECT_EQ(Bytes(got[1]->Data.begin(), got[1]->Data.end()), rtp);
  EXPECT_EQ(rtp::PacketKindName(got[1]->Kind), "rtp");
  EXPECT_EQ(Bytes(got[2]->Data.begin(), got[2]->Data.end()), sr);
  EXPECT_EQ(rtp::PacketKindName(got[2]->Kind), "rtcp");
  EXPECT_EQ(got[3]->Data.size(), 0u);
  // Empty and 3-byte packets are classed unknown, not refused.
  EXPECT_EQ(rtp::PacketKindName(got[3]->Kind), "unknown");
  EXPECT_EQ(Bytes(got[4]->Data.begin(), got[4]->Data.end()), odd);
  EXPECT_EQ(rtp::PacketKindName(got[4]->Kind), "unknown");
  EXPECT_EQ(got[5]->Data.size(), 0u);
  // Each packet owns its bytes: the buffer outlives the reader.
  c.reset();
  // Bytes 2-3 of the RTP header hold the sequence number, written as 7 above, and can still be
  // read after the reader is gone.
  EXPECT_EQ(core::LoadU16BE(&got[1]->Data[2]), 7);
}

TEST(RTPDumpCapture, DamagedRecords) {
  struct Case {
    const char* name;
    RTPDumpWriter file;
    size_t goodBefore;  // packets read before the error
    std::string wantErr;
  };
  // Length 5 is below the 8-byte record header. Length 0 is an empty packet only when plen is also
  // 0, so 0 with plen 172 is damaged. Raw(12, 12, ...) promises 12 packet bytes and carries 4.
  // Raw(180, 172, ...) promises 172 and carries 12. Three trailing bytes cannot hold an 8-byte
  // record header. Truncation gives "unexpected EOF", never plain EOF.
  std::vector<Case> cases = {
      {"tools layout with length below the record header",
       RTPDumpWriter().Own(0, rtp12(1)).Raw(5, 12, 10, rtp12(2)).Own(20, rtp12(3)), 1,
       "damaged rtpdump record: length 5 is shorter than the 8-byte record header (plen 12)"},
      {"zero length with a packet length", RTPDumpWriter().Raw(0, 172, 0).Own(0, rtp12(1)), 0,
       "damaged rtpdump record: length 0 is shorter than the 8-byte record header (plen 172)"},
      {"packet cut short", RTPDumpWriter().Own(0, rtp12(1)).Raw(12, 12, 10, {0x80, 0x60, 0, 1}), 1,
       "unexpected EOF"},
      {"tools packet cut short", RTPDumpWriter().Raw(180, 172, 0, rtp12(1)), 0, "unexpected EOF"},
      {"record header cut short", RTPDumpWriter().Own(0, rtp12(1)).Append({0x00, 0x0C, 0x00}), 1,
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto src = openBytes(dir, c.file.Build());
    ASSERT_TRUE(src);
    core::Context ctx;
    // Records before the damaged one must still read without error.
    for (size_t i = 0; i < c.goodBefore; ++i) ASSERT_TRUE(src->ReadPacket(ctx));
    auto bad = src->ReadPacket(ctx);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.wantErr);
    // Nothing after a damaged record is trusted: the input ends, and stays ended.
    for (int i = 0; i < 2; ++i) {
      auto next = src->ReadPacket(ctx);
      ASSERT_FALSE(next);
      EXPECT_TRUE(next.error().is(core::ErrEOF)) << next.error().message();
    }
  }
}

TEST(RTPDumpCapture, FirstLineAndAddress) {
  struct Case {
    const char* name;
    std::string line;
    std::string wantAddress;  // "" = the path
  };
  // The address is the second space-separated field of the first line, split at its last slash.
  // The port comes from the part's leading digits. It is 0 when there are none or when they exceed
  // 65535, as with 65536 or a 23-digit number. With no usable field, Address is the file path.
  std::vector<Case> cases = {
      {"address and port", "#!rtpplay1.0 224.2.0.1/5004\n", "224.2.0.1:5004 (rtpdump)"},
      {"CRLF line end", "#!rtpplay1.0 10.1.1.1/6000\r\n", "10.1.1.1:6000 (rtpdump)"},
      {"magic alone", "#!rtpplay1.0\n", ""},
      {"no slash in second field", "#!rtpplay1.0 224.2.0.1\n", ""},
      {"port not a number", "#!rtpplay1.0 10.0.0.1/port\n", "10.0.0.1:0 (rtpdump)"},
      {"port above 65535", "#!rtpplay1.0 10.0.0.1/65536\n", "10.0.0.1:0 (rtpdump)"},
      {"huge port", "#!rtpplay1.0 10.0.0.1/99999999999999999999999\n", "10.0.0.1:0 (rtpdump)"},
      {"leading digits of the port", "#!rtpplay1.0 10.0.0.1/5004abc\n", "10.0.0.1:5004 (rtpdump)"},
      {"two spaces leave the second field empty", "#!rtpplay1.0  10.0.0.1/5004\n", ""},
      {"last slash splits", "#!rtpplay1.0 a/b/7\n", "a/b:7 (rtpdump)"},
      {"third field ignored", "#!rtpplay1.0 10.0.0.2/99 extra/1\n", "10.0.0.2:99 (rtpdump)"},
      {"leading blanks trimmed", "  #!rtpplay1.0 10.0.0.3/1\n", "10.0.0.3:1 (rtpdump)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.File("x.rtp");
    RTPDumpWriter().line(c.line).Own(0, rtp12(1)).Write(path);
    auto src = NewRTPDumpCapture(path);
    ASSERT_TRUE(src) << src.error().message();
    EXPECT_EQ((*src)->Address(), c.wantAddress.empty() ? path : c.wantAddress);
    core::Context ctx;
    // Whatever the first line holds, the records still read, here without calling Start, and yield
    // the 12-byte packet.
    auto p = (*src)->ReadPacket(ctx);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Data.size(), 12u);
  }
}

TEST(RTPDumpCapture, HeaderErrors) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
    std::string wantErr;
  };
  std::string line = "#!rtpplay1.0 1.2.3.4/5\n";
  // A binary first line is shown with non-printable bytes as lower-case \xNN and printable ones as
  // they are. A missing line feed, an empty file, a file that ends after the line, and a 15-byte
  // binary header each give their own message. So the binary header needs more than 15 bytes.
  std::vector<Case> cases = {
      {"wrong magic", RTPDumpWriter().line("#!rtpplay2.0 1.2.3.4/5\n").Build(),
       "invalid rtpdump magic: #!rtpplay2.0 1.2.3.4/5"},
      {"binary first line is escaped",
       {0xD4, 0xC3, 0xB2, 0xA1, 0x1B, '[', '2', 'J', '\n'},
       "invalid rtpdump magic: \\xd4\\xc3\\xb2\\xa1\\x1b[2J"},
      {"no line feed", Bytes(line.begin(), line.end() - 1), "failed to read header: EOF"},
      {"empty file", {}, "empty file"},
      {"nothing after the line", Bytes(line.begin(), line.end()), "failed to read binary header: EOF"},
      {"file header cut short", RTPDumpWriter().BuildHeaderOnly(15),
       "failed to read binary header: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("bad.rtpdump");
    testing::WriteFile(path, c.file);
    auto src = NewRTPDumpCapture(path);
    ASSERT_FALSE(src);
    // Header errors name the file.
    EXPECT_EQ(src.error().message(), path + ": " + c.wantErr);
  }
  // Open failures put the path inside the system error text rather than in front as "path: ".
  auto missing = NewRTPDumpCapture(dir.File("none.rtp"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to open file: open " + dir.File("none.rtp") + ": no such file or directory");
}

TEST(RTPDumpCapture, OverlongFirstLineIsRefusedWithoutReadingTheWholeFile) {
  testing::TempDir dir;
  // The file is 200013 bytes with no line feed. The reader gives up at 65536 bytes instead of
  // scanning to the end.
  std::string line = "#!rtpplay1.0 " + std::string(200000, 'x');
  testing::WriteFile(dir.File("l.rtp"), Bytes(line.begin(), line.end()));
  auto src = NewRTPDumpCapture(dir.File("l.rtp"));
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().message(),
            dir.File("l.rtp") + ": failed to read header: first line longer than 65536 bytes");
}

TEST(RTPDumpCapture, EndsRightAfterFileHeader) {
  testing::TempDir dir;
  // With no records, the file holds only the text line and the binary header.
  auto src = openBytes(dir, RTPDumpWriter().Build());
  ASSERT_TRUE(src);
  core::Context ctx;
  auto r = src->ReadPacket(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrEOF));
}

TEST(RTPDumpCapture, TimeAndSenderComeFromTheFileHeader) {
  testing::TempDir dir;
  // The line names one address, the file header another: packets carry the header's.
  auto file = RTPDumpWriter()
                  .line("#!rtpplay1.0 224.2.0.1/5004\n")
                  .start(1700000000, 250000)
                  .source({10, 9, 8, 7}, 6000)
                  .Own(1500, rtp12(1))
                  .Tools(0xFFFFFFFF, rtp12(2))  // the largest offset, about 49.7 days
                  .Build();
  auto src = openBytes(dir, file);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Address(), "224.2.0.1:5004 (rtpdump)");
  core::Context ctx;
  auto p = src->ReadPacket(ctx);
  ASSERT_TRUE(p);
  // Start 1700000000 s plus 250000 µs is 1700000000.25 s. Adding the 1500 ms offset gives
  // 1700000001.75 s, which is 1700000001750000000 ns.
  EXPECT_EQ(core::UnixNanos(p->ReceivedAt), 1700000001750000000LL);
  // The sender comes from the binary header's source fields, not from the address on the first
  // line.
  EXPECT_EQ(p->SourceAddr, core::UDPAddr::V4(10, 9, 8, 7, 6000));
  EXPECT_EQ(p->SourceAddr.String(), "10.9.8.7:6000");
  auto q = src->ReadPacket(ctx);
  ASSERT_TRUE(q);
  // An offset of 4294967295 ms must be added in 64-bit nanoseconds without wrapping.
  EXPECT_EQ(core::UnixNanos(q->ReceivedAt), 1700000000250000000LL + 4294967295LL * 1000000);

  // Microseconds of a full second or more carry into the seconds.
  auto src2 = openBytes(dir, RTPDumpWriter().start(100, 2500000).Own(0, rtp12(1)).Build(), "b.rtpdump");
  ASSERT_TRUE(src2);
  auto r = src2->ReadPacket(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(core::UnixNanos(r->ReceivedAt), 102500000000LL);
}

TEST(RTPDumpCapture, DoneContextReturnsItsErrorAndKeepsTheRecord) {
  testing::TempDir dir;
  auto src = openBytes(dir, RTPDumpWriter().Own(0, rtp12(1)).Build());
  ASSERT_TRUE(src);
  core::Context cancelled;
  cancelled.Cancel();
  auto r = src->ReadPacket(cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled));
  // The deadline of this context passed one second before the read.
  core::Context expired(core::Now() - std::chrono::seconds(1));
  r = src->ReadPacket(expired);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded));
  core::Context ctx;
  // Neither failed read consumed the record, so a live context still gets the packet.
  EXPECT_TRUE(src->ReadPacket(ctx));
}

TEST(RTPDumpCapture, CloseTwiceAndReadAfterClose) {
  testing::TempDir dir;
  auto src = openBytes(dir, RTPDumpWriter().Own(0, rtp12(1)).Build());
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->Close());
  // A second Close also reports success.
  EXPECT_TRUE(src->Close());
  core::Context ctx;
  EXPECT_FALSE(src->ReadPacket(ctx));
}

// Seconds from t0 to now.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(RTPDumpCapture, RealtimePacesFromTheFileStart) {
  testing::TempDir dir;
  std::string path = dir.File("paced.rtpdump");
  // Offsets 0, 1000 and 2000 ms at double speed: about 0, 0.5 and 1 s after Start.
  RTPDumpWriter().Own(0, rtp12(1)).Own(1000, rtp12(2)).Own(2000, rtp12(3)).Write(path);
  // Paced divides record offsets by the speed, so 1000 ms at 2.0 is 0.5 s.
  auto src = testing::Paced(NewRTPDumpCapture(path), 2.0);
  ASSERT_TRUE(src);
  core::Context ctx;
  ASSERT_TRUE((*src)->Start(ctx));
  // Times are measured from just after Start, where pacing begins.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<double> at;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*src)->ReadPacket(ctx));
    at.push_back(since(t0));
  }
  // The expected times are 0, 0.5 and 1 s. The lower bounds sit slightly below them, and the upper
  // bounds leave room for a slow machine.
  EXPECT_LT(at[0], 0.3);
  EXPECT_GE(at[1], 0.45);
  EXPECT_LT(at[1], 0.9);
  EXPECT_GE(at[2], 0.95);
  EXPECT_LT(at[2], 1.6);
}

TEST(RTPDumpCapture, PacingWaitEndsOnCancellation) {
  testing::TempDir dir;
  std::string path = dir.File("far.rtpdump");
  RTPDumpWriter().Own(3600000, rtp12(1)).Write(path);  // one hour in
  auto src = testing::Paced(NewRTPDumpCapture(path), 1.0);
  ASSERT_TRUE(src);
  core::Context ctx;
  ASSERT_TRUE((*src)->Start(ctx));
  // The cancel comes from another thread while ReadPacket is waiting for the one-hour record.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*src)->ReadPacket(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled));
  // The wait ended on cancellation, far short of the one-hour offset.
  EXPECT_LT(since(t0), 1.0);
}

TEST(RTPDumpCapture, OddSpeedMultipliersNeverStall) {
  // NaN, negative, infinite and tiny multipliers: no undefined conversion, and
  // the ones that mean "no waiting" deliver at once.
  for (double speed :
       {std::numeric_limits<double>::quiet_NaN(), -1.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(speed);
    testing::TempDir dir;
    std::string path = dir.File("s.rtpdump");
    RTPDumpWriter().Own(5000, rtp12(1)).Write(path);
    auto src = testing::Paced(NewRTPDumpCapture(path), speed);
    ASSERT_TRUE(src);
    core::Context ctx;
    ASSERT_TRUE((*src)->Start(ctx));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE((*src)->ReadPacket(ctx));
    EXPECT_LT(since(t0), 0.5);
  }
  testing::TempDir dir;
  std::string path = dir.File("tiny.rtpdump");
  RTPDumpWriter().Own(5000, rtp12(1)).Write(path);
  // A 5000 ms offset divided by 1e-300 is far beyond any clock range. The read still ends at the
  // context deadline, with ErrDeadlineExceeded.
  auto src = testing::Paced(NewRTPDumpCapture(path), 1e-300);
  ASSERT_TRUE(src);
  // Start receives the same context; its 150 ms deadline expires during the read.
  core::Context ctx(core::SteadyNow() + std::chrono::milliseconds(150));
  ASSERT_TRUE((*src)->Start(ctx));
  auto r = (*src)->ReadPacket(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded));
}

// Files recorded by rtptools: length counts the record header, plen is 0 for RTCP.
TEST(RTPDumpCapture, RealRtptoolsFiles) {
  std::string td = testing::TestdataDir();
  if (td.empty()) GTEST_SKIP() << "shared testdata folder not present";
  struct Case {
    const char* file;
    std::string address;
    size_t rtp, rtcp;
    uint32_t ssrc;
    uint16_t firstSeq, lastSeq;
    int64_t firstOffsetMs;  // from the file's start time
    size_t lastSize;
  };
  // A zero ssrc or lastSize skips that check. For bark.rtp, sequences 54553 to 54567 are 15
  // numbers, matching its 15 RTP packets.
  std::vector<Case> cases = {
      {"rtptools/bark.rtp", "0.0.0.0:20000 (rtpdump)", 15, 1, 0x00059c72, 54553, 54567, 44020, 172},
      {"rtptools/bark-2a3cb7e.rtp", "0.0.0.0:20001 (rtpdump)", 15, 1, 0x00059c72, 54553, 54567, 44020, 173},
      {"rtptools-generated/crash-27382.rtpdump", "127.0.0.1:47000 (rtpdump)", 274, 2, 0, 1, 274, 1481, 0},
      {"rtptools-generated/16_bit_48khz_60_fec_dropped.rtpdump", "127.0.0.1:47010 (rtpdump)", 2971, 0,
       0x3760bfaa, 13400, 16399, 1373, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto src = NewRTPDumpCapture(td + "/" + c.file);
    ASSERT_TRUE(src) << src.error().message();
    EXPECT_EQ((*src)->Address(), c.address);
    auto got = readAll(**src);
    size_t rtp = 0, rtcp = 0;
    // Taking the minimum and maximum assumes the sequence numbers do not wrap within a file.
    uint16_t minSeq = 0xFFFF, maxSeq = 0;
    std::set<uint32_t> ssrcs;
    for (auto& g : got) {
      ASSERT_TRUE(g) << g.error().message();
      if (rtp::PacketKindName(g->Kind) == "rtp") {
        ++rtp;
        // The sequence number is in bytes 2-3 of the RTP header and the SSRC in bytes 8-11.
        uint16_t seq = core::LoadU16BE(&g->Data[2]);
        minSeq = std::min(minSeq, seq);
        maxSeq = std::max(maxSeq, seq);
        ssrcs.insert(core::LoadU32BE(&g->Data[8]));
      } else if (rtp::PacketKindName(g->Kind) == "rtcp") {
        ++rtcp;
      }
    }
    EXPECT_EQ(rtp, c.rtp);
    EXPECT_EQ(rtcp, c.rtcp);
    // Every packet in these files must be classed RTP or RTCP; none may be unknown.
    EXPECT_EQ(rtp + rtcp, got.size());
    EXPECT_EQ(ssrcs.size(), 1u);
    if (c.ssrc) { EXPECT_EQ(*ssrcs.begin(), c.ssrc); }
    EXPECT_EQ(minSeq, c.firstSeq);
    EXPECT_EQ(maxSeq, c.lastSeq);
    ASSERT_FALSE(got.empty());
    // The first packet's time minus the file's start time gives the offset of its record.
    EXPECT_EQ(got.front()->ReceivedAt - (*src)->FileStart(), std::chrono::milliseconds(c.firstOffsetMs));
    if (c.lastSize) { EXPECT_EQ(got.back()->Data.size(), c.lastSize); }
  }
}

// Every input that once broke the reader stays in the corpus and is read to
// its end here: no crash, and no endless stream of packets or errors.
TEST(RTPDumpCapture, CorpusReplay) {
  testing::ForEachCorpusInput("rtpdump", [](const std::filesystem::path& path) {
    auto src = NewRTPDumpCapture(path.string());
    if (!src) {
      // A file refused at open must still explain why.
      EXPECT_FALSE(src.error().message().empty());
      return;
    }
    // Each record takes at least 8 bytes, so a file cannot yield more than this.
    testing::ReadToEnd(**src, static_cast<size_t>(std::filesystem::file_size(path) / 8 + 2));
  });
}

}  // namespace
}  // namespace kvor::capture
