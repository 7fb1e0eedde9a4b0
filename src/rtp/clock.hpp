// RTP clocks as the wire and its profile define them: the static table's
// rates, the rates a measured clock may take, what the user may set, and the
// names of where a stream's clock came from. Choosing and measuring a
// stream's clock is the accounting's (analyze/clock.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtp/payload_types.hpp"

namespace kvor::rtp {

// The RTP clock rate assumed for a payload type: the static audio rates of
// RFC 3551, 90000 Hz for everything else.
uint32_t guessClockRate(uint8_t payloadType);

// The payload types the user described (--clock-rate PT=HZ or
// PT=ENCODING/HZ): a clock rate by type (0: not set), and the kind of
// payload an encoding name says (media where none was named).
struct ClockRates {
  std::array<uint32_t, 128> Rate{};
  std::array<PayloadKind, 128> Kind{};
  bool operator==(const ClockRates&) const = default;
};

// The range of a rate the user may set, in Hz.
inline constexpr uint32_t kMinClockRate = 1;
inline constexpr uint32_t kMaxClockRate = 10'000'000;

// The rates a measured clock snaps to.
inline constexpr std::array<uint32_t, 10> kCommonClockRates = {8000,  11025, 12000, 16000, 22050,
                                                               24000, 32000, 44100, 48000, 90000};

// The common rate nearest to a measured one, by ratio: between two
// neighbours the boundary is their geometric mean (46008 Hz between 44100
// and 48000). 0 for a rate that is not positive.
uint32_t SnapClockRate(double hz);

// Where a stream's clock came from: the user's --clock-rate, the static
// payload-type table, the signalling (a session description), a measurement
// of the stream, or nowhere (the packets could not tell).
enum class ClockSource : uint8_t { Unknown, Flag, Table, SDP, Measured };

// "unknown", "flag", "table", "sdp" or "measured", as the reports print it.
std::string_view ClockSourceName(ClockSource source);

}  // namespace kvor::rtp
