#include "core/format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kvor::core {
namespace {

// Text from a capture reaches terminals, logs and pages only as printable
// ASCII: escape sequences stay visible as text and do nothing.
TEST(Printable, EscapesEverythingOutsidePrintableASCII) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain address", "224.2.0.1", "224.2.0.1"},
      {"terminal title", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"clear screen and cursor", "a\x1b[2J\x1b[H", "a\\x1b[2J\\x1b[H"},
      {"line breaks and NUL", std::string("x\r\ny\0z", 6), "x\\x0d\\x0ay\\x00z"},
      {"DEL and 8-bit CSI",
       "\x7f\x9b"
       "31m",
       "\\x7f\\x9b31m"},
      {"UTF-8 bytes", "\xc3\xa9", "\\xc3\\xa9"},
      {"space and tilde kept", " ~", " ~"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.input), c.want);
  }
}

}  // namespace
}  // namespace kvor::core
