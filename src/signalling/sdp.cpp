/*
 * Turns SDP text into a SessionDescription line by line. After the opening v=, each m= line opens
 * an SDPMedia whose payload types take defaults from the static table, and the c=, a=rtpmap and
 * a=fmtp lines after it refine that latest stream. A c= line before any m= sets the session
 * address instead. After the last line, every stream without its own c= takes the session address,
 * and each address gets its m= port. The first error ends the parse with ErrMalformedSDP.
 */
#include "signalling/sdp.hpp"

#include <arpa/inet.h>

#include <string>

#include "core/format.hpp"
#include "rtp/payload_types.hpp"
#include "signalling/errors.hpp"
#include "signalling/text.hpp"

namespace kvor::signalling {

namespace {

constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kMaxPayloadType = 127;
constexpr uint32_t kMaxClockRate = 10'000'000;
constexpr uint32_t kMaxChannels = 255;
// Longest address text inet_pton is given (an IPv6 address with an IPv4 tail).
constexpr size_t kMaxAddressText = 45;

core::Error malformed(std::string message) { return core::Error(ErrMalformedSDP, std::move(message)); }

// Keeps at most the first 40 characters of s, so an error message stays short however long the
// offending line is.
std::string quoted(std::string_view s) { return "\"" + std::string(s.substr(0, 40)) + "\""; }

// "IN IP4 192.0.2.1[/ttl[/count]]" or "IN IP6 2001:db8::1[/count]". A host
// name leaves addr without an address: nothing can be matched against it.
core::Status connection(std::string_view value, core::UDPAddr& addr) {
  std::string_view rest = Trim(value);
  const std::string_view net = SplitFirst(rest, ' ');
  const std::string_view type = SplitFirst(rest, ' ');
  const std::string_view text = Trim(rest).substr(0, Trim(rest).find('/'));
  const bool v4 = type == "IP4";
  if (net != "IN" || (!v4 && type != "IP6") || text.empty()) {
    return core::Fail(malformed("SDP c= line " + quoted(value) + " is not \"IN IP4|IP6 <address>\""));
  }
  // Once past the syntax check the line always succeeds: text too long for inet_pton, a host name,
  // or IPv6 text under IP4 just leaves addr with IPLen 0.
  addr = {};
  if (text.size() > kMaxAddressText) return {};
  const std::string z(text);
  if (v4 && inet_pton(AF_INET, z.c_str(), addr.IP.data()) == 1) {
    addr.IPLen = 4;
  } else if (!v4 && inet_pton(AF_INET6, z.c_str(), addr.IP.data()) == 1) {
    addr.IPLen = 16;
  } else {
    addr = {};
  }
  return {};
}

// "<media> <port>[/<count>] <proto> <fmt> ..."
core::Result<SDPMedia> mediaLine(std::string_view value) {
  SDPMedia m;
  std::string_view rest = Trim(value);
  // "49170/2" gives Port 49170 and PortCount 2. Without a count PortCount keeps its 1, and an
  // explicit 0 fails.
  m.Media = SplitFirst(rest, ' ');
  std::string_view ports = SplitFirst(rest, ' ');
  const std::string_view portText = SplitFirst(ports, '/');
  const auto port = ParseDecimal(portText, kMaxPort);
  if (m.Media.empty() || !port) {
    return core::Fail(malformed("SDP m= port " + quoted(portText) + " is not 0 to 65535"));
  }
  m.Port = static_cast<uint16_t>(*port);
  if (!ports.empty()) {
    const auto count = ParseDecimal(ports, kMaxPort);
    if (!count || *count == 0)
      return core::Fail(malformed("SDP m= port count " + quoted(ports) + " is not 1 to 65535"));
    m.PortCount = static_cast<uint16_t>(*count);
  }
  m.Protocol = SplitFirst(rest, ' ');
  if (m.Protocol.empty()) return core::Fail(malformed("SDP m= line " + quoted(value) + " has no protocol"));
  // Only protocols containing "RTP" list payload types. For udptl and the like, the format tokens
  // are left unread and Formats stays empty.
  if (m.Protocol.find("RTP") == std::string_view::npos) return m;  // formats that are not payload types
  while (!rest.empty()) {
    const std::string_view fmt = SplitFirst(rest, ' ');
    if (fmt.empty()) continue;
    const auto pt = ParseDecimal(fmt, kMaxPayloadType);
    if (!pt) return core::Fail(malformed("SDP m= payload type " + quoted(fmt) + " is not 0 to 127"));
    SDPFormat f;
    f.PayloadType = static_cast<uint8_t>(*pt);
    if (const auto row = rtp::LookupStaticPayloadType(f.PayloadType)) {
      f.Encoding = row->Encoding;
      f.ClockRate = row->ClockRate;
      f.Channels = row->Channels;
    }
    m.Formats.push_back(f);
  }
  return m;
}

// The payload type at the front of an rtpmap or fmtp value, and the rest.
std::optional<uint8_t> attributeType(std::string_view& rest) {
  rest = Trim(rest);
  const auto pt = ParseDecimal(SplitFirst(rest, ' '), kMaxPayloadType);
  rest = Trim(rest);
  if (!pt) return std::nullopt;
  return static_cast<uint8_t>(*pt);
}

// "rtpmap:<pt> <encoding>/<clock>[/<channels>]"
core::Status rtpmap(std::string_view value, SDPMedia& m) {
  std::string_view rest = value;
  const auto pt = attributeType(rest);
  const std::string_view encoding = SplitFirst(rest, '/');
  const std::string_view clockText = SplitFirst(rest, '/');
  const auto clock = ParseDecimal(clockText, kMaxClockRate);
  std::optional<uint32_t> channels;
  if (!rest.empty()) channels = ParseDecimal(rest, kMaxChannels);
  // A channel count is checked only when a second '/' follows the clock, and a clock rate of 0
  // fails.
  if (!pt || encoding.empty() || !clock || *clock == 0 || (!rest.empty() && !channels)) {
    return core::Fail(
        malformed("SDP rtpmap " + quoted(value) + " is not \"<pt> <encoding>/<clock>[/<channels>]\""));
  }
  // Every listed format with this type is updated, while an rtpmap for a type the m= line does not
  // list is still validated but changes nothing. Without a count, audio gets 1 channel and other
  // media 0, so "101 telephone-event/8000" under m=audio gives Channels 1 and TelephoneEvent 101.
  for (SDPFormat& f : m.Formats) {
    if (f.PayloadType != *pt) continue;
    f.Encoding = encoding;
    f.ClockRate = *clock;
    f.Channels = static_cast<uint16_t>(channels.value_or(m.Media == "audio" ? 1 : 0));
    if (EqualFold(encoding, "telephone-event")) m.TelephoneEvent = *pt;
  }
  return {};
}

// Unlike rtpmap, a malformed fmtp never fails the description; Parameters gets the trimmed text
// after the payload type.
void fmtp(std::string_view value, SDPMedia& m) {
  std::string_view rest = value;
  const auto pt = attributeType(rest);
  if (!pt) return;  // a format that is not a payload type (image/t38): nothing to attach it to
  for (SDPFormat& f : m.Formats)
    if (f.PayloadType == *pt) f.Parameters = rest;
}

}  // namespace

const SDPFormat* SDPMedia::Format(uint8_t payloadType) const {
  for (const SDPFormat& f : Formats)
    if (f.PayloadType == payloadType) return &f;
  return nullptr;
}

core::Result<SessionDescription> ParseSDP(std::string_view text) {
  SessionDescription d;
  std::string_view rest = text;
  bool first = true;
  // Media-level c= lines seen, by index into d.Media.
  std::vector<bool> ownAddress;
  while (!rest.empty()) {
    const std::string_view line = NextLine(rest);
    if (Trim(line).empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return core::Fail(malformed("SDP line " + quoted(line) + " is not <letter>=<value>"));
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (first) {
      if (type != 'v') return core::Fail(malformed("SDP does not begin with v="));
      first = false;
      continue;
    }
    // The latest stream, to which c= and a= lines apply until the next m=. It is null at session
    // level, where a= lines are read past.
    SDPMedia* media = d.Media.empty() ? nullptr : &d.Media.back();
    if (type == 'm') {
      if (d.Media.size() == kMaxSDPMedia) {
        return core::Fail(malformed(core::Format("SDP has more than %zu m= lines", kMaxSDPMedia)));
      }
      auto m = mediaLine(value);
      if (!m) return core::Fail(m.error());
      d.Media.push_back(std::move(*m));
      ownAddress.push_back(false);
    } else if (type == 'c') {
      core::UDPAddr addr;
      if (auto st = connection(value, addr); !st) return core::Fail(st.error());
      if (media) {
        media->Address = addr;
        // A media-level c= marks its stream even when it gave no literal address, so the session
        // address does not fill in for that stream afterwards.
        ownAddress.back() = true;
      } else {
        d.Connection = addr;
      }
    } else if (type == 'a' && media) {
      if (value.starts_with("rtpmap:")) {
        if (auto st = rtpmap(value.substr(7), *media); !st) return core::Fail(st.error());
      } else if (value.starts_with("fmtp:")) {
        fmtp(value.substr(5), *media);
      }
    }
  }
  // Still set only when the text held no non-blank line at all.
  if (first) return core::Fail(malformed("SDP does not begin with v="));
  for (size_t i = 0; i < d.Media.size(); ++i) {
    SDPMedia& m = d.Media[i];
    if (!ownAddress[i]) m.Address = d.Connection;
    m.Address.Port = m.Port;
  }
  return d;
}

}  // namespace kvor::signalling
