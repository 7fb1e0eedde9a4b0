// printf-style formatting into a std::string, checked by the compiler.
#pragma once

#include <cstdarg>
#include <string>

namespace kvor::core {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

}  // namespace kvor::core
