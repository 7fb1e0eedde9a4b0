/*
 * Maps RTP payload type numbers to the static assignments of RFC 3551 and names them for reports.
 * LookupStaticPayloadType scans a 24-row table kept in payload-type order, and PayloadTypeName
 * builds on it, falling back to "dynamic" or "unknown". PayloadKindOf sorts an rtpmap encoding
 * name, ignoring case, into event, comfort noise or media.
 */
#include "rtp/payload_types.hpp"

#include <array>
#include <cctype>
#include <string>

namespace kvor::rtp {

namespace {

// Short aliases, so each table row fits on one line.
constexpr auto A = MediaType::Audio;
constexpr auto V = MediaType::Video;

// RFC 3551 table 4 (audio) and table 5 (video), in payload-type order. G722
// keeps an 8000 Hz RTP clock although it samples at 16000 Hz (section 4.5.2);
// MPA runs on the 90000 Hz clock of the video types.
constexpr std::array<StaticPayloadType, 24> kStaticPayloadTypes = {{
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
}};

}  // namespace

// Any value other than Audio is named "video".
std::string_view MediaTypeName(MediaType media) { return media == MediaType::Audio ? "audio" : "video"; }

// Linear scan of the table. A number with no row, such as 1, 2 or 19, gives nullopt.
std::optional<StaticPayloadType> LookupStaticPayloadType(uint8_t payloadType) {
  for (const StaticPayloadType& row : kStaticPayloadTypes) {
    if (row.PT == payloadType) return row;
  }
  return std::nullopt;
}

std::string_view PayloadTypeName(uint8_t payloadType) {
  // A static row wins over the range checks below.
  if (const auto row = LookupStaticPayloadType(payloadType)) return row->Name;
  if (payloadType >= kFirstDynamicPayloadType && payloadType <= kLastDynamicPayloadType) return "dynamic";
  return "unknown";
}

PayloadKind PayloadKindOf(std::string_view encoding) {
  std::string name(encoding);
  // Lowercase a copy, so "CN" and "cn" match alike. The cast to unsigned char keeps std::tolower
  // away from negative char values.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "telephone-event") return PayloadKind::Event;
  if (name == "cn") return PayloadKind::ComfortNoise;
  // Any other name, an empty one included, counts as media.
  return PayloadKind::Media;
}

}  // namespace kvor::rtp
