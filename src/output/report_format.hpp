// The report a command writes at the end, as --output chooses it.
#pragma once

#include <cstdint>

namespace kvor::output {

enum class ReportFormat : uint8_t {
  Console,  // the framed text report (inspect: or the live dashboard)
  JSON,       // one JSON document
  JSONLines,  // inspect: one JSON line per interval, then the final report as a line
};

}  // namespace kvor::output
