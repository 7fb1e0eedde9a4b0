#include "rtp/clock.hpp"

#include <cmath>
#include <limits>

namespace kvor::rtp {

uint32_t guessClockRate(uint8_t payloadType) {
  const auto row = LookupStaticPayloadType(payloadType);
  return row ? row->ClockRate : kVideoClockRate;
}

uint32_t SnapClockRate(double hz) {
  if (!(hz > 0)) return 0;
  uint32_t best = kCommonClockRates[0];
  double bestDistance = std::numeric_limits<double>::infinity();
  for (uint32_t rate : kCommonClockRates) {
    const double d = std::fabs(std::log(hz / rate));
    if (d < bestDistance) {
      bestDistance = d;
      best = rate;
    }
  }
  return best;
}

std::string_view ClockSourceName(ClockSource source) {
  switch (source) {
    case ClockSource::Flag:
      return "flag";
    case ClockSource::Table:
      return "table";
    case ClockSource::SDP:
      return "sdp";
    case ClockSource::Measured:
      return "measured";
    case ClockSource::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace kvor::rtp
