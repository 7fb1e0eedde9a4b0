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
#include "rtp/header.hpp"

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

// The flags every command that reads a source has for it: --filter, an
// expression libpcap compiles (its message when it does not: `invalid
// capture filter "udp prot 5": ...`), and --rtcp-port, -1 (the next port
// above an even one), 0 (none) or a port.
core::Status CheckSourceFlags(const std::string& filter, int64_t rtcpPort);

// The --ssrc and --pt selection of pipe and inspect. --ssrc is hexadecimal
// after "0x" or "0X", decimal otherwise, digits of its base and nothing else;
// anything else, or a value wider than 32 bits, is refused ("invalid SSRC
// filter: x"): a filter that silently selected another SSRC would let
// nothing through and look like a dead stream. --pt is -1 (any) or 0..127.
core::Result<rtp::PacketSelection> ParseSelection(const std::string& ssrc, int64_t pt);

}  // namespace kvor::cli
