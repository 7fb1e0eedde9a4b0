/*
 * Formats into a 256-byte stack buffer first. When the output is longer, it formats a second time
 * into a string of the exact length the first pass reported.
 */
#include "core/format.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kvor::core {

std::string VFormat(const char* fmt, va_list ap) {
  char small[256];
  va_list copy;
  // The first vsnprintf uses up the list it gets, so it works on a copy and leaves ap for the
  // second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  // An encoding failure yields an empty string.
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace kvor::core
