/*
 * Builds errors for failed system calls: the operation, an optional subject, then strerror's text
 * with its first letter lowered.
 */
#include "core/error.hpp"

#include <cctype>
#include <cstring>

namespace kvor::core {

namespace {
std::string lowerErrno(int err) {
  std::string s = std::strerror(err);
  // The cast keeps tolower defined for bytes above 127.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

Error SystemError(std::string_view op, std::string_view subject, int err) {
  std::string m(op);
  // An empty subject adds no space, giving "poll: interrupted system call".
  if (!subject.empty()) {
    m += ' ';
    m += subject;
  }
  m += ": ";
  m += lowerErrno(err);
  return Error(std::move(m));
}

Error SystemError(std::string_view op, int err) { return SystemError(op, "", err); }

}  // namespace kvor::core
