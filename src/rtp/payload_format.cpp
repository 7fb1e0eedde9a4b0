#include "rtp/payload_format.hpp"

#include <algorithm>
#include <array>

#include "core/byte_reader.hpp"
#include "core/format.hpp"

namespace kvor::rtp {

namespace {

constexpr size_t idx(PayloadFormat f) { return static_cast<size_t>(f); }

// Parameter sets kept per kind, and the size of one: enough for every
// encoder's (an SPS is tens of bytes), bounded against a stream that sends
// garbage with a parameter set's header.
constexpr size_t kMaxParameterSets = 4;
constexpr size_t kMaxParameterSetSize = 1024;

// A format is contradicted when more than one packet in this many breaks its
// rules: a damaged packet now and then does not hide a stream's format.
constexpr uint64_t kContradictionRatio = 100;

void keep(std::vector<std::vector<uint8_t>>& sets, std::span<const uint8_t> nal) {
  if (nal.empty() || nal.size() > kMaxParameterSetSize || sets.size() >= kMaxParameterSets) return;
  for (const auto& s : sets) {
    if (std::equal(s.begin(), s.end(), nal.begin(), nal.end())) return;
  }
  sets.emplace_back(nal.begin(), nal.end());
}

// RFC 4648 base64 with padding, as sprop-parameter-sets carries it.
std::string base64(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3f];
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

std::string base64List(const std::vector<std::vector<uint8_t>>& sets) {
  std::string out;
  for (const auto& s : sets) out += (out.empty() ? "" : ",") + base64(s);
  return out;
}

// Units of an aggregation packet (H.264 STAP-A, H.265 AP) after its header:
// each a 16-bit size and that many bytes, filling the packet exactly. Calls
// unit for each; false when a size is zero or runs past the end.
template <typename F>
bool forEachAggregatedUnit(std::span<const uint8_t> units, F&& unit) {
  core::ByteReader r(units);
  size_t n = 0;
  while (!r.Empty()) {
    const auto size = r.U16BE();
    if (!size || *size == 0) return false;
    const auto nal = r.Bytes(*size);
    if (!nal) return false;
    unit(*nal);
    ++n;
  }
  return n > 0;
}

// --- H.264 (RFC 6184) ---------------------------------------------------------
//
//   +---------------+
//   |0|1|2|3|4|5|6|7|
//   |F|NRI|  Type   |   NAL unit header; types 1-23 are single NAL units,
//   +---------------+   24 STAP-A, 25 STAP-B, 26/27 MTAP, 28 FU-A, 29 FU-B

constexpr uint8_t kH264ForbiddenBit = 0x80;
constexpr uint8_t kH264TypeMask = 0x1f;
constexpr uint8_t kH264SPS = 7, kH264PPS = 8;
constexpr uint8_t kH264STAPA = 24, kH264STAPB = 25, kH264MTAP16 = 26, kH264MTAP24 = 27, kH264FUA = 28,
                  kH264FUB = 29;
constexpr uint8_t kFUStart = 0x80, kFUEnd = 0x40;

// NAL unit types a stream may carry alone: 1-15 and 19-21 (16-18, 22, 23 are reserved).
bool h264SingleType(uint8_t type) { return (type >= 1 && type <= 15) || (type >= 19 && type <= 21); }

// The profile_idc values of the H.264 profiles, and the level_idc values.
bool h264Profile(uint8_t p) {
  static constexpr std::array<uint8_t, 16> kProfiles = {66, 77, 88,  100, 110, 122, 244, 44,
                                                        83, 86, 118, 128, 138, 139, 134, 135};
  return std::find(kProfiles.begin(), kProfiles.end(), p) != kProfiles.end();
}
bool h264Level(uint8_t l) {
  static constexpr std::array<uint8_t, 20> kLevels = {9,  10, 11, 12, 13, 20, 21, 22, 30, 31,
                                                      32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
  return std::find(kLevels.begin(), kLevels.end(), l) != kLevels.end();
}

// An SPS starts: header, profile_idc, constraint flags (the last two bits
// reserved zero), level_idc.
bool h264PlausibleSPS(std::span<const uint8_t> nal) {
  return nal.size() >= 4 && h264Profile(nal[1]) && (nal[2] & 0x03) == 0 && h264Level(nal[3]);
}

// --- H.265 (RFC 7798) ---------------------------------------------------------
//
//   +---------------+---------------+
//   |0|1|2|3|4|5|6|7|0|1|2|3|4|5|6|7|
//   |F|   Type    |  LayerId  | TID |   TID is never 0; types 48 AP, 49 FU, 50 PACI
//   +---------------+---------------+

constexpr uint8_t kH265VPS = 32, kH265SPS = 33, kH265PPS = 34;
constexpr uint8_t kH265AP = 48, kH265FU = 49, kH265PACI = 50;

uint8_t h265Type(uint8_t b0) { return static_cast<uint8_t>((b0 >> 1) & 0x3f); }

// Types a stream carries: VCL 0-9 and 16-21, non-VCL 32-40 (the rest reserved or unspecified).
bool h265NALType(uint8_t type) {
  return type <= 9 || (type >= 16 && type <= 21) || (type >= 32 && type <= 40);
}

bool h265Header(std::span<const uint8_t> nal) {
  return nal.size() >= 2 && (nal[0] & 0x80) == 0 && (nal[1] & 0x07) != 0;
}

// --- Opus (RFC 6716 section 3.1, RFC 7587) -------------------------------------
//
//   +-+-+-+-+-+-+-+-+
//   | config  |s| c |   TOC byte: c is the frame count code
//   +-+-+-+-+-+-+-+-+

constexpr size_t kOpusMaxFrame = 1275;

// Frame duration of a TOC configuration, in tenths of a millisecond.
unsigned opusFrameTenthsMs(uint8_t config) {
  if (config < 12) return std::array<unsigned, 4>{100, 200, 400, 600}[config % 4];  // SILK
  if (config < 16) return config % 2 == 0 ? 100 : 200;                              // hybrid
  return std::array<unsigned, 4>{25, 50, 100, 200}[config % 4];                     // CELT
}

// The audio duration of an Opus packet in tenths of a millisecond, or 0 when
// its TOC byte and length do not fit together.
unsigned opusPacketTenthsMs(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  const uint8_t toc = p[0];
  const unsigned frame = opusFrameTenthsMs(static_cast<uint8_t>(toc >> 3));
  const size_t rest = p.size() - 1;
  switch (toc & 0x03) {
    case 0:
      return rest <= kOpusMaxFrame ? frame : 0;
    case 1:
      return rest % 2 == 0 && rest / 2 <= kOpusMaxFrame ? 2 * frame : 0;
    case 2: {
      if (rest < 1) return 0;
      size_t first = p[1], header = 1;
      if (first >= 252) {
        if (rest < 2) return 0;
        first += size_t{p[2]} * 4;
        header = 2;
      }
      const bool fits =
          first <= rest - header && first <= kOpusMaxFrame && rest - header - first <= kOpusMaxFrame;
      return fits ? 2 * frame : 0;
    }
    default: {
      if (rest < 1) return 0;
      const unsigned frames = p[1] & 0x3f;
      // At most 120 ms of audio in one packet.
      return frames >= 1 && frames * frame <= 1200 ? frames * frame : 0;
    }
  }
}

}  // namespace

PayloadFormatInfo DescribePayloadFormat(PayloadFormat format) {
  switch (format) {
    case PayloadFormat::H264:
      return {"H264", MediaType::Video, kVideoClockRate, 0};
    case PayloadFormat::H265:
      return {"H265", MediaType::Video, kVideoClockRate, 0};
    case PayloadFormat::VP8:
      return {"VP8", MediaType::Video, kVideoClockRate, 0};
    case PayloadFormat::VP9:
      return {"VP9", MediaType::Video, kVideoClockRate, 0};
    case PayloadFormat::AV1:
      return {"AV1", MediaType::Video, kVideoClockRate, 0};
    case PayloadFormat::MP2T:
      return {"MP2T", MediaType::Video, kVideoClockRate, 0};
    case PayloadFormat::Opus:
      // RFC 7587: the rtpmap is always opus/48000/2, whatever the stream carries.
      return {"opus", MediaType::Audio, 48000, 2};
    case PayloadFormat::Unknown:
      break;
  }
  return {};
}

void PayloadFormatRecogniser::Add(std::span<const uint8_t> payload, uint32_t timestamp) {
  ++packets_;
  if (payload.empty()) {
    for (auto& e : evidence_) ++e.Contradictions;
    return;
  }
  addH264(payload);
  addH265(payload);
  addVP8(payload);
  addVP9(payload);
  addAV1(payload);
  addMP2T(payload);
  addOpus(payload, timestamp);
}

void PayloadFormatRecogniser::addH264Unit(std::span<const uint8_t> nal) {
  const uint8_t type = nal[0] & kH264TypeMask;
  if (type == kH264SPS && h264PlausibleSPS(nal)) {
    ++evidence_[idx(PayloadFormat::H264)].Signs;
    keep(h264SPS_, nal);
  } else if (type == kH264PPS && nal.size() >= 2) {
    keep(h264PPS_, nal);
  }
}

void PayloadFormatRecogniser::addH264(std::span<const uint8_t> p) {
  Evidence& e = evidence_[idx(PayloadFormat::H264)];
  const uint8_t type = p[0] & kH264TypeMask;
  if (p[0] & kH264ForbiddenBit) {
    ++e.Contradictions;
  } else if (h264SingleType(type)) {
    if (type == kH264SPS && !h264PlausibleSPS(p)) {
      ++e.Contradictions;
      return;
    }
    addH264Unit(p);
  } else if (type == kH264STAPA) {
    bool units = true;
    const bool fits = forEachAggregatedUnit(p.subspan(1), [&](std::span<const uint8_t> nal) {
      units = units && (nal[0] & kH264ForbiddenBit) == 0 && h264SingleType(nal[0] & kH264TypeMask);
      if (units) addH264Unit(nal);
    });
    if (fits && units) {
      ++e.Signs;
    } else {
      ++e.Contradictions;
    }
  } else if (type == kH264FUA) {
    // FU header: S|E|R|Type; a fragment is never both first and last.
    const bool ok = p.size() >= 3 && (p[1] & (kFUStart | kFUEnd)) != (kFUStart | kFUEnd) &&
                    (p[1] & 0x20) == 0 && h264SingleType(p[1] & kH264TypeMask);
    if (!ok) {
      ++e.Contradictions;
    } else if ((p[1] & kFUStart) && ((p[1] & kH264TypeMask) == 1 || (p[1] & kH264TypeMask) == 5)) {
      // The first fragment of a slice: what a live encoder sends most,
      // between parameter sets that may be seconds apart.
      ++e.Signs;
    }
  } else if (type == kH264STAPB || type == kH264MTAP16 || type == kH264MTAP24 || type == kH264FUB) {
    interleaved_ = true;
  } else {
    ++e.Contradictions;
  }
}

void PayloadFormatRecogniser::addH265Unit(std::span<const uint8_t> nal) {
  // A parameter set of the base layer, as every encoder sends them.
  if (nal.size() < 3 || (nal[0] & 0x81) != 0 || nal[1] != 0x01) return;
  switch (h265Type(nal[0])) {
    case kH265VPS:
      keep(h265VPS_, nal);
      break;
    case kH265SPS:
      keep(h265SPS_, nal);
      break;
    case kH265PPS:
      keep(h265PPS_, nal);
      break;
    default:
      return;
  }
  ++evidence_[idx(PayloadFormat::H265)].Signs;
}

void PayloadFormatRecogniser::addH265(std::span<const uint8_t> p) {
  Evidence& e = evidence_[idx(PayloadFormat::H265)];
  if (!h265Header(p)) {
    ++e.Contradictions;
    return;
  }
  const uint8_t type = h265Type(p[0]);
  if (h265NALType(type)) {
    addH265Unit(p);
  } else if (type == kH265AP) {
    bool units = true;
    const bool fits = forEachAggregatedUnit(p.subspan(2), [&](std::span<const uint8_t> nal) {
      units = units && h265Header(nal) && h265NALType(h265Type(nal[0]));
      if (units) addH265Unit(nal);
    });
    if (fits && units) {
      ++e.Signs;
    } else {
      ++e.Contradictions;
    }
  } else if (type == kH265FU) {
    // FU header: S|E|FuType.
    const bool ok = p.size() >= 4 && (p[2] & (kFUStart | kFUEnd)) != (kFUStart | kFUEnd) &&
                    h265NALType(static_cast<uint8_t>(p[2] & 0x3f));
    if (!ok) ++e.Contradictions;
  } else if (type != kH265PACI) {
    ++e.Contradictions;
  }
}

// VP8 payload descriptor (RFC 7741 section 4.2):
//
//   |X|R|N|S|R| PID |   X: extension byte follows; S: start of a partition
//   |I|L|T|K| RSV   |   (X) I: picture ID, L: TL0PICIDX, T/K: TID|Y|KEYIDX
//   |M| PictureID   |   (I) M: 15-bit picture ID, second byte follows
//
// then at the start of partition 0 the frame tag, whose first bit is 0 for a
// key frame, and a key frame's start code 9d 01 2a.
void PayloadFormatRecogniser::addVP8(std::span<const uint8_t> p) {
  Evidence& e = evidence_[idx(PayloadFormat::VP8)];
  core::ByteReader r(p);
  const uint8_t b0 = *r.U8();
  bool ok = (b0 & 0x48) == 0;
  if (ok && (b0 & 0x80)) {
    const auto x = r.U8();
    ok = x && (*x & 0x0f) == 0;
    if (ok && (*x & 0x80)) {
      const auto pic = r.U8();
      ok = pic && (!(*pic & 0x80) || r.Skip(1));
    }
    if (ok && (*x & 0x40)) ok = r.Skip(1);
    if (ok && (*x & 0x30)) ok = r.Skip(1);
  }
  ok = ok && !r.Empty();
  const bool partitionStart = (b0 & 0x10) && (b0 & 0x07) == 0;
  if (ok && partitionStart) {
    const auto tag = r.Rest();
    const bool keyFrame = (tag[0] & 0x01) == 0;
    ok = ((tag[0] >> 1) & 0x07) <= 3;  // version
    if (ok && keyFrame) {
      ok = tag.size() >= 6 && tag[3] == 0x9d && tag[4] == 0x01 && tag[5] == 0x2a;
      if (ok) ++e.Signs;
    }
  }
  if (!ok) ++e.Contradictions;
}

// VP9 payload descriptor (RFC 9628 section 4.2):
//
//   |I|P|L|F|B|E|V|Z|   I: picture ID; L: layer indices; F: flexible mode
//   |M| PICTURE ID  |   (I) M: 15-bit picture ID, second byte follows
//   |TID|U| SID |D  |   (L)
//   |   TL0PICIDX   |   (L and not F)
//   | P_DIFF      |N|   (F and P) up to 3, N: another follows
//   | SS            |   (V) scalability structure
//
// then, when B (start of a frame), the frame's uncompressed header: frame
// marker 0b10, profile, show_existing_frame, frame_type (0: key frame), and a
// key frame's sync code 49 83 42.
void PayloadFormatRecogniser::addVP9(std::span<const uint8_t> p) {
  Evidence& e = evidence_[idx(PayloadFormat::VP9)];
  core::ByteReader r(p);
  const uint8_t b0 = *r.U8();
  bool ok = true;
  if (b0 & 0x80) {
    const auto pic = r.U8();
    ok = pic && (!(*pic & 0x80) || r.Skip(1));
  }
  if (ok && (b0 & 0x20)) ok = r.Skip((b0 & 0x10) ? 1 : 2);
  if (ok && (b0 & 0x10) && (b0 & 0x40)) {
    for (int i = 0; ok && i < 3; ++i) {
      const auto diff = r.U8();
      ok = diff.has_value();
      if (ok && !(*diff & 0x01)) break;
    }
  }
  if (ok && (b0 & 0x02)) {
    const auto ss = r.U8();  // N_S|Y|G|RSV
    ok = ss && (*ss & 0x07) == 0;
    if (ok && (*ss & 0x10)) ok = r.Skip(4 * (static_cast<size_t>(*ss >> 5) + 1));
    if (ok && (*ss & 0x08)) {
      const auto groups = r.U8();
      ok = groups.has_value();
      for (unsigned g = 0; ok && g < *groups; ++g) {
        const auto pg = r.U8();  // TID|U|R|RSV
        ok = pg && r.Skip((*pg >> 2) & 0x03);
      }
    }
  }
  ok = ok && !r.Empty();
  if (ok && (b0 & 0x08)) {
    const auto frame = r.Rest();
    ok = (frame[0] >> 6) == 0x02;  // frame marker
    const bool profile3 = (frame[0] & 0x30) == 0x30;
    const bool keyFrame = !(frame[0] & 0x08) && !(frame[0] & 0x04);
    if (ok && !profile3 && keyFrame) {
      ok = frame.size() >= 4 && frame[1] == 0x49 && frame[2] == 0x83 && frame[3] == 0x42;
      if (ok) ++e.Signs;
    }
  }
  if (!ok) ++e.Contradictions;
}

// AV1 aggregation header, then OBU elements, each but the last of a W count
// preceded by its LEB128 length (every one when W is 0):
//
//   |Z|Y| W |N|-|-|-|   Z: the first element continues an OBU; N: a new
//                       coded video sequence starts
//   |F| type  |X|S|R|   OBU header: F and R zero, types 1-8 and 15
void PayloadFormatRecogniser::addAV1(std::span<const uint8_t> p) {
  Evidence& e = evidence_[idx(PayloadFormat::AV1)];
  core::ByteReader r(p);
  const uint8_t agg = *r.U8();
  bool ok = (agg & 0x07) == 0;
  const unsigned count = (agg >> 4) & 0x03;
  bool sequenceHeader = false;
  for (unsigned i = 0; ok && !r.Empty(); ++i) {
    size_t size = r.Remaining();
    if (count == 0 || i + 1 < count) {
      size = 0;
      bool more = true;
      for (unsigned shift = 0; ok && more; shift += 7) {
        const auto b = r.U8();
        ok = b && shift < 56;
        if (ok) {
          size |= size_t{*b & 0x7fu} << shift;
          more = (*b & 0x80) != 0;
        }
      }
    }
    const auto element = ok ? r.Bytes(size) : std::nullopt;
    ok = element && !element->empty();
    if (ok && !(i == 0 && (agg & 0x80))) {
      const uint8_t h = (*element)[0];
      const unsigned type = (h >> 3) & 0x0f;
      ok = (h & 0x81) == 0 && ((type >= 1 && type <= 8) || type == 15);
      sequenceHeader = sequenceHeader || (ok && type == 1);
    }
    if (count != 0 && i + 1 == count) break;
  }
  ok = ok && r.Empty();
  if (!ok) {
    ++e.Contradictions;
  } else if (sequenceHeader) {
    ++e.Signs;
  }
}

// MPEG-2 transport stream (RFC 2250): whole 188-byte packets, each starting
// with the sync byte 0x47.
void PayloadFormatRecogniser::addMP2T(std::span<const uint8_t> p) {
  constexpr size_t kPacket = 188;
  Evidence& e = evidence_[idx(PayloadFormat::MP2T)];
  bool ok = p.size() % kPacket == 0;
  for (size_t at = 0; ok && at < p.size(); at += kPacket) ok = p[at] == 0x47;
  if (ok) {
    ++e.Signs;
  } else {
    ++e.Contradictions;
  }
}

// Opus always runs a 48 kHz RTP clock (RFC 7587): the timestamp advances by
// 48 per millisecond of audio. A packet whose timestamp is the previous one's
// plus the previous packet's duration is the sign (a gap, as after silence
// left unsent, is none, and no contradiction either).
void PayloadFormatRecogniser::addOpus(std::span<const uint8_t> p, uint32_t timestamp) {
  Evidence& e = evidence_[idx(PayloadFormat::Opus)];
  const unsigned tenths = opusPacketTenthsMs(p);
  if (tenths == 0) ++e.Contradictions;
  if (opusLastTenthsMs_ != 0 &&
      uint64_t{timestamp - opusLastTimestamp_} * 10 == uint64_t{opusLastTenthsMs_} * 48)
    ++e.Signs;
  opusLastTimestamp_ = timestamp;
  opusLastTenthsMs_ = tenths;
}

bool PayloadFormatRecogniser::recognised(PayloadFormat f) const {
  const Evidence& e = evidence_[idx(f)];
  return e.Signs > 0 && e.Contradictions * kContradictionRatio <= packets_;
}

PayloadFormat PayloadFormatRecogniser::Format() const {
  // A run of transport packets is the plainest sign of all (and its sync
  // byte reads as an H.264 SPS header).
  if (recognised(PayloadFormat::MP2T)) return PayloadFormat::MP2T;
  PayloadFormat best = PayloadFormat::Unknown;
  uint64_t bestSigns = 0;
  bool tie = false;
  for (PayloadFormat f : {PayloadFormat::H264, PayloadFormat::H265, PayloadFormat::VP8, PayloadFormat::VP9,
                          PayloadFormat::AV1}) {
    if (!recognised(f)) continue;
    const uint64_t signs = evidence_[idx(f)].Signs;
    if (signs > bestSigns) {
      best = f;
      bestSigns = signs;
      tie = false;
    } else if (signs == bestSigns) {
      tie = true;
    }
  }
  if (tie) return PayloadFormat::Unknown;
  if (best != PayloadFormat::Unknown) return best;
  if (recognised(PayloadFormat::Opus)) return PayloadFormat::Opus;
  return PayloadFormat::Unknown;
}

std::string PayloadFormatRecogniser::FormatParameters(PayloadFormat format) const {
  if (format == PayloadFormat::H264) {
    // Mode 1 (non-interleaved) takes single NAL units, STAP-A and FU-A alike.
    std::string out = interleaved_ ? "packetization-mode=2" : "packetization-mode=1";
    if (!h264SPS_.empty() && !h264PPS_.empty()) {
      const auto& sps = h264SPS_.front();
      out += core::Format("; profile-level-id=%02X%02X%02X", sps[1], sps[2], sps[3]);
      out += "; sprop-parameter-sets=" + base64List(h264SPS_) + "," + base64List(h264PPS_);
    }
    return out;
  }
  if (format == PayloadFormat::H265) {
    std::string out;
    const auto add = [&out](const char* name, const ParameterSets& sets) {
      if (sets.empty()) return;
      out += (out.empty() ? "" : "; ") + std::string(name) + "=" + base64List(sets);
    };
    add("sprop-vps", h265VPS_);
    add("sprop-sps", h265SPS_);
    add("sprop-pps", h265PPS_);
    return out;
  }
  return "";
}

}  // namespace kvor::rtp
