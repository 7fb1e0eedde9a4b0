// Builds RTP and RTCP datagrams for tests, field by field, so each test shows
// the bytes that matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kvor::testing {

using Bytes = std::vector<uint8_t>;

struct RtpBuilder {
  uint8_t PayloadType = 96;
  bool Marker = false;
  uint16_t Seq = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0x11223344;
  std::vector<uint32_t> CSRC;
  Bytes Payload;
  uint8_t PaddingLen = 0;  // > 0 sets the P bit and appends this many bytes (last = count)
  // RFC 8285 elements as (id, data); written in the one-byte form unless TwoByte.
  std::vector<std::pair<uint8_t, Bytes>> Elements;
  bool TwoByte = false;

  RtpBuilder& pt(uint8_t v) {
    PayloadType = v;
    return *this;
  }
  RtpBuilder& seq(uint16_t v) {
    Seq = v;
    return *this;
  }
  RtpBuilder& ts(uint32_t v) {
    Timestamp = v;
    return *this;
  }
  RtpBuilder& ssrc(uint32_t v) {
    SSRC = v;
    return *this;
  }
  RtpBuilder& marker(bool v = true) {
    Marker = v;
    return *this;
  }
  RtpBuilder& payload(Bytes v) {
    Payload = std::move(v);
    return *this;
  }
  RtpBuilder& payloadSize(size_t n, uint8_t fill = 0xAB) {
    Payload.assign(n, fill);
    return *this;
  }
  RtpBuilder& padding(uint8_t n) {
    PaddingLen = n;
    return *this;
  }
  RtpBuilder& element(uint8_t id, Bytes data) {
    Elements.emplace_back(id, std::move(data));
    return *this;
  }

  Bytes Build() const;
};

// Big-endian field writers shared by the test file builders.
void PutU16BE(Bytes& b, uint16_t v);
void PutU32BE(Bytes& b, uint32_t v);

// The 4-byte payload of one RFC 4733 telephone event: event code, end bit
// and volume, duration in timestamp units.
Bytes TelephoneEventPayload(uint8_t event, bool end, uint16_t duration, uint8_t volume = 10);

// A minimal RTCP sender report (PT 200) from ssrc with no report blocks.
Bytes RtcpSenderReport(uint32_t ssrc, uint32_t rtpTimestamp = 0, uint32_t packets = 0, uint32_t octets = 0,
                       uint64_t ntp = 0xE000000000000000);
// A receiver report (PT 201) from ssrc with one report block about source;
// lsr and dlsr (1/65536 s) answer a sender report.
Bytes RtcpReceiverReport(uint32_t ssrc, uint32_t source, uint8_t fractionLost, uint32_t cumulativeLost,
                         uint32_t jitter, uint32_t lsr = 0, uint32_t dlsr = 0);

}  // namespace kvor::testing
