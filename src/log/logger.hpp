// The process-wide leveled logger. Lines go to standard error, one write each:
//   "[HH:MM:SS] LEVEL: message\n"  (no-ANSI form), or the coloured form with a
// dim time and a coloured level name. The coloured form is written only when
// standard error is a terminal that takes colours (core::UseEscapes) and
// SetNoANSI has not turned colours off. The error level exists only as a
// threshold that silences everything.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvor::log {

enum Level : int64_t { LevelDebug = 0, LevelInfo = 1, LevelWarn = 2, LevelError = 3 };

// "debug", "info", "warn"/"warning", "error" (any case); anything else keeps the level.
// Sets the level by name (any case; "warning" is "warn"). An unknown name
// changes nothing and returns false.
bool SetLevel(std::string_view name);
// true: never coloured (--no-ansi); false: coloured where UseEscapes allows.
void SetNoANSI(bool noANSI);
int64_t GetLevel();
bool NoANSI();

void Debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests point the logger at another descriptor (a pipe) to read its lines.
void SetOutputFD(int fd);

}  // namespace kvor::log
