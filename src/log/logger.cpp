/*
 * Keeps one process-wide record of settings (threshold, colour switch, output descriptor) and
 * turns each message into a single line written with one WriteAll call. Debug, Info and Warn are
 * generated by one macro. Each collects its variadic arguments and passes them to write, which
 * drops the message when the threshold is above its level. The setters only assign fields, so they
 * belong at the start of a run, as the record's own comment requires.
 */
#include "log/logger.hpp"

#include <cctype>
#include <cstdarg>
#include <string>

#include "core/fd.hpp"
#include "core/format.hpp"
#include "core/terminal.hpp"
#include "core/time.hpp"

namespace kvor::log {

namespace {

// Written once at the start of a run, before any other thread exists; read afterwards.
struct Logger {
  int64_t level = LevelInfo;
  bool noANSI = false;
  int fd = 2;
};
Logger g_logger;

void write(int64_t level, const char* name, const char* colour, const char* fmt, va_list ap) {
  // Example: a threshold of Warn (2) drops Debug (0) and Info (1). The Error threshold (3) is
  // above every generated level, so it drops all of them.
  if (g_logger.level > level) return;
  std::string clock = core::LocalClock(core::Now());
  std::string msg = core::VFormat(fmt, ap);
  std::string line;
  // Coloured only for a terminal, as the reports are; --no-ansi overrides.
  if (g_logger.noANSI || !core::UseEscapes(g_logger.fd)) {
    line = core::Format("[%s] %s: %s\n", clock.c_str(), name, msg.c_str());
  } else {
    line = core::Format("\x1b[2m[%s]\x1b[0m %s%s\x1b[0m: %s\n", clock.c_str(), colour, name, msg.c_str());
  }
  core::WriteAll(g_logger.fd, line.data(), line.size());
}

}  // namespace

bool SetLevel(std::string_view name) {
  std::string n(name);
  // Lowercases a copy byte by byte, so "WARN" and "Warning" match the same branches as "warn".
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "debug")
    g_logger.level = LevelDebug;
  else if (n == "info")
    g_logger.level = LevelInfo;
  else if (n == "warn" || n == "warning")
    g_logger.level = LevelWarn;
  else if (n == "error")
    g_logger.level = LevelError;
  else
    return false;
  return true;
}

void SetNoANSI(bool noANSI) { g_logger.noANSI = noANSI; }
int64_t GetLevel() { return g_logger.level; }
bool NoANSI() { return g_logger.noANSI; }
void SetOutputFD(int fd) { g_logger.fd = fd; }

// Each generated function brackets the va_list with va_start and va_end around one call to write,
// so write gets the arguments while they are valid.
#define KVOR_LOG_FN(fn, lvl, name, colour) \
  void fn(const char* fmt, ...) {          \
    va_list ap;                            \
    va_start(ap, fmt);                     \
    write(lvl, name, colour, fmt, ap);     \
    va_end(ap);                            \
  }
KVOR_LOG_FN(Debug, LevelDebug, "DEBUG", "\x1b[36m")
KVOR_LOG_FN(Info, LevelInfo, "INFO", "\x1b[32m")
KVOR_LOG_FN(Warn, LevelWarn, "WARN", "\x1b[33m")
#undef KVOR_LOG_FN

}  // namespace kvor::log
