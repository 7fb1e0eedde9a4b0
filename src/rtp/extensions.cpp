/*
 * Looks up a well-known RTP header extension by its element ID in a fixed table whose index is the
 * ID, for the names in reports. Only the IDs from 1 to 14 have entries, and LookupExtension
 * returns a copy of the matching entry or none.
 */
#include "rtp/extensions.hpp"

#include <array>

namespace kvor::rtp {

namespace {

// Well-known header extensions by the element ID this tool assumes for them
// (the mapping is fixed here, not negotiated). Index = ID; entry 0 and 15 are
// empty.
constexpr std::array<ExtensionInfo, 15> kExtensions = {{
    {},
    {"audio-level", "urn:ietf:params:rtp-hdrext:ssrc-audio-level", "Audio level indication"},
    {"toffset", "urn:ietf:params:rtp-hdrext:toffset", "Transmission time offset"},
    {"abs-send-time", "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", "Absolute send time"},
    {"video-orientation", "urn:3gpp:video-orientation", "Video orientation"},
    {"twcc", "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
     "Transport-wide congestion control"},
    {"playout-delay", "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", "Playout delay"},
    {"video-content-type", "http://www.webrtc.org/experiments/rtp-hdrext/video-content-type",
     "Video content type"},
    {"video-timing", "http://www.webrtc.org/experiments/rtp-hdrext/video-timing", "Video timing"},
    {"mid", "urn:ietf:params:rtp-hdrext:sdes:mid", "Media identification"},
    {"rid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", "RTP stream ID"},
    {"repaired-rid", "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id", "Repaired RTP stream ID"},
    {"frame-marking", "http://tools.ietf.org/html/draft-ietf-avtext-framemarking-07", "Frame marking"},
    {"color-space", "http://www.webrtc.org/experiments/rtp-hdrext/color-space", "Color space"},
    {"abs-capture-time", "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time",
     "Absolute capture time"},
}};

}  // namespace

std::optional<ExtensionInfo> LookupExtension(uint8_t id) {
  // ID 9 gives "mid"; ID 0 is refused by its empty name, and 15 or above by the size check. The
  // copy's string views point at literals with static storage, so they stay valid after return.
  if (id >= kExtensions.size() || kExtensions[id].Name.empty()) return std::nullopt;
  return kExtensions[id];
}

}  // namespace kvor::rtp
