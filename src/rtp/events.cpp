/*
 * Decodes the four-byte RFC 4733 event at the front of an event packet's payload and turns event
 * codes into DTMF names or decimal text.
 */
#include "rtp/events.hpp"

#include "core/byte_reader.hpp"

namespace kvor::rtp {

namespace {

constexpr uint8_t kEndBit = 0x80;       // E, in the second byte
constexpr uint8_t kVolumeMask = 0x3F;   // volume, below E and R
constexpr uint8_t kLastDTMFEvent = 15;  // 'D'

}  // namespace

std::optional<TelephoneEvent> ParseTelephoneEvent(std::span<const uint8_t> payload) {
  core::ByteReader r(payload);
  const auto event = r.U8();
  const auto flags = r.U8();
  const auto duration = r.U16BE();
  if (!event || !flags || !duration) return std::nullopt;
  TelephoneEvent e;
  e.Event = *event;
  e.End = (*flags & kEndBit) != 0;
  // The R bit (0x40) is dropped; volume is the low six bits.
  e.Volume = *flags & kVolumeMask;
  e.Duration = *duration;
  return e;
}

std::string TelephoneEventName(uint8_t event) {
  static constexpr char kDTMF[] = "0123456789*#ABCD";
  // Event 11 gives "#", event 16 gives "16".
  if (event <= kLastDTMFEvent) return std::string(1, kDTMF[event]);
  return std::to_string(event);
}

}  // namespace kvor::rtp
