/*
 * Serialises RtpBuilder fields into an RTP datagram: the fixed header, CSRCs, an RFC 8285 header
 * extension, the payload and padding. It also writes the fixed layouts of a telephone-event
 * payload and of minimal RTCP sender and receiver reports, all big-endian through PutU16BE and
 * PutU32BE.
 */
#include "support/rtp_builder.hpp"

namespace kvor::testing {

void PutU16BE(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void PutU32BE(Bytes& b, uint32_t v) {
  PutU16BE(b, static_cast<uint16_t>(v >> 16));
  PutU16BE(b, static_cast<uint16_t>(v));
}

Bytes RtpBuilder::Build() const {
  Bytes b;
  bool ext = !Elements.empty();
  // First byte: version 2 (0x80), the P bit when there is padding, the X bit when there is any
  // element, and the CSRC count in the low four bits. Two CSRCs with padding give 0xA2.
  b.push_back(static_cast<uint8_t>(0x80 | (PaddingLen ? 0x20 : 0) | (ext ? 0x10 : 0) | (CSRC.size() & 0x0F)));
  b.push_back(static_cast<uint8_t>((Marker ? 0x80 : 0) | (PayloadType & 0x7F)));
  PutU16BE(b, Seq);
  PutU32BE(b, Timestamp);
  PutU32BE(b, SSRC);
  for (uint32_t c : CSRC) PutU32BE(b, c);
  if (ext) {
    Bytes data;
    for (const auto& [id, d] : Elements) {
      if (TwoByte) {
        data.push_back(id);
        data.push_back(static_cast<uint8_t>(d.size()));
      } else {
        // One-byte form: id in the high nibble and length minus one in the low nibble, so id 1
        // with 3 data bytes gives 0x12.
        data.push_back(static_cast<uint8_t>((id << 4) | ((d.size() - 1) & 0x0F)));
      }
      data.insert(data.end(), d.begin(), d.end());
    }
    while (data.size() % 4) data.push_back(0);
    // 0xBEDE marks the one-byte form and 0x1000 the two-byte form. The length that follows counts
    // 32-bit words of zero-padded element data, so 5 bytes pad to 8 and give 2.
    PutU16BE(b, TwoByte ? 0x1000 : 0xBEDE);
    PutU16BE(b, static_cast<uint16_t>(data.size() / 4));
    b.insert(b.end(), data.begin(), data.end());
  }
  b.insert(b.end(), Payload.begin(), Payload.end());
  // The last padding byte holds the padding count, that byte included, so padding(4) appends 00 00
  // 00 04.
  if (PaddingLen) {
    for (int i = 1; i < PaddingLen; ++i) b.push_back(0);
    b.push_back(PaddingLen);
  }
  return b;
}

Bytes TelephoneEventPayload(uint8_t event, bool end, uint16_t duration, uint8_t volume) {
  // Second byte: the E bit (0x80) when end is set, a reserved 0 bit, and the volume in the low six
  // bits.
  Bytes b{event, static_cast<uint8_t>((end ? 0x80 : 0) | (volume & 0x3F))};
  PutU16BE(b, duration);
  return b;
}

Bytes RtcpSenderReport(uint32_t ssrc, uint32_t rtpTimestamp, uint32_t packets, uint32_t octets,
                       uint64_t ntp) {
  // 0x80 is version 2 with a report count of 0; 200 is the sender report type.
  Bytes b{0x80, 200};
  PutU16BE(b, 6);  // length in words minus one: 28 bytes
  PutU32BE(b, ssrc);
  PutU32BE(b, static_cast<uint32_t>(ntp >> 32));  // NTP seconds
  PutU32BE(b, static_cast<uint32_t>(ntp));        // NTP fraction
  PutU32BE(b, rtpTimestamp);
  PutU32BE(b, packets);
  PutU32BE(b, octets);
  return b;
}

Bytes RtcpReceiverReport(uint32_t ssrc, uint32_t source, uint8_t fractionLost, uint32_t cumulativeLost,
                         uint32_t jitter, uint32_t lsr, uint32_t dlsr) {
  // 0x81 is version 2 with one report block; 201 is the receiver report type.
  Bytes b{0x81, 201};
  PutU16BE(b, 7);  // 32 bytes
  PutU32BE(b, ssrc);
  PutU32BE(b, source);
  // Fraction lost fills the top byte and the cumulative count the low 24 bits; any higher bits of
  // the count are dropped.
  PutU32BE(b, (uint32_t{fractionLost} << 24) | (cumulativeLost & 0xFFFFFF));
  PutU32BE(b, 0);  // extended highest sequence number
  PutU32BE(b, jitter);
  PutU32BE(b, lsr);
  PutU32BE(b, dlsr);
  return b;
}

}  // namespace kvor::testing
