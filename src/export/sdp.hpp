// Session descriptions (SDP, RFC 4566) of observed streams, so that a player
// that needs SDP can receive a stream that nobody described.
//
// One session header, then one media description per stream of the snapshot,
// in the snapshot's order (the order in which the streams first appeared),
// all on the same connection address and port. Each media description
// announces the RTP/AVP profile, the stream's payload type with an rtpmap,
// the SSRC with a fixed CNAME, and receive-only direction:
//
//   v=0
//   o=- 1700000000 1700000000 IN IP4 0.0.0.0
//   s=RTP Session
//   c=IN IP4 239.1.1.1
//   t=0 0
//   m=audio 5004 RTP/AVP 0
//   a=rtpmap:0 PCMU/8000
//   a=ssrc:4660 cname:observed-stream
//   a=recvonly
//
// Static payload types take media, encoding name, clock and channels from the
// profile's table (rtp/payload_types.hpp). Dynamic and unassigned types take
// them from the format the stream's payloads showed (rtp/payload_format.hpp),
// with an fmtp line of the parameters its decoder needs:
//
//   m=video 5004 RTP/AVP 96
//   a=rtpmap:96 H264/90000
//   a=fmtp:96 packetization-mode=1; profile-level-id=64001F; sprop-parameter-sets=Z2QAH6zZ...,aOvjyyLA
//
// A dynamic type whose format is not known is written "dynamic" with the
// stream's measured clock (SSRCStats::ClockRateHz, 90000 Hz when unknown):
// audio below 90000 Hz, video otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "output/stats.hpp"
#include "rtp/payload_format.hpp"

namespace kvor::exporter {

// What the description says of one stream beyond its statistics row.
struct MediaDescription {
  uint16_t Port = 0;  // where the stream arrives
  // The format its payloads showed; used for a payload type without a static
  // assignment only.
  rtp::PayloadFormat Format = rtp::PayloadFormat::Unknown;
  std::string FormatParameters;  // the fmtp value; empty: no fmtp line
};

class SDPGenerator {
 public:
  // The description of stats.Sessions received on connectionAddress, media[i]
  // describing stats.Sessions[i] (a row without an entry: port 0, format
  // unknown).
  std::string GenerateSDP(const output::RTPStats& stats, std::string_view connectionAddress,
                          std::span<const MediaDescription> media, core::TimePoint now) const;

  // The description of stats.Sessions received on connectionAddress:port.
  // The address is written as given, an IPv6 literal (with or without
  // brackets) as "IN IP6"; an empty address is written as 0.0.0.0, any
  // address. Lines end in a single "\n". A snapshot without streams gives
  // the session header alone. Session ID and version are the current time
  // in seconds since 1970.
  std::string GenerateSDP(const output::RTPStats& stats, std::string_view connectionAddress,
                          uint16_t port) const;
  // The same with session ID and version taken from now.
  std::string GenerateSDP(const output::RTPStats& stats, std::string_view connectionAddress, uint16_t port,
                          core::TimePoint now) const;

 private:
  std::string sessionName_ = "RTP Session";  // the "s=" line
  std::string originIP_ = "0.0.0.0";         // the address of the "o=" line
};

}  // namespace kvor::exporter
