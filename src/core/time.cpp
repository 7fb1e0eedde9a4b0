/*
 * Parses and prints the number-and-unit duration text, and supplies a wall clock anchored to the
 * monotonic clock plus a local time-of-day string. ParseDuration reads a signed run of number-unit
 * terms into nanoseconds using kUnits. FormatDuration picks a unit by magnitude and uses fmtFrac
 * to drop trailing zeros. SteadyNow fixes its clock offset at its first call.
 */
#include "core/time.hpp"

#include <cmath>
#include <ctime>
#include <limits>

#include "core/format.hpp"

namespace kvor::core {

namespace {

// A unit's spelling and its length in nanoseconds.
struct Unit {
  std::string_view name;
  int64_t nanos;
};
// Longer names first so "ms" is not read as "m" followed by garbage.
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},           {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
    {"ms", 1000000},     {"s", 1000000000},      {"m", 60000000000},  {"h", 3600000000000},
};

// Every parse error quotes the whole input, sign included, not just the failing term.
Error invalid(std::string_view text) { return Error(Format("invalid duration \"%.*s\"", static_cast<int>(text.size()), text.data())); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  // One leading sign applies to the whole sum: "-1m30s" is minus 90 seconds.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit; "0s" goes through the
  // loop.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalid(text));
  // Summed in long double so that "1.5h" keeps its fraction until the final truncation.
  long double total = 0;
  while (!s.empty()) {
    // number: digits, optional fraction
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    // A fraction may stand alone: ".5s" counts as digits, while "." followed by a unit fails
    // below.
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return Fail(invalid(text));
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    // In "1m30s", at "m30s" only "m" matches, so 1 is scaled by 60e9 and parsing resumes at "30s".
    for (const auto& u : kUnits) {
      if (s.starts_with(u.name)) {
        // "m" must not swallow the "m" of "ms".
        if (!unit || u.name.size() > unit->name.size()) unit = &u;
      }
    }
    if (!unit) return Fail(invalid(text));
    s.remove_prefix(unit->name.size());
    // For example, "1.5h" adds 1.5 × 3,600,000,000,000 = 5,400,000,000,000 ns.
    total += v * static_cast<long double>(unit->nanos);
    // Checked after each term, so the input fails as soon as the running sum passes the int64
    // maximum; a negative input is held to the same bound.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return Fail(invalid(text));
  }
  // Any fraction of a nanosecond is cut off toward zero, so "1.5ns" gives 1.
  auto n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction removed.
void fmtFrac(std::string& out, uint64_t v, int prec) {
  // div is 10^prec. For v = 1500 and prec 3 this writes "1", then the remainder 500 becomes "5",
  // giving "1.5".
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  out += std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Restores the fraction's leading zeros: remainder 5 with prec 3 becomes "005", so 1005 prints
  // as "1.005".
  f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // The magnitude is taken as -(n+1)+1 in unsigned form, so the minimum int64 is not negated
  // directly.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) out += '-';
  // The unit is the largest of ns, µs, ms and s that does not exceed the magnitude.
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    fmtFrac(out, u, 3);
    out += "\xc2\xb5s";
  } else if (u < 1000000000) {
    fmtFrac(out, u, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000000000, frac = u % 1000000000;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    // For 90,500,000,000 ns this gives m = 1, s = 30 and a fraction of 0.5, so "1m30.5s". For
    // exactly 3600 s it gives "1h0m0s".
    fmtFrac(out, s * 1000000000 + frac, 9);
    out += "s";
  }
  return out;
}

TimePoint SteadyNow() {
  using std::chrono::steady_clock;
  // A function-local static, so the offset between the wall and monotonic clocks is read once, at
  // the first call, and never refreshed.
  static const Duration anchor =
      Now().time_since_epoch() - std::chrono::duration_cast<Duration>(steady_clock::now().time_since_epoch());
  return TimePoint(anchor + std::chrono::duration_cast<Duration>(steady_clock::now().time_since_epoch()));
}

std::string LocalClock(TimePoint t) {
  std::time_t tt = static_cast<std::time_t>(UnixNanos(t) / 1000000000);
  std::tm tm{};
  // localtime_r applies the process's time zone; the sub-second part was already dropped by the
  // integer division.
  localtime_r(&tt, &tm);
  return Format("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace kvor::core
