// printf-style formatting into a std::string, checked by the compiler.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace kvor::core {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Text taken from input (an rtpdump header's address, RTCP SDES items and BYE
// reasons, a file's first line), made fit for a terminal, a log line or a
// page: every byte outside printable ASCII (0x20-0x7e) is written as \xNN, so
// no escape sequence in a capture can move the cursor, set the terminal's
// title or hide text, and what was there stays visible.
std::string Printable(std::string_view text);

}  // namespace kvor::core
