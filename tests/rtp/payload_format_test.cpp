#include "rtp/payload_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvor::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

// Parameter sets and slices of a small H.264 baseline stream.
const Bytes kH264SPS = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47};  // profile 66, level 3.0
const Bytes kH264PPS = {0x68, 0xce, 0x3c, 0x80};
const Bytes kH264IDR = Concat({{0x65, 0x88, 0x84}, Fill(40, 0x21)});
const Bytes kH264Slice = Concat({{0x41, 0x9a, 0x02}, Fill(30, 0x13)});
// FU-A (28, NRI 3) of an IDR slice: start, middle, end.
const Bytes kH264FUStart = Concat({{0x7c, 0x85, 0x88}, Fill(100, 0x55)});
const Bytes kH264FUMiddle = Concat({{0x7c, 0x05}, Fill(100, 0x56)});
const Bytes kH264FUEnd = Concat({{0x7c, 0x45}, Fill(50, 0x57)});
// STAP-A (24) with the SPS and the PPS, each behind a 16-bit size.
const Bytes kH264STAPA = Concat({{0x78, 0x00, 0x08}, kH264SPS, {0x00, 0x04}, kH264PPS});

// H.265: VPS, SPS, PPS of layer 0, TID 1; an IDR_W_RADL (19) and a TRAIL_R (1) slice.
const Bytes kH265VPS = {0x40, 0x01, 0x0c, 0x01, 0xff};
const Bytes kH265SPS = {0x42, 0x01, 0x01, 0x01, 0x60};
const Bytes kH265PPS = {0x44, 0x01, 0xc1, 0x72};
const Bytes kH265IDR = Concat({{0x26, 0x01, 0xaf}, Fill(40, 0x11)});
const Bytes kH265Slice = Concat({{0x02, 0x01, 0xd0}, Fill(40, 0x12)});
// FU (49) of the IDR slice; AP (48) with the three parameter sets.
const Bytes kH265FUStart = Concat({{0x62, 0x01, 0x93}, Fill(100, 0x33)});
const Bytes kH265FUEnd = Concat({{0x62, 0x01, 0x53}, Fill(60, 0x34)});
const Bytes kH265AP =
    Concat({{0x60, 0x01, 0x00, 0x05}, kH265VPS, {0x00, 0x05}, kH265SPS, {0x00, 0x04}, kH265PPS});

// VP8: descriptor X|S with a 7-bit picture ID, then a key frame's tag and
// start code; a delta frame; the continuation of a partition (S clear).
const Bytes kVP8Key =
    Concat({{0x90, 0x80, 0x01, 0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01}, Fill(60, 0x0f)});
const Bytes kVP8Delta = Concat({{0x90, 0x80, 0x02, 0x31, 0x05, 0x00}, Fill(60, 0x0e)});
const Bytes kVP8More = Concat({{0x80, 0x80, 0x02}, Fill(60, 0x0d)});

// VP9: descriptor I|B|E with a 7-bit picture ID, then a key frame (marker
// 0b10, profile 0, key) with its sync code; an inter frame; a continuation.
const Bytes kVP9Key = Concat({{0x8c, 0x01, 0x82, 0x49, 0x83, 0x42, 0x00}, Fill(60, 0x07)});
const Bytes kVP9Inter = Concat({{0x8c, 0x02, 0x86, 0x00, 0x40}, Fill(60, 0x08)});
const Bytes kVP9More = Concat({{0x84, 0x02}, Fill(60, 0x09)});

// AV1: aggregation header W=2, N=1 with a sequence header OBU (type 1,
// length 3) and a frame OBU (type 6, the last element, no length); then one
// continuing a fragmented frame OBU (Z=1, W=1).
const Bytes kAV1Key = Concat({{0x28, 0x03, 0x08, 0x00, 0x00, 0x30}, Fill(40, 0x44)});
const Bytes kAV1More = Concat({{0x90}, Fill(40, 0x45)});

Bytes TsPackets(size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) {
    Bytes p = Concat({{0x47, 0x41, 0x00, static_cast<uint8_t>(0x10 | (i & 0x0f))}, Fill(184, 0xff)});
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Opus: CELT full band 20 ms mono (config 31), one frame per packet; and
// three frames of 20 ms with code 3.
const Bytes kOpus = Concat({{0xf8}, Fill(80, 0x5a)});
const Bytes kOpusThree = Concat({{0xfb, 0x03}, Fill(120, 0x5b)});

std::vector<Bytes> Repeat(const std::vector<Bytes>& gop, int times) {
  std::vector<Bytes> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), gop.begin(), gop.end());
  return out;
}

// The payloads with timestamps that advance by step each (3000: 30 frames
// a second of video on its 90 kHz clock).
PayloadFormatRecogniser Fed(const std::vector<Bytes>& payloads, uint32_t step = 3000) {
  PayloadFormatRecogniser r;
  uint32_t ts = 0xfffff000;  // wraps on the way
  for (const auto& p : payloads) {
    r.Add(p, ts);
    ts += step;
  }
  return r;
}

// Opus packets of 20 ms (960 ticks at 48 kHz) and of 60 ms (2880), alternating.
PayloadFormatRecogniser FedOpus(const std::vector<Bytes>& payloads, double scale = 1) {
  PayloadFormatRecogniser r;
  uint32_t ts = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    r.Add(payloads[i], ts);
    ts += static_cast<uint32_t>((i % 2 == 0 ? 960 : 2880) * scale);
  }
  return r;
}

TEST(PayloadFormat, RecognisesEachFormatFromItsPayloads) {
  struct Case {
    std::string name;
    std::vector<Bytes> payloads;
    PayloadFormat want;
  };
  const std::vector<Bytes> h264 = Repeat({kH264SPS, kH264PPS, kH264IDR, kH264Slice, kH264Slice}, 3);
  const std::vector<Case> cases = {
      {"H.264 single NAL units", h264, PayloadFormat::H264},
      {"H.264 STAP-A and FU-A", Repeat({kH264STAPA, kH264FUStart, kH264FUMiddle, kH264FUEnd, kH264Slice}, 3),
       PayloadFormat::H264},
      {"H.265 single NAL units", Repeat({kH265VPS, kH265SPS, kH265PPS, kH265IDR, kH265Slice}, 3),
       PayloadFormat::H265},
      {"H.265 AP and FU", Repeat({kH265AP, kH265FUStart, kH265FUEnd, kH265Slice}, 3), PayloadFormat::H265},
      {"VP8", Repeat({kVP8Key, kVP8More, kVP8Delta, kVP8Delta}, 3), PayloadFormat::VP8},
      {"VP9", Repeat({kVP9Key, kVP9More, kVP9Inter, kVP9Inter}, 3), PayloadFormat::VP9},
      {"AV1", Repeat({kAV1Key, kAV1More, kAV1More}, 3), PayloadFormat::AV1},
      {"MPEG-TS", {TsPackets(7), TsPackets(7), TsPackets(3)}, PayloadFormat::MP2T},
      // Slices alone could be several formats: without a parameter set nothing is named.
      {"H.264 without a parameter set", Repeat({kH264IDR, kH264Slice}, 5), PayloadFormat::Unknown},
      // A live encoder's fragments between parameter sets are enough.
      {"H.264 fragments", Repeat({kH264FUStart, kH264FUMiddle, kH264FUEnd}, 5), PayloadFormat::H264},
      {"VP8 without a key frame", Repeat({kVP8Delta, kVP8More}, 5), PayloadFormat::Unknown},
      {"nothing", {}, PayloadFormat::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fed(c.payloads).Format(), c.want);
  }
  // Opus is told by its timestamps: 48 ticks per millisecond of the audio
  // each TOC announces, and not on another clock.
  const std::vector<Bytes> opus = Repeat({kOpus, kOpusThree}, 10);
  EXPECT_EQ(FedOpus(opus).Format(), PayloadFormat::Opus);
  EXPECT_EQ(FedOpus(opus, 8000.0 / 48000).Format(), PayloadFormat::Unknown);
}

// A format whose rules many packets break is not named, however many signs
// it showed; a stray damaged packet does not hide it.
TEST(PayloadFormat, ContradictedFormatsAreNotNamed) {
  const Bytes garbage = {0x80, 0xff, 0xff, 0xff};  // forbidden bit set, reserved bits set
  std::vector<Bytes> stream = Repeat({kH264SPS, kH264PPS, kH264IDR, kH264Slice, kH264Slice}, 40);
  stream.push_back(garbage);
  EXPECT_EQ(Fed(stream).Format(), PayloadFormat::H264);
  stream = Repeat({kH264SPS, kH264PPS, kH264IDR, garbage}, 10);
  EXPECT_EQ(Fed(stream).Format(), PayloadFormat::Unknown);
  // A transport packet cut short is not a transport stream.
  Bytes cut = TsPackets(7);
  cut.pop_back();
  EXPECT_EQ(Fed({cut, cut}).Format(), PayloadFormat::Unknown);
  // An empty payload contradicts every format.
  EXPECT_EQ(Fed({kH264SPS, kH264PPS, {}, {}}).Format(), PayloadFormat::Unknown);
}

TEST(PayloadFormat, FormatParametersCarryTheParameterSetsSeen) {
  // Single NAL units and a STAP-A give the same sets, each once.
  const std::string h264 =
      "packetization-mode=1; profile-level-id=42C01E; sprop-parameter-sets=Z0LAHtkAoEc=,aM48gA==";
  EXPECT_EQ(Fed({kH264SPS, kH264PPS, kH264IDR, kH264SPS}).FormatParameters(PayloadFormat::H264), h264);
  EXPECT_EQ(Fed({kH264STAPA, kH264FUStart, kH264STAPA}).FormatParameters(PayloadFormat::H264), h264);
  // Without both sets the decoder finds them in the stream: the mode alone.
  EXPECT_EQ(Fed({kH264SPS, kH264IDR}).FormatParameters(PayloadFormat::H264), "packetization-mode=1");
  // Interleaved packets (an FU-B here) ask for mode 2.
  EXPECT_EQ(Fed({{0x3d, 0x85, 0x00, 0x01, 0x88}}).FormatParameters(PayloadFormat::H264),
            "packetization-mode=2");

  const std::string h265 = "sprop-vps=QAEMAf8=; sprop-sps=QgEBAWA=; sprop-pps=RAHBcg==";
  EXPECT_EQ(Fed({kH265VPS, kH265SPS, kH265PPS, kH265IDR}).FormatParameters(PayloadFormat::H265), h265);
  EXPECT_EQ(Fed({kH265AP, kH265FUStart}).FormatParameters(PayloadFormat::H265), h265);
  EXPECT_EQ(Fed({kH265IDR}).FormatParameters(PayloadFormat::H265), "");

  EXPECT_EQ(Fed({kVP8Key}).FormatParameters(PayloadFormat::VP8), "");
  EXPECT_EQ(Fed({kOpus}).FormatParameters(PayloadFormat::Opus), "");
}

TEST(PayloadFormat, RtpmapFactsOfEachFormat) {
  struct Case {
    PayloadFormat format;
    std::string encoding;
    MediaType media;
    uint32_t clock;
    uint8_t channels;
  } cases[] = {
      {PayloadFormat::H264, "H264", MediaType::Video, 90000, 0},
      {PayloadFormat::H265, "H265", MediaType::Video, 90000, 0},
      {PayloadFormat::VP8, "VP8", MediaType::Video, 90000, 0},
      {PayloadFormat::VP9, "VP9", MediaType::Video, 90000, 0},
      {PayloadFormat::AV1, "AV1", MediaType::Video, 90000, 0},
      {PayloadFormat::MP2T, "MP2T", MediaType::Video, 90000, 0},
      {PayloadFormat::Opus, "opus", MediaType::Audio, 48000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    const PayloadFormatInfo info = DescribePayloadFormat(c.format);
    EXPECT_EQ(info.Encoding, c.encoding);
    EXPECT_EQ(info.Media, c.media);
    EXPECT_EQ(info.ClockRate, c.clock);
    EXPECT_EQ(info.Channels, c.channels);
  }
}

}  // namespace
}  // namespace kvor::rtp
