#include "rtp/payload_types.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace kvor::rtp {
namespace {

// RFC 3551 tables 4 and 5, written out once more so that a slip in either
// copy shows: report name, encoding name, media, clock rate, channels.
TEST(StaticPayloadTypes, MatchTheProfile) {
  struct Case {
    int pt;
    std::string_view name, encoding;
    MediaType media;
    uint32_t clock;
    uint8_t channels;
  };
  constexpr auto A = MediaType::Audio;
  constexpr auto V = MediaType::Video;
  const Case cases[] = {
      {0, "PCMU", "PCMU", A, 8000, 1},         {3, "GSM", "GSM", A, 8000, 1},
      {4, "G723", "G723", A, 8000, 1},         {5, "DVI4/8000", "DVI4", A, 8000, 1},
      {6, "DVI4/16000", "DVI4", A, 16000, 1},  {7, "LPC", "LPC", A, 8000, 1},
      {8, "PCMA", "PCMA", A, 8000, 1},         {9, "G722", "G722", A, 8000, 1},
      {10, "L16/stereo", "L16", A, 44100, 2},  {11, "L16/mono", "L16", A, 44100, 1},
      {12, "QCELP", "QCELP", A, 8000, 1},      {13, "CN", "CN", A, 8000, 1},
      {14, "MPA", "MPA", A, 90000, 0},         {15, "G728", "G728", A, 8000, 1},
      {16, "DVI4/11025", "DVI4", A, 11025, 1}, {17, "DVI4/22050", "DVI4", A, 22050, 1},
      {18, "G729", "G729", A, 8000, 1},        {25, "CelB", "CelB", V, 90000, 0},
      {26, "JPEG", "JPEG", V, 90000, 0},       {28, "nv", "nv", V, 90000, 0},
      {31, "H261", "H261", V, 90000, 0},       {32, "MPV", "MPV", V, 90000, 0},
      {33, "MP2T", "MP2T", V, 90000, 0},       {34, "H263", "H263", V, 90000, 0},
  };
  std::set<int> assigned;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pt);
    const auto row = LookupStaticPayloadType(static_cast<uint8_t>(c.pt));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->PT, c.pt);
    EXPECT_EQ(row->Name, c.name);
    EXPECT_EQ(PayloadTypeName(static_cast<uint8_t>(c.pt)), c.name);
    EXPECT_EQ(row->Encoding, c.encoding);
    EXPECT_EQ(row->Media, c.media);
    EXPECT_EQ(row->ClockRate, c.clock);
    EXPECT_EQ(row->Channels, c.channels);
    assigned.insert(c.pt);
  }
  // Every other value has no row and is named dynamic (96 to 127) or unknown.
  for (int pt = 0; pt < 256; ++pt) {
    if (assigned.count(pt)) continue;
    SCOPED_TRACE(pt);
    EXPECT_FALSE(LookupStaticPayloadType(static_cast<uint8_t>(pt)).has_value());
    EXPECT_EQ(PayloadTypeName(static_cast<uint8_t>(pt)), pt >= 96 && pt <= 127 ? "dynamic" : "unknown");
  }
  EXPECT_EQ(MediaTypeName(A), "audio");
  EXPECT_EQ(MediaTypeName(V), "video");
}

}  // namespace
}  // namespace kvor::rtp
