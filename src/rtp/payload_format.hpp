// The payload format of a stream sent with a dynamic payload type, told from
// the payloads themselves, and the format parameters a decoder needs to start
// (the parameter sets of H.264 and H.265).
//
// A dynamic payload type (96 to 127) says nothing about the codec: only the
// session description that nobody wrote did. The payloads do: each format
// below has a header whose reserved bits, types and lengths either fit or do
// not, and a few packets that only that format produces (a parameter set, a
// key frame's start code, a sequence header, a run of 188-byte transport
// packets). A format is recognised when some packet of the stream showed such
// a sign and (almost) no packet contradicted its header rules:
//
//   H.264 (RFC 6184)   NAL header F|NRI|type: single NAL units 1-23, STAP-A
//                      24, FU-A 28 (and the interleaved 25-27, 29); sign: an
//                      SPS (type 7) with a known profile, a well-formed STAP-A,
//                      or the first FU-A fragment of a slice
//   H.265 (RFC 7798)   2-byte NAL header F|type|layer|TID with TID > 0; AP 48,
//                      FU 49; sign: a VPS, SPS or PPS (types 32 to 34) or an AP
//   VP8 (RFC 7741)     payload descriptor with zero reserved bits; sign: a key
//                      frame's start code 9d 01 2a
//   VP9 (RFC 9628)     payload descriptor; sign: a key frame's sync code
//                      49 83 42 at the start of a frame
//   AV1                aggregation header with zero reserved bits, OBU headers
//                      with valid types; sign: a sequence header OBU opening a
//                      coded video sequence
//   MPEG-TS (RFC 2250) whole 188-byte packets, each starting with 0x47
//   Opus (RFC 7587)    TOC bytes whose frame counts and lengths fit the
//                      payload; sign: RTP timestamps that advance by 48 per
//                      millisecond of audio the TOC announces. Named only
//                      when no video format is
//
// The recogniser keeps no view into the packets: parameter sets are copied
// (a few, each of bounded size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtp/payload_types.hpp"

namespace kvor::rtp {

enum class PayloadFormat : uint8_t { Unknown, H264, H265, VP8, VP9, AV1, MP2T, Opus };

// What a session description says for a format.
struct PayloadFormatInfo {
  std::string_view Encoding;  // the rtpmap's encoding name: "H264", "opus", "MP2T"
  MediaType Media = MediaType::Video;
  uint32_t ClockRate = 0;  // the format's fixed RTP clock in Hz
  uint8_t Channels = 0;    // written in the rtpmap when above 1 (opus: 2, as RFC 7587 fixes)
};

// The rtpmap facts of a recognised format (not of Unknown).
PayloadFormatInfo DescribePayloadFormat(PayloadFormat format);

class PayloadFormatRecogniser {
 public:
  // One RTP payload of the stream (padding removed) with its RTP timestamp,
  // in arrival order.
  void Add(std::span<const uint8_t> payload, uint32_t timestamp);

  // The format of the payloads added so far.
  PayloadFormat Format() const;

  // The value of the fmtp attribute for format, as the decoder needs it to
  // start: for H.264 the packetization mode, the profile and level of the
  // first SPS and the parameter sets seen; for H.265 the parameter sets
  // seen. Empty when the format has none or none was seen.
  std::string FormatParameters(PayloadFormat format) const;

  uint64_t Packets() const { return packets_; }

 private:
  // Evidence for one candidate format.
  struct Evidence {
    uint64_t Signs = 0;           // packets only this format produces
    uint64_t Contradictions = 0;  // packets that break its header rules
  };
  // Distinct parameter sets of one kind, in order of first appearance.
  using ParameterSets = std::vector<std::vector<uint8_t>>;

  void addH264(std::span<const uint8_t> p);
  void addH264Unit(std::span<const uint8_t> nal);
  void addH265(std::span<const uint8_t> p);
  void addH265Unit(std::span<const uint8_t> nal);
  void addVP8(std::span<const uint8_t> p);
  void addVP9(std::span<const uint8_t> p);
  void addAV1(std::span<const uint8_t> p);
  void addMP2T(std::span<const uint8_t> p);
  void addOpus(std::span<const uint8_t> p, uint32_t timestamp);
  bool recognised(PayloadFormat f) const;

  uint64_t packets_ = 0;
  Evidence evidence_[8];  // by PayloadFormat
  uint32_t opusLastTimestamp_ = 0;
  unsigned opusLastTenthsMs_ = 0;  // the last packet's Opus duration; 0: none or not Opus
  bool interleaved_ = false;       // H.264 packets of the interleaved mode (STAP-B, MTAP, FU-B)
  ParameterSets h264SPS_, h264PPS_;
  ParameterSets h265VPS_, h265SPS_, h265PPS_;
};

}  // namespace kvor::rtp
