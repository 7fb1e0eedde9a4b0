// Checks of flag values shared by the commands. Each failure is a
// command-line error naming the flag, the value and what is allowed.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"
#include "rtp/header.hpp"

namespace kvor::cli {

// Sets the logger's level; an unknown name keeps the level in force and says
// so in a warning line.
void ApplyLogLevel(const std::string& name);

// --output: exactly "console" or "json".
core::Status CheckOutputFormat(const std::string& value);

// An integer flag within [min, max]: `invalid value 200 for --pt: must be
// between -1 and 127`.
core::Status CheckRange(const char* flag, int64_t value, int64_t min, int64_t max);
// An integer flag at least min: `invalid value 0 for --reorder-window: must be
// at least 1`.
core::Status CheckAtLeast(const char* flag, int64_t value, int64_t min);
// A duration flag that must not be negative.
core::Status CheckNotNegative(const char* flag, core::Duration value);

// The flags every command that reads a source has for it: --filter, an
// expression libpcap compiles (its message when it does not: `invalid
// capture filter "udp prot 5": ...`), and --rtcp-port, -1 (the next port
// above an even one), 0 (none) or a port.
core::Status CheckSourceFlags(const std::string& filter, int64_t rtcpPort);

// The --ssrc and --pt selection of pipe and inspect. --ssrc is hexadecimal
// after "0x" or "0X", decimal otherwise, read up to the first character that
// is not a digit of its base; no digit at all, or a value wider than 32 bits,
// is refused ("invalid SSRC filter: x"): a filter that silently selected SSRC
// 0 would let nothing through and look like a dead stream. --pt is -1 (any)
// or 0..127.
core::Result<rtp::PacketSelection> ParseSelection(const std::string& ssrc, int64_t pt);

}  // namespace kvor::cli
