// Collects the logger's lines for tests.
#pragma once

#include <cstdint>
#include <string>

#include "support/testing.hpp"

namespace kvor::testing {

// Points the logger at a pipe at debug level without colour for the object's
// lifetime, then restores standard error and the previous level and colour
// setting.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text();

 private:
  Pipe pipe_;
  int64_t prevLevel_;
  bool prevNoANSI_;
  std::string text_;
};

}  // namespace kvor::testing
