#include "rtp/payload_types.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kvor::rtp {
namespace {

// The rows that matter most of RFC 3551 tables 4 and 5: the common audio
// types, one whose clock is not 8 kHz, the stereo one, MPA without a channel
// count, and the 90 kHz video types; then reserved, unassigned and dynamic
// values, which have no row.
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
      {0, "PCMU", "PCMU", A, 8000, 1},        {8, "PCMA", "PCMA", A, 8000, 1},
      {9, "G722", "G722", A, 8000, 1},        {6, "DVI4/16000", "DVI4", A, 16000, 1},
      {10, "L16/stereo", "L16", A, 44100, 2}, {13, "CN", "CN", A, 8000, 1},
      {14, "MPA", "MPA", A, 90000, 0},        {18, "G729", "G729", A, 8000, 1},
      {26, "JPEG", "JPEG", V, 90000, 0},      {31, "H261", "H261", V, 90000, 0},
      {33, "MP2T", "MP2T", V, 90000, 0},      {34, "H263", "H263", V, 90000, 0},
  };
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
  }
  // 1, 2 and 19 reserved, 20, 35 and 95 unassigned, 96 and 127 the ends of
  // the dynamic range, 128 and 255 outside the 7-bit field.
  for (int pt : {1, 2, 19, 20, 35, 95, 96, 127, 128, 255}) {
    SCOPED_TRACE(pt);
    EXPECT_FALSE(LookupStaticPayloadType(static_cast<uint8_t>(pt)).has_value());
    EXPECT_EQ(PayloadTypeName(static_cast<uint8_t>(pt)), pt >= 96 && pt <= 127 ? "dynamic" : "unknown");
  }
  EXPECT_EQ(MediaTypeName(A), "audio");
  EXPECT_EQ(MediaTypeName(V), "video");
}

}  // namespace
}  // namespace kvor::rtp
