// Session descriptions (SDP, RFC 8866) as SIP offers and answers carry them:
// the lines that tell where a party receives media and in which formats.
//
//   v=0
//   c=IN IP4 192.0.2.10                 session-level connection address
//   m=audio 49170 RTP/AVP 0 8 101       media, port, profile, payload types
//   c=IN IP4 192.0.2.11                 media-level address (wins over the session's)
//   a=rtpmap:101 telephone-event/8000   payload type -> encoding/clock[/channels]
//   a=fmtp:101 0-15
//
// Each m= line yields one SDPMedia: its connection address with the m= port,
// and one format per payload type it lists, named by its rtpmap or, for a
// static type without one, by the payload-type table. Other lines are read
// past. Lines end with CRLF or a bare LF.
//
// The record is a view: its string_views point into the text parsed, which
// the caller keeps alive while it reads the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/udp_addr.hpp"

namespace kvor::signalling {

// The most m= lines read from one description.
inline constexpr size_t kMaxSDPMedia = 64;

struct SDPFormat {
  uint8_t PayloadType = 0;
  std::string_view Encoding;    // as written: "PCMU", "opus", "telephone-event"; empty when unknown
  uint32_t ClockRate = 0;       // Hz; 0 when unknown
  uint16_t Channels = 0;        // audio channels when given (or 1 from the table); 0 otherwise
  std::string_view Parameters;  // the a=fmtp text after the payload type; empty when none
};

struct SDPMedia {
  std::string_view Media;     // "audio", "video", "image", ...
  uint16_t Port = 0;          // 0: the stream is rejected or disabled
  uint16_t PortCount = 1;     // the "/<number of ports>" of the m= line
  std::string_view Protocol;  // "RTP/AVP", "RTP/SAVP", "udptl", ...
  // Where this party receives the stream: the connection address (media
  // level, else session level) with Port. IPLen 0 when neither line gives a
  // literal address (none, or a host name).
  core::UDPAddr Address;
  // One per payload type of the m= line, in its order; empty for a
  // protocol that is not RTP.
  std::vector<SDPFormat> Formats;
  // The payload type of "telephone-event" (RFC 4733), when listed.
  std::optional<uint8_t> TelephoneEvent;

  // The format of a payload type, or null when the m= line does not list it.
  const SDPFormat* Format(uint8_t payloadType) const;
};

struct SessionDescription {
  core::UDPAddr Connection;  // the session-level c= address; IPLen 0 when none
  std::vector<SDPMedia> Media;
};

// Parses a description. Errors: ErrMalformedSDP with the reason ("SDP does
// not begin with v=", "SDP m= port \"70000\" is not 0 to 65535", ...).
core::Result<SessionDescription> ParseSDP(std::string_view text);

}  // namespace kvor::signalling
