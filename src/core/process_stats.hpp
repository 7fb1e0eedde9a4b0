// The process's own resource figures, as every Prometheus exporter reports
// them (process_* metrics), read from /proc/self on request.
#pragma once

#include <cstdint>
#include <optional>

namespace kvor::core {

struct ProcessStats {
  double CPUSeconds = 0;        // user and system time
  double StartTimeSeconds = 0;  // since the Unix epoch
  uint64_t VirtualBytes = 0;    // virtual memory size
  uint64_t ResidentBytes = 0;   // resident set size
  uint64_t OpenFDs = 0;         // open descriptors (the one reading the list included)
  uint64_t MaxFDs = 0;          // the soft limit on open descriptors
};

// The figures now, or none where /proc/self/stat cannot be read or parsed.
std::optional<ProcessStats> ReadProcessStats();

}  // namespace kvor::core
