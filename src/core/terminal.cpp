/*
 * Decides from the environment and the descriptor whether escape sequences may be written.
 */
#include "core/terminal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace kvor::core {

bool UseEscapes(int fd) {
  // A non-empty NO_COLOR wins before TERM or the descriptor is looked at.
  if (const char* v = std::getenv("NO_COLOR"); v && *v) return false;
  if (const char* t = std::getenv("TERM"); t && std::string_view(t) == "dumb") return false;
  return ::isatty(fd) == 1;
}

}  // namespace kvor::core
