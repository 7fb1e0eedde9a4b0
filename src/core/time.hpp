// Time and duration helpers.
//
// Instants are wall-clock nanoseconds (system_clock); durations are signed
// 64-bit nanosecond counts. Duration text uses the number-and-unit form
// ("500ms", "1m30s", "1.5h", "-2s"; units ns, us/µs, ms, s, m, h), parsed and
// printed only here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kvor::core {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<Clock, Duration>;

inline TimePoint Now() { return std::chrono::time_point_cast<Duration>(Clock::now()); }

// The wall clock held steady: the wall-clock time of the process's first call,
// advanced by the monotonic clock since. A step of the system clock (NTP,
// an operator's date command) does not move it, so spans measured on it
// (rates, jitter, gaps, deadlines, a stream's silence) stay true over a run
// of months; absent steps it reads the same as Now(). Live sources stamp their
// packets on this timeline, and whatever compares "now" with a live packet's
// time uses it.
TimePoint SteadyNow();

// A kernel receive time (wall clock, taken when the datagram arrived) moved
// onto the SteadyNow timeline, given the two clocks read together just after
// the datagram was read: the datagram's age on the wall clock is subtracted
// from steadyNow. An age below zero or beyond kMaxStampAge means the wall
// clock stepped in between (or the stamp comes from another clock): the read
// time stands in for it.
inline constexpr Duration kMaxStampAge = std::chrono::seconds(2);
inline TimePoint SteadyStamp(TimePoint kernelWall, TimePoint wallNow, TimePoint steadyNow) {
  const Duration age = wallNow - kernelWall;
  if (age < Duration::zero() || age > kMaxStampAge) return steadyNow;
  return steadyNow - age;
}

// Instant from seconds and nanoseconds since the Unix epoch.
inline TimePoint FromUnix(int64_t sec, int64_t nsec) {
  return TimePoint(Duration(sec * 1000000000LL + nsec));
}
inline int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }
inline bool IsZero(TimePoint t) { return t.time_since_epoch().count() == 0; }

// Parses "1h2m3.5s", "-2s", "0", "300ms". Errors: "invalid duration \"x\"" style.
Result<Duration> ParseDuration(std::string_view text);
// Prints the shortest number-and-unit form: "1m30s", "500ms", "1.5s", "0s".
std::string FormatDuration(Duration d);

// Seconds of a duration as a double.
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// "HH:MM:SS" of the local time of day.
std::string LocalClock(TimePoint t);

}  // namespace kvor::core
