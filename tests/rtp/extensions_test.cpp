#include "rtp/extensions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kvor::rtp {
namespace {

TEST(LookupExtension, Catalogue) {
  struct Case {
    uint8_t id;
    std::string_view name, uri, description;
  };
  const Case cases[] = {
      {1, "audio-level", "urn:ietf:params:rtp-hdrext:ssrc-audio-level", "Audio level indication"},
      {2, "toffset", "urn:ietf:params:rtp-hdrext:toffset", "Transmission time offset"},
      {3, "abs-send-time", "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
       "Absolute send time"},
      {4, "video-orientation", "urn:3gpp:video-orientation", "Video orientation"},
      {5, "twcc", "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
       "Transport-wide congestion control"},
      {6, "playout-delay", "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", "Playout delay"},
      {7, "video-content-type", "http://www.webrtc.org/experiments/rtp-hdrext/video-content-type",
       "Video content type"},
      {8, "video-timing", "http://www.webrtc.org/experiments/rtp-hdrext/video-timing", "Video timing"},
      {9, "mid", "urn:ietf:params:rtp-hdrext:sdes:mid", "Media identification"},
      {10, "rid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", "RTP stream ID"},
      {11, "repaired-rid", "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
       "Repaired RTP stream ID"},
      {12, "frame-marking", "http://tools.ietf.org/html/draft-ietf-avtext-framemarking-07", "Frame marking"},
      {13, "color-space", "http://www.webrtc.org/experiments/rtp-hdrext/color-space", "Color space"},
      {14, "abs-capture-time", "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time",
       "Absolute capture time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.id));
    auto info = LookupExtension(c.id);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Name, c.name);
    EXPECT_EQ(info->URI, c.uri);
    EXPECT_EQ(info->Description, c.description);
  }
  for (int id : {0, 15, 16, 20, 255}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(LookupExtension(static_cast<uint8_t>(id)).has_value());
  }
}

TEST(PayloadTypeName, Table) {
  const std::pair<int, std::string_view> named[] = {
      {0, "PCMU"},  {3, "GSM"},   {4, "G723"},        {5, "DVI4/8000"},   {6, "DVI4/16000"}, {7, "LPC"},
      {8, "PCMA"},  {9, "G722"},  {10, "L16/stereo"}, {11, "L16/mono"},   {12, "QCELP"},     {13, "CN"},
      {14, "MPA"},  {15, "G728"}, {16, "DVI4/11025"}, {17, "DVI4/22050"}, {18, "G729"},      {25, "CelB"},
      {26, "JPEG"}, {28, "nv"},   {31, "H261"},       {32, "MPV"},        {33, "MP2T"},      {34, "H263"},
  };
  std::set<int> seen;
  for (const auto& [pt, name] : named) {
    SCOPED_TRACE(pt);
    EXPECT_EQ(PayloadTypeName(static_cast<uint8_t>(pt)), name);
    seen.insert(pt);
  }
  // Every other value: dynamic from 96 to 127, unknown elsewhere.
  for (int pt = 0; pt < 256; ++pt) {
    if (seen.count(pt)) continue;
    SCOPED_TRACE(pt);
    EXPECT_EQ(PayloadTypeName(static_cast<uint8_t>(pt)), pt >= 96 && pt <= 127 ? "dynamic" : "unknown");
  }
}

}  // namespace
}  // namespace kvor::rtp
