/*
 * Checks decoding of a telephone-event payload into its event code, end flag, volume and duration,
 * and the names given to event codes.
 */
#include "rtp/events.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kvor::rtp {
namespace {

TEST(TelephoneEvent, PayloadFields) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool ok;
    TelephoneEvent want;
  } cases[] = {
      // event 5 | E=0 R=0 volume 10 | duration 800
      {"digit 5 going on", {0x05, 0x0A, 0x03, 0x20}, true, {5, false, 10, 800}},
      // event 11 (#) | E=1 R=1 volume 63 | duration 65535
      {"end bit, reserved bit ignored", {0x0B, 0xFF, 0xFF, 0xFF}, true, {11, true, 63, 65535}},
      // a flash (16) with a trailing byte nobody reads
      {"longer payload: the first event", {0x10, 0x80, 0x00, 0xA0, 0x99}, true, {16, true, 0, 160}},
      {"three bytes are not an event", {0x05, 0x0A, 0x03}, false, {}},
      {"empty payload", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A payload of fewer than four bytes yields no value; a longer one is read only for its first
    // four bytes, so the trailing byte in the flash case changes nothing.
    const auto got = ParseTelephoneEvent(c.payload);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->Event, c.want.Event);
    EXPECT_EQ(got->End, c.want.End);
    EXPECT_EQ(got->Volume, c.want.Volume);
    EXPECT_EQ(got->Duration, c.want.Duration);
  }
}

TEST(TelephoneEvent, DigitNamesThenCodes) {
  const char* digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "#", "A", "B", "C", "D"};
  // Codes 0 to 15 map to the sixteen keypad labels in this order; any other code, as 16, 32 and
  // 255 show, comes back as its decimal number.
  for (uint8_t e = 0; e < 16; ++e) EXPECT_EQ(TelephoneEventName(e), digits[e]) << int{e};
  EXPECT_EQ(TelephoneEventName(16), "16");
  EXPECT_EQ(TelephoneEventName(32), "32");
  EXPECT_EQ(TelephoneEventName(255), "255");
}

}  // namespace
}  // namespace kvor::rtp
