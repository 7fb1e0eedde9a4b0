/*
 * Turns flag values into settings, or into a usage error that names the flag, the value and what
 * is allowed, so that the command's usage follows the error line. Each check returns an empty
 * status on success and reads nothing but its arguments. ApplyLogLevel is the only one that
 * changes state (the logger's level), so the checks can run in any order.
 */
#include "cli/validate.hpp"

#include <optional>
#include <string_view>

#include "capture/filter.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"

namespace kvor::cli {

namespace {
// Maps the logger's level back to a name for the warning; any level other than debug, info or warn
// reads as "error".
const char* levelName(int64_t level) {
  switch (level) {
    case log::LevelDebug:
      return "debug";
    case log::LevelInfo:
      return "info";
    case log::LevelWarn:
      return "warn";
    default:
      break;
  }
  return "error";
}
}  // namespace

void ApplyLogLevel(const std::string& name) {
  // A false result means the name is unknown and the level is unchanged, so the warning reports
  // the level still in force.
  if (log::SetLevel(name)) return;
  log::Warn("unknown log level \"%s\" (debug, info, warn or error): keeping %s", name.c_str(),
            levelName(log::GetLevel()));
}

core::Result<output::ReportFormat> ParseOutputFormat(const std::string& value, bool jsonLines) {
  if (value == "console") return output::ReportFormat::Console;
  if (value == "json") return output::ReportFormat::JSON;
  // "jsonl" is accepted only when jsonLines is set; otherwise the message lists only console and
  // json.
  if (jsonLines && value == "jsonl") return output::ReportFormat::JSONLines;
  return UsageError(core::Format("invalid value \"%s\" for --output: must be %s", value.c_str(),
                                 jsonLines ? "console, json or jsonl" : "console or json"));
}

core::Status CheckRange(const char* flag, int64_t value, int64_t min, int64_t max) {
  // Both bounds are inclusive: with min -1 and max 127, a value of 127 passes and 128 fails.
  if (value >= min && value <= max) return {};
  return UsageError(core::Format("invalid value %lld for --%s: must be between %lld and %lld",
                                 static_cast<long long>(value), flag, static_cast<long long>(min),
                                 static_cast<long long>(max)));
}

core::Status CheckAtLeast(const char* flag, int64_t value, int64_t min) {
  if (value >= min) return {};
  return UsageError(core::Format("invalid value %lld for --%s: must be at least %lld",
                                 static_cast<long long>(value), flag, static_cast<long long>(min)));
}

core::Status CheckNotNegative(const char* flag, core::Duration value) {
  if (value >= core::Duration::zero()) return {};
  return UsageError(core::Format("invalid value %s for --%s: must not be negative",
                                 core::FormatDuration(value).c_str(), flag));
}

core::Status CheckNotInput(const char* flag, const std::string& path,
                           const std::optional<core::FileID>& input) {
  // With no known input identity, or a character device as input, there is nothing to destroy, so
  // any path is allowed.
  if (!input || input->CharDevice) return {};
  const std::optional<core::FileID> out = core::IdentityOfPath(path);
  // A path that does not exist yet has no identity and passes.
  if (!out || *out != *input) return {};
  return UsageError(core::Format("--%s names the input file: %s", flag, path.c_str()));
}

core::Status CheckSourceFlags(const std::string& filter, int64_t rtcpPort) {
  if (!filter.empty()) {
    // The filter is compiled only to check it; the compiled filter is then discarded.
    if (auto f = capture::CaptureFilter::Compile(filter); !f) return UsageError(f.error().message());
  }
  return CheckRange("rtcp-port", rtcpPort, capture::kRTCPPortAuto, 65535);
}

namespace {

// Reads an --ssrc text: hexadecimal after "0x" or "0X", decimal otherwise,
// digits of that base and nothing else. No digit at all, any other
// character, or a value wider than 32 bits is refused: a filter that silently
// selects another SSRC would let nothing through and look like a dead stream.
std::optional<uint32_t> parseSSRC(std::string_view text) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : text) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;  // trailing text ("0x45393F08junk", "1e3") is no SSRC
    }
    value = value * base + d;
    // The check runs after each digit, so the value stays well within uint64_t; "4294967296" is
    // refused at its last digit.
    if (value > UINT32_MAX) return std::nullopt;
    ++digits;
  }
  // An empty text, or a bare "0x", has no digits and is refused.
  if (digits == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

core::Result<rtp::PacketSelection> ParseSelection(const std::string& ssrc, int64_t pt) {
  if (auto st = CheckRange("pt", pt, -1, 127); !st) return core::Fail(st.error());
  rtp::PacketSelection sel;
  // A pt of -1 leaves PayloadType unset, so any payload type is selected.
  if (pt >= 0) sel.PayloadType = static_cast<uint8_t>(pt);
  if (!ssrc.empty()) {
    sel.SSRC = parseSSRC(ssrc);
    if (!sel.SSRC) return UsageError(core::Format("invalid SSRC filter: %s", ssrc.c_str()));
  }
  return sel;
}

}  // namespace kvor::cli
