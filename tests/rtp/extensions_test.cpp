/*
 * Checks the fixed catalogue that LookupExtension answers from: each id from 1 to 14 gives a short
 * name, an identifying URI and a readable description, and other ids give nothing.
 */
#include "rtp/extensions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kvor::rtp {
namespace {

TEST(LookupExtension, Catalogue) {
  struct Case {
    uint8_t id;
    std::string_view name, uri, description;
  };
  // The table is the whole expected catalogue, one row per id from 1 to 14, so adding or
  // renumbering an entry in the lookup means changing this table too.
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
    // Cast to int so the trace shows the id as a number; a uint8_t streamed as it is would print
    // as a character.
    SCOPED_TRACE(static_cast<int>(c.id));
    auto info = LookupExtension(c.id);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Name, c.name);
    EXPECT_EQ(info->URI, c.uri);
    EXPECT_EQ(info->Description, c.description);
  }
  // Ids just outside the range (0 and 15) and far past it must fail; every value here fits in
  // uint8_t, so the cast below does not change it.
  for (int id : {0, 15, 16, 20, 255}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(LookupExtension(static_cast<uint8_t>(id)).has_value());
  }
}

}  // namespace
}  // namespace kvor::rtp
