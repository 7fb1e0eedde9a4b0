// Names of rotated recording files, in the form people who rotate captures
// every N seconds expect: the period's start in local time before the
// extension.
//
//   RotatedPath("rec/out.pcapng", 2026-12-15 09:12:00 local, 0)  ->  "rec/out-20261215-091200.pcapng"
//   RotatedPath("rec/out.pcapng", same, 2)                       ->  "rec/out-20261215-091200-2.pcapng"
//   RotatedPath("packets", same, 0)                              ->  "packets-20261215-091200"
#pragma once

#include <set>
#include <string>

#include "core/time.hpp"

namespace kvor::exporter {

// path with "-YYYYMMDD-HHMMSS" (local time of start, whole seconds) and, for a
// counter above 0, "-<counter>" inserted before the extension of its last
// component. A component without a dot, or whose only dot leads it
// (".hidden"), has no extension.
std::string RotatedPath(const std::string& path, core::TimePoint start, int counter);

// The first RotatedPath for counter 0, 1, 2, ... that is neither in used (the
// names this run already took) nor an existing file; the name is added to used.
std::string NextRotatedPath(const std::string& path, core::TimePoint start, std::set<std::string>& used);

}  // namespace kvor::exporter
