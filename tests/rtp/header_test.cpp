/*
 * Exercises the RTP packet code: telling RTP from RTCP by the first bytes, parsing a datagram into
 * header fields with views into its bytes, the errors for malformed input, and splitting an RFC
 * 8285 extension block into elements. Hand-built byte vectors cover each rule, and a corpus replay
 * checks that stored inputs either fail with a message or parse within their own bytes.
 */
#include "rtp/header.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "support/corpus.hpp"
#include "support/testing.hpp"

namespace kvor::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 12-byte fixed header whose first two bytes the caller picks; the rest is constant, and
// FieldsAndViews shows it parses as sequence 0x1234, timestamp 1000 and SSRC 0xDEADBEEF.
Bytes header12(uint8_t b0, uint8_t b1) {
  return {b0, b1, 0x12, 0x34, 0, 0, 0x03, 0xE8, 0xDE, 0xAD, 0xBE, 0xEF};
}

TEST(ClassifyPacket, Table) {
  struct Case {
    const char* name;
    Bytes input;
    std::string_view want;
  };
  // RTCP is recognised by a second byte from 192 to 223 and needs 8 bytes; RTP needs 12. So 0xE0
  // (224, marker plus type 96) is RTP, while an 8-byte packet outside the RTCP range is unknown,
  // as is version 1.
  std::vector<Case> cases = {
      {"sender report", {0x80, 0xC8, 0, 0, 0, 0, 0, 0}, "rtcp"},
      {"marker with PT 96 is rtp", {0x80, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "rtp"},
      {"bye with count 1", {0x81, 0xCC, 0, 0, 0, 0, 0, 0}, "rtcp"},
      {"rtcp too short", {0x80, 0xC9, 0, 0, 0, 0}, "unknown"},
      {"transport feedback 205", {0x81, 0xCD, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2}, "rtcp"},
      {"payload feedback 206 (PLI)", {0x81, 0xCE, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, "rtcp"},
      {"extended report 207", {0x80, 0xCF, 0, 1, 0, 0, 0, 1}, "rtcp"},
      {"second byte 192 lower RTCP bound", {0x80, 192, 0, 1, 0, 0, 0, 1}, "rtcp"},
      {"second byte 223 upper RTCP bound", {0x80, 223, 0, 1, 0, 0, 0, 1}, "rtcp"},
      {"second byte 191 is rtp", {0x80, 191, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "rtp"},
      {"8 bytes other type", {0x80, 0x60, 0, 0, 0, 0, 0, 0}, "unknown"},
      {"7 bytes", {0x80, 0x60, 0, 0, 0, 0, 0}, "unknown"},
      {"version 1", {0x40, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PacketKindName(ClassifyPacket(c.input)), c.want);
  }
}

TEST(ParseRTPPacket, Errors) {
  struct Case {
    const char* name;
    Bytes input;
    const core::ErrorKind* want;
  };
  // Fifteen CSRCs need 12 + 15 × 4 = 72 bytes, so 71 is one byte short.
  Bytes csrc15 = header12(0x8F, 0x60);
  csrc15.resize(71);
  Bytes extShort = header12(0x90, 0x60);  // X set, only 3 bytes after the header
  extShort.insert(extShort.end(), {0xBE, 0xDE, 0x00});
  // A length of 2 words promises 8 data bytes but only 7 follow, which gives a different error
  // from a cut-off extension header.
  Bytes extOver = header12(0x90, 0x60);  // length 2 words, 7 data bytes
  extOver.insert(extOver.end(), {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7});
  Bytes padZero = header12(0xA0, 0x60);
  padZero.insert(padZero.end(), {1, 2, 0});
  Bytes padTooBig = header12(0xA0, 0x60);
  padTooBig.insert(padTooBig.end(), {1, 2, 4});
  // With the padding bit set, the last byte gives the padding count; these cases cover a zero
  // count, a count above the 3 bytes after the header, and no byte at all after it.
  Bytes padNoRoom = header12(0xA0, 0x60);
  std::vector<Case> cases = {
      {"11 bytes", Bytes(11, 0x80), &ErrPacketTooShort},
      {"version 1", header12(0x40, 0x60), &ErrInvalidVersion},
      {"version 3", header12(0xC0, 0x60), &ErrInvalidVersion},
      {"15 CSRCs in 71 bytes", csrc15, &ErrPacketTooShort},
      {"extension header cut short", extShort, &ErrPacketTooShort},
      {"extension longer than packet", extOver, &ErrExtensionTooLong},
      {"padding count zero", padZero, &ErrInvalidPadding},
      {"padding larger than payload", padTooBig, &ErrInvalidPadding},
      {"padding bit with no byte after header", padNoRoom, &ErrInvalidPadding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRTPPacket(c.input, {}, {});
    ASSERT_FALSE(r.has_value());
    // is compares the error's kind, so the message may change freely; it is printed only to
    // explain a failure.
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
  }
}

TEST(ParseRTPPacket, FieldsAndViews) {
  Bytes b = header12(0x82, 0xE1);  // 2 CSRCs, marker, PT 97
  b.insert(b.end(), {0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 0xBB});
  auto r = ParseRTPPacket(b, core::FromUnix(5, 0), core::UDPAddr::V4(10, 0, 0, 1, 5004));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Header.Version, 2);
  EXPECT_TRUE(r->Header.Marker);
  EXPECT_EQ(r->Header.PayloadType, 97);
  EXPECT_EQ(r->Header.SequenceNumber, 0x1234);
  EXPECT_EQ(r->Header.Timestamp, 1000u);
  EXPECT_EQ(r->Header.SSRC, 0xDEADBEEFu);
  EXPECT_EQ(r->Header.CSRC, (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(r->Payload.size(), 2u);
  // Two CSRCs end the header at 12 + 8 = 20, so the payload must point into b at that offset;
  // RawSize still counts all 22 bytes.
  EXPECT_EQ(r->Payload.data(), b.data() + 20);  // a view, not a copy
  EXPECT_EQ(r->RawSize, 22);
  EXPECT_EQ(r->SourceAddr.Port, 5004);
}

TEST(ParseRTPPacket, PaddingFillingWholePayloadLeavesEmptyPayload) {
  Bytes b = header12(0xA0, 0x60);
  b.insert(b.end(), {0, 0, 3});
  auto r = ParseRTPPacket(b, {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Payload.empty());
  // Padding is stripped from the payload but RawSize keeps counting it: 12 header bytes plus 3
  // padding bytes.
  EXPECT_EQ(r->RawSize, 15);
}

TEST(ParseRTPPacket, OwnerKeepsBufferAlive) {
  Bytes b = header12(0x80, 0x60);
  b.push_back(0x42);
  core::Packet pkt;
  {
    auto buf = core::Buffer(new uint8_t[b.size()]);
    std::copy(b.begin(), b.end(), const_cast<uint8_t*>(buf.get()));
    pkt.Data = std::span<const uint8_t>(buf.get(), b.size());
    pkt.Owner = buf;
  }
  // buf has left scope and pkt is cleared just after, so only the parsed packet can still keep the
  // bytes alive for the read below.
  auto r = ParseRTPPacket(pkt);
  pkt = {};
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Payload[0], 0x42);  // still valid: the packet holds the buffer
}

// The inputs kept in the corpus (the fuzz target's seeds and whatever once
// broke the parser) parse within their datagram: the CSRC list as long as
// its count, and every view the packet holds inside the bytes it came from.
TEST(ParseRTPPacket, CorpusReplay) {
  testing::ForEachCorpusInput("rtp", [](const std::filesystem::path& path) {
    const Bytes in = testing::ReadFile(path.string());
    const std::string_view kind = PacketKindName(ClassifyPacket(in));
    EXPECT_TRUE(kind == "rtp" || kind == "rtcp" || kind == "unknown") << kind;
    auto p = ParseRTPPacket(in, {}, {});
    if (!p) {
      EXPECT_FALSE(p.error().message().empty());
      return;
    }
    // An empty view passes whatever its pointer, since it reads no byte.
    auto inside = [&](std::span<const uint8_t> v) {
      return v.empty() || (v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size());
    };
    EXPECT_EQ(p->Header.CSRC.size(), p->Header.CSRCCount);
    EXPECT_EQ(p->RawSize, static_cast<int64_t>(in.size()));
    EXPECT_TRUE(inside(p->Payload));
    if (p->Extension) { EXPECT_TRUE(inside(p->Extension->Data)); }
    for (const auto& e : p->Extensions) { EXPECT_TRUE(inside(e.Data)); }
  });
}

TEST(ParseRFC8285, Elements) {
  struct Case {
    const char* name;
    uint16_t profile;
    Bytes data;
    std::vector<std::pair<uint8_t, Bytes>> want;
  };
  // 0xBEDE selects one-byte elements and 0x100X two-byte ones with the low four bits ignored; any
  // other profile still yields the Extension block but no elements, and an element overrunning the
  // block is dropped.
  std::vector<Case> cases = {
      {"one-byte element then terminator", 0xBEDE, {0x00, 0x10, 0xAA, 0xF0}, {{1, {0xAA}}}},
      {"one-byte element asks for more than remains", 0xBEDE, {0x00, 0x00, 0x31, 0xAA}, {}},
      {"one-byte ID 0 with a length is skipped", 0xBEDE, {0x05, 0x20, 0x01, 0x00}, {{2, {0x01}}}},
      {"two-byte empty element and padding",
       0x1000,
       {0x05, 0x00, 0x07, 0x02, 0xAA, 0xBB, 0x00, 0x00},
       {{5, {}}, {7, {0xAA, 0xBB}}}},
      {"two-byte application bits ignored", 0x100F, {0x09, 0x01, 0x33, 0x00}, {{9, {0x33}}}},
      {"two-byte ID as last byte", 0x1000, {0x00, 0x00, 0x00, 0x05}, {}},
      {"unknown profile", 0x1234, {0x10, 0xAA, 0x00, 0x00}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps each case in a header with X set: the profile, then the block length in 32-bit words,
    // which is data.size() / 4 and so needs every case to be a multiple of 4 bytes.
    Bytes b = header12(0x90, 0x60);
    b.push_back(static_cast<uint8_t>(c.profile >> 8));
    b.push_back(static_cast<uint8_t>(c.profile));
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(c.data.size() / 4));
    b.insert(b.end(), c.data.begin(), c.data.end());
    auto r = ParseRTPPacket(b, {}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->Extension.has_value());
    EXPECT_EQ(r->Extension->Profile, c.profile);
    ASSERT_EQ(r->Extensions.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r->Extensions[i].ID, c.want[i].first);
      EXPECT_EQ(Bytes(r->Extensions[i].Data.begin(), r->Extensions[i].Data.end()), c.want[i].second);
      EXPECT_EQ(r->Extensions[i].Length, c.want[i].second.size());
    }
  }
}

}  // namespace
}  // namespace kvor::rtp
