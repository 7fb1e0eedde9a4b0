#include "export/sdp.hpp"

#include <chrono>
#include <cinttypes>
#include <vector>

#include "core/format.hpp"
#include "rtp/payload_types.hpp"

namespace kvor::exporter {

namespace {

// An address as the "c=" and "o=" lines write it: address type and address.
struct SDPAddress {
  const char* Type;  // "IP4" or "IP6"
  std::string Address;
};

// IPv6 literals are told by their colons and lose URL-style brackets. An
// empty address (a source listening on every address) becomes 0.0.0.0: the
// connection line needs an address, and players reject the description
// without one.
SDPAddress sdpAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty()) return {"IP4", "0.0.0.0"};
  return {text.find(':') == std::string_view::npos ? "IP4" : "IP6", std::string(text)};
}

// "m=", "a=rtpmap", "a=fmtp", "a=ssrc" and "a=recvonly" of one stream.
void writeMediaDescription(std::string& out, const MediaDescription& desc, const output::SSRCStats& row) {
  const unsigned pt = row.PayloadType;
  const uint16_t port = desc.Port;
  std::string_view encoding = "dynamic";
  uint32_t clock = row.ClockRateHz != 0 ? row.ClockRateHz : rtp::kVideoClockRate;
  rtp::MediaType media = clock < rtp::kVideoClockRate ? rtp::MediaType::Audio : rtp::MediaType::Video;
  unsigned channels = 0;
  std::string_view fmtp;
  if (const auto known = rtp::LookupStaticPayloadType(row.PayloadType)) {
    encoding = known->Encoding;
    clock = known->ClockRate;
    media = known->Media;
    channels = known->Channels;
  } else if (desc.Format != rtp::PayloadFormat::Unknown) {
    const rtp::PayloadFormatInfo format = rtp::DescribePayloadFormat(desc.Format);
    encoding = format.Encoding;
    clock = format.ClockRate;
    media = format.Media;
    channels = format.Channels;
    fmtp = desc.FormatParameters;
  }
  const std::string_view mediaName = rtp::MediaTypeName(media);
  out += core::Format("m=%.*s %u RTP/AVP %u\n", static_cast<int>(mediaName.size()), mediaName.data(),
                      static_cast<unsigned>(port), pt);
  // The channel count is written only when it is not one (RFC 4566 section 6).
  out += core::Format("a=rtpmap:%u %.*s/%" PRIu32, pt, static_cast<int>(encoding.size()), encoding.data(),
                      clock);
  if (channels > 1) out += core::Format("/%u", channels);
  out += '\n';
  if (!fmtp.empty()) out += core::Format("a=fmtp:%u %.*s\n", pt, static_cast<int>(fmtp.size()), fmtp.data());
  out += core::Format("a=ssrc:%" PRIu32 " cname:observed-stream\n", row.SSRC);
  out += "a=recvonly\n";
}

}  // namespace

std::string SDPGenerator::GenerateSDP(const output::RTPStats& stats, std::string_view connectionAddress,
                                      uint16_t port) const {
  return GenerateSDP(stats, connectionAddress, port, core::Now());
}

std::string SDPGenerator::GenerateSDP(const output::RTPStats& stats, std::string_view connectionAddress,
                                      uint16_t port, core::TimePoint now) const {
  const std::vector<MediaDescription> media(stats.Sessions.size(),
                                            MediaDescription{port, rtp::PayloadFormat::Unknown, ""});
  return GenerateSDP(stats, connectionAddress, media, now);
}

std::string SDPGenerator::GenerateSDP(const output::RTPStats& stats, std::string_view connectionAddress,
                                      std::span<const MediaDescription> media, core::TimePoint now) const {
  const auto seconds =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const SDPAddress origin = sdpAddress(originIP_);
  const SDPAddress connection = sdpAddress(connectionAddress);

  std::string out = "v=0\n";
  out += core::Format("o=- %" PRId64 " %" PRId64 " IN %s %s\n", seconds, seconds, origin.Type,
                      origin.Address.c_str());
  out += core::Format("s=%s\n", sessionName_.c_str());
  out += core::Format("c=IN %s %s\n", connection.Type, connection.Address.c_str());
  out += "t=0 0\n";
  for (size_t i = 0; i < stats.Sessions.size(); ++i)
    writeMediaDescription(out, i < media.size() ? media[i] : MediaDescription{}, stats.Sessions[i]);
  return out;
}

}  // namespace kvor::exporter
