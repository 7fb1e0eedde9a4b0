// The static payload types of the RTP audio/video profile (RFC 3551 tables 4
// and 5), kept in this one table so that the names in reports, the RTP clock
// assumed for jitter and the rtpmap of a session description cannot disagree.
// Fixed at compile time; safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvor::rtp {

enum class MediaType : uint8_t { Audio, Video };

// "audio" or "video", as a session description writes it.
std::string_view MediaTypeName(MediaType media);

// One statically assigned payload type.
struct StaticPayloadType {
  uint8_t PT = 0;
  std::string_view Name;      // as reports show it: "PCMU", "DVI4/8000", "L16/stereo"
  std::string_view Encoding;  // the encoding name an rtpmap carries: "PCMU", "DVI4", "L16"
  MediaType Media = MediaType::Audio;
  uint32_t ClockRate = 0;  // RTP clock in Hz
  uint8_t Channels = 0;    // audio channels; 0 where the profile leaves it to the stream (MPA, video)
};

// The clock of video and of any payload type whose clock is not known.
inline constexpr uint32_t kVideoClockRate = 90000;

inline constexpr uint8_t kFirstDynamicPayloadType = 96;
inline constexpr uint8_t kLastDynamicPayloadType = 127;

// The table row for a statically assigned payload type, or none for the
// dynamic range (96 to 127) and every unassigned or reserved value.
std::optional<StaticPayloadType> LookupStaticPayloadType(uint8_t payloadType);

// "PCMU", "G722", ... for the static payload types, "dynamic" for 96 to 127,
// "unknown" for everything else.
std::string_view PayloadTypeName(uint8_t payloadType);

// What a payload type carries, as far as the stream figures care: media
// (audio, video), RFC 4733 telephone events, or RFC 3389 comfort noise. The
// latter two share a stream's SSRC with its media on a timeline of their own.
enum class PayloadKind : uint8_t { Media, Event, ComfortNoise };

// The kind an rtpmap encoding name says: "telephone-event" an event, "CN"
// comfort noise (in any case), anything else media.
PayloadKind PayloadKindOf(std::string_view encoding);

// The kind of a payload type without signalling: comfort noise for the
// static CN type (13), media for every other.
inline PayloadKind StaticPayloadKind(uint8_t payloadType) {
  return payloadType == 13 ? PayloadKind::ComfortNoise : PayloadKind::Media;
}

}  // namespace kvor::rtp
