// Checks of flag values shared by the commands. Each failure is a
// command-line error naming the flag, the value and what is allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/time.hpp"
#include "output/report_format.hpp"

namespace kvor::cli {

// A mistake on the command line (a flag value out of range, a flag missing,
// a malformed destination), which the error line follows with the command's
// usage. Every other error a command returns is a run error (a source that
// is missing, an address in use, a failed write): its one "Error:" line
// stands alone.
inline constexpr core::ErrorKind ErrUsage{"usage error"};
inline std::unexpected<core::Error> UsageError(std::string message) {
  return std::unexpected(core::Error(ErrUsage, std::move(message)));
}

// Sets the logger's level; an unknown name keeps the level in force and says
// so in a warning line.
void ApplyLogLevel(const std::string& name);

// --output: exactly "console" or "json", or "jsonl" where jsonLines (inspect).
core::Result<output::ReportFormat> ParseOutputFormat(const std::string& value, bool jsonLines = false);

// An integer flag within [min, max]: `invalid value 200 for --pt: must be
// between -1 and 127`.
core::Status CheckRange(const char* flag, int64_t value, int64_t min, int64_t max);
// An integer flag at least min: `invalid value 0 for --reorder-window: must be
// at least 1`.
core::Status CheckAtLeast(const char* flag, int64_t value, int64_t min);
// A duration flag that must not be negative.
core::Status CheckNotNegative(const char* flag, core::Duration value);

// An output path that names the input being read, by identity (device and
// inode), whatever name it goes by: the same path, "./", a symbolic or hard
// link, or the file standard input was redirected from. Writing it would
// destroy the input before it is read: `--html names the input file: x.pcap`.
// A character device (/dev/null) holds nothing to destroy and is allowed; so
// is a path that does not exist yet.
core::Status CheckNotInput(const char* flag, const std::string& path,
                           const std::optional<core::FileID>& input);

}  // namespace kvor::cli
