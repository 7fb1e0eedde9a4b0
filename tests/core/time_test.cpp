#include "core/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kvor::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDuration, AcceptsNumberAndUnitForms) {
  struct Case {
    const char* input;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"500ms", milliseconds(500)},
      {"1m30s", seconds(90)},
      {"1.5h", minutes(90)},
      {"-2s", seconds(-2)},
      {"+3s", seconds(3)},
      {"1h2m3.5s", milliseconds(3723500)},
      {"300us", microseconds(300)},
      {"300\xc2\xb5s", microseconds(300)},  // micro sign
      {"300\xce\xbcs", microseconds(300)},  // Greek mu
      {"7ns", nanoseconds(7)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"2m2m", minutes(4)},  // repeated units add up
      // Fractions are exact to the nanosecond, not rounded down by floating point.
      {"1.000000001s", nanoseconds(1000000001)},
      {"0.3s", milliseconds(300)},
      {"1.1s", milliseconds(1100)},
      {"2.000000007s", nanoseconds(2000000007)},
      {"0.1ms", microseconds(100)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"2562047h", hours(2562047)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseDuration(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDuration, RejectsGarbageAndOverflowNamingTheText) {
  const std::vector<const char*> cases = {
      "",
      "abc",
      "5",
      "5x",
      "1h 2m",
      "--5s",
      "s",
      ".s",
      "1e3s",
      "-",
      " 5s",
      "5s ",
      "1.2.3s",
      "ms",
      "5sm",
      "0x10s",
      "1m30",
      "+",
      "9223372036854775808ns",  // one past the largest count
      "2562048h",               // overflows in hours
      "99999999999999999999999999h",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto got = ParseDuration(c);
    ASSERT_FALSE(got.has_value()) << "parsed as " << got->count();
    EXPECT_EQ(got.error().message(), std::string("invalid duration \"") + c + "\"");
  }
}

TEST(FormatDuration, ShortestUnitForm) {
  struct Case {
    Duration input;
    const char* want;
  };
  const std::vector<Case> cases = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(1), "1ms"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(5), "5s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {seconds(-2), "-2s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.input), c.want);
  }
}

TEST(FormatDuration, ParsesBackToTheSameDuration) {
  const std::vector<int64_t> counts = {1,          999,           1000,         1234567,         999999999,
                                       1000000001, 5400000000000, -90000000000, 123456789012345, kMax};
  for (int64_t n : counts) {
    SCOPED_TRACE(n);
    auto back = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->count(), n);
  }
}

// A kernel receive time moves onto the steady timeline by its age on the wall
// clock; an age the wall clock cannot have (a step between the stamp and the
// read, or a stamp of another clock) gives the read time instead.
TEST(SteadyStamp, KeepsTheAgeOfAPlausibleStamp) {
  using std::chrono::milliseconds;
  const TimePoint wall = FromUnix(1'700'000'000, 0);
  const TimePoint steady = FromUnix(1'600'000'000, 0);  // the timeline, an old step away
  struct Case {
    const char* name;
    Duration age;
    TimePoint want;
  } cases[] = {
      {"just arrived", Duration(0), steady},
      {"waited 3 ms in the socket", milliseconds(3), steady - milliseconds(3)},
      {"at the limit", kMaxStampAge, steady - kMaxStampAge},
      {"beyond it: a step forward in between", kMaxStampAge + Duration(1), steady},
      {"from the future: a step back in between", Duration(-1), steady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SteadyStamp(wall - c.age, wall, steady), c.want);
  }
  // Absent steps the timeline reads as the wall clock.
  EXPECT_LT(std::chrono::abs(SteadyNow() - Now()), milliseconds(50));
}

}  // namespace
}  // namespace kvor::core
