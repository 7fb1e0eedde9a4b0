#include "cli/validate.hpp"

#include "core/format.hpp"
#include "log/logger.hpp"

namespace kvor::cli {

namespace {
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
  if (log::SetLevel(name)) return;
  log::Warn("unknown log level \"%s\" (debug, info, warn or error): keeping %s", name.c_str(),
            levelName(log::GetLevel()));
}

core::Result<output::ReportFormat> ParseOutputFormat(const std::string& value, bool jsonLines) {
  if (value == "console") return output::ReportFormat::Console;
  if (value == "json") return output::ReportFormat::JSON;
  if (jsonLines && value == "jsonl") return output::ReportFormat::JSONLines;
  return UsageError(core::Format("invalid value \"%s\" for --output: must be %s", value.c_str(),
                                 jsonLines ? "console, json or jsonl" : "console or json"));
}

core::Status CheckRange(const char* flag, int64_t value, int64_t min, int64_t max) {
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
  if (!input || input->CharDevice) return {};
  const std::optional<core::FileID> out = core::IdentityOfPath(path);
  if (!out || *out != *input) return {};
  return UsageError(core::Format("--%s names the input file: %s", flag, path.c_str()));
}

}  // namespace kvor::cli
