/*
 * Checks the JSON Lines export from packet to file: NewJSONLPacket turns a captured packet into a
 * record, EncodeJSONLPacket renders it as one newline-ended line, and the writer from NewJSONL
 * appends such lines to a file. Whole lines are compared as strings, so the order of members and
 * which ones are left out are part of what is tested, along with when lines reach the disk in each
 * WriteMode and how failures are worded.
 */
#include "export/jsonl_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/packets.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::exporter {
namespace {

using core::UDPAddr;
using testing::Bytes;
using testing::MakePacket;
using testing::RtpBuilder;

// 2024-03-05 14:07:09.120533900 UTC.
const core::TimePoint kT = core::FromUnix(1709647629, 120533900);
const UDPAddr kSender = UDPAddr::V4(192, 0, 2, 7, 40000);

// An RTCP datagram whose first packet has the given type.
Bytes rtcpOfType(uint8_t type) { return {0x80, type, 0x00, 0x01, 0x00, 0x00, 0xBE, 0xEF}; }

TEST(JSONLPacket, OneLinePerDatagramWithTheMembersItHas) {
  const std::string common =
      R"({"timestamp":"2024-03-05T14:07:09.120533Z","type":"%s","source_ip":"192.0.2.7","source_port":40000,)";
  auto head = [&](const char* type) {
    std::string s = common;
    s.replace(s.find("%s"), 2, type);
    return s;
  };
  // A 16-byte packet, 12 header bytes and 4 of payload, that fails to parse once its P bit is set;
  // its line then keeps only type and size.
  Bytes badPadding = RtpBuilder().payloadSize(4).Build();
  badPadding[0] |= 0x20;  // P bit with a count (last byte 0xAB) longer than the packet
  struct Case {
    const char* name;
    Bytes data;
    UDPAddr src;
    // Expected line without its newline; the loop appends the one newline an encoded line ends
    // with.
    std::string want;
  } cases[] = {
      {"marked RTP", RtpBuilder().ssrc(0xBEEF).pt(96).seq(811).ts(123840).marker().payloadSize(160).Build(),
       kSender,
       head("rtp") +
           R"("size":172,"ssrc":"0x0000BEEF","payload_type":96,"sequence_number":811,"rtp_timestamp":123840,)"
           R"("marker":true,"payload_size":160})"},
      {"zero fields are left out", RtpBuilder().ssrc(1).pt(0).seq(0).ts(0).payloadSize(20).Build(), kSender,
       head("rtp") + R"("size":32,"ssrc":"0x00000001","payload_size":20})"},
      {"header only: no payload_size", RtpBuilder().ssrc(0xFFFFFFFF).seq(5).Build(), kSender,
       head("rtp") + R"("size":12,"ssrc":"0xFFFFFFFF","payload_type":96,"sequence_number":5})"},
      {"extension and padding", RtpBuilder().seq(1).element(1, {0x10}).payloadSize(10).padding(4).Build(),
       kSender,
       head("rtp") + R"("size":34,"ssrc":"0x11223344","payload_type":96,"sequence_number":1,)"
                     R"("has_extension":true,"payload_size":10})"},
      {"RTP that does not parse", badPadding, kSender, head("rtp") + R"("size":16})"},
      {"sender report", testing::RtcpSenderReport(0xCAFE), kSender,
       head("rtcp") + R"("size":28,"rtcp_type":"SR"})"},
      {"receiver report", testing::RtcpReceiverReport(1, 2, 0, 0, 0), kSender,
       head("rtcp") + R"("size":32,"rtcp_type":"RR"})"},
      {"transport feedback", rtcpOfType(205), kSender, head("rtcp") + R"("size":8,"rtcp_type":"RTPFB"})"},
      {"extended report", rtcpOfType(207), kSender, head("rtcp") + R"("size":8,"rtcp_type":"XR"})"},
      {"unnamed RTCP type", rtcpOfType(195), kSender, head("rtcp") + R"("size":8,"rtcp_type":"195"})"},
      {"unknown", Bytes{1, 2, 3}, kSender, head("unknown") + R"("size":3})"},
      {"IPv6 sender", Bytes{}, testing::V6("2001:db8::7", 5004),
       R"({"timestamp":"2024-03-05T14:07:09.120533Z","type":"unknown","source_ip":"2001:db8::7",)"
       R"("source_port":5004,"size":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MakePacket stamps the bytes with kT and the case's sender before the record is built and
    // encoded.
    const std::string line = EncodeJSONLPacket(NewJSONLPacket(MakePacket(c.data, kT, c.src)));
    EXPECT_EQ(line, c.want + "\n");
    // The line must also be valid JSON on its own; the trailing newline counts as whitespace to
    // the parser.
    EXPECT_TRUE(nlohmann::json::accept(line));
  }
}

TEST(JSONLPacket, TextIsEscapedLikeTheJSONReport) {
  JSONLPacket r;
  r.Timestamp = "t";
  r.Type = "a<b>&\"c\"";
  EXPECT_EQ(EncodeJSONLPacket(r),
            R"({"timestamp":"t","type":"a\u003cb\u003e\u0026\"c\"","source_ip":"","source_port":0,"size":0})"
            "\n");
}

// Fractions are truncated, not rounded: 999999999 ns gives .999999 rather than the next second,
// and 1000 ns after the epoch gives .000001.
TEST(JSONLPacket, TimestampIsUTCMicrosecondsTruncated) {
  struct Case {
    core::TimePoint t;
    const char* want;
  } cases[] = {
      {kT, "2024-03-05T14:07:09.120533Z"},
      {core::FromUnix(1709647629, 999999999), "2024-03-05T14:07:09.999999Z"},
      {core::FromUnix(1709647629, 0), "2024-03-05T14:07:09.000000Z"},
      {core::FromUnix(0, 1000), "1970-01-01T00:00:00.000001Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatJSONLTimestamp(c.t), c.want);
}

// Splits the file into its lines; a last line without a newline is still returned, so a torn write
// would show as a short final element.
std::vector<std::string> lines(const std::string& path) {
  const Bytes b = testing::ReadFile(path);
  std::istringstream in(std::string(b.begin(), b.end()));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(JSONL, EmptiesTheFileAndWritesEachLineThroughAtOnce) {
  testing::TempDir dir;
  const std::string path = dir.File("p.jsonl");
  testing::WriteFile(path, {'o', 'l', 'd', '\n'});
  auto log = NewJSONL(path, core::WriteMode::WriteThrough);
  ASSERT_TRUE(log) << log.error().message();
  // Opening truncates: the four bytes written before are gone before any packet is written.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  for (uint16_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE((*log)->WritePacket(MakePacket(RtpBuilder().seq(i).Build(), kT, kSender)));
    // Every line written so far is in the file, whole.
    const auto got = lines(path);
    ASSERT_EQ(got.size(), i);
    // The newest line parses and carries the packet's sequence number; a partial line would make
    // parse throw and fail the test.
    EXPECT_EQ(nlohmann::json::parse(got.back())["sequence_number"], i);
  }
  EXPECT_TRUE((*log)->Close());
  // A second Close succeeds too, so closing twice is harmless.
  EXPECT_TRUE((*log)->Close());
}

TEST(JSONL, GatheredLinesReachTheFileAtClose) {
  testing::TempDir dir;
  const std::string path = dir.File("p.jsonl");
  auto log = NewJSONL(path, core::WriteMode::Gathered);
  ASSERT_TRUE(log) << log.error().message();
  for (uint16_t i = 0; i < 100; ++i)
    ASSERT_TRUE((*log)->WritePacket(MakePacket(RtpBuilder().seq(i).Build(), kT, kSender)));
  // Gathered mode holds all 100 lines back; the file stays empty until Close writes them.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  ASSERT_TRUE((*log)->Close());
  const auto got = lines(path);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(nlohmann::json::parse(got[99])["sequence_number"], 99);
}

TEST(JSONL, CreationAndWriteFailuresAreErrors) {
  testing::TempDir dir;
  auto missing = NewJSONL(dir.File("no/p.jsonl"), core::WriteMode::WriteThrough);
  ASSERT_FALSE(missing);
  // A missing parent directory fails at open, and the message names the path and the system error.
  EXPECT_EQ(missing.error().message(), "open " + dir.File("no/p.jsonl") + ": no such file or directory");
  // /dev/full opens but its writes fail for lack of space; in WriteThrough mode that failure
  // surfaces from WritePacket itself.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto full = NewJSONL("/dev/full", core::WriteMode::WriteThrough);
  ASSERT_TRUE(full);
  auto st = (*full)->WritePacket(MakePacket(Bytes{1}, kT, kSender));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace kvor::exporter
