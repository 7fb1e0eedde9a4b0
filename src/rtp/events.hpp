// RFC 4733 telephone events: the payload of one event packet, and the names
// of the DTMF events.
//
// A sender repeats an event's packets while the event lasts: every packet
// of one event carries the event's start as its RTP timestamp and the time
// so far in its duration field, and the last three or so set the end bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/time.hpp"

namespace kvor::rtp {

// The payload of one event (RFC 4733 section 2.3):
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |     event     |E|R| volume    |          duration             |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
inline constexpr size_t kTelephoneEventSize = 4;

struct TelephoneEvent {
  uint8_t Event = 0;      // 0-9, 10 '*', 11 '#', 12-15 'A'-'D' for DTMF (RFC 4733 section 3.2)
  bool End = false;       // E: the last packets of the event
  uint8_t Volume = 0;     // power level in -dBm0, 0..63
  uint16_t Duration = 0;  // since the event's start, in timestamp units
};

// The event at the start of payload (a packet carries one; anything after
// it is ignored), or none when the payload is shorter than one.
std::optional<TelephoneEvent> ParseTelephoneEvent(std::span<const uint8_t> payload);

// "0" to "9", "*", "#" and "A" to "D" for the DTMF events 0 to 15; the
// decimal code for every other event ("16" for a flash).
std::string TelephoneEventName(uint8_t event);

// One event as a stream carried it, for the reports: its code, the capture
// time of its first packet and how long it lasted by its duration field.
struct StreamEvent {
  uint8_t Event = 0;
  core::TimePoint Start{};
  double DurationMs = 0;
};

}  // namespace kvor::rtp
