/*
 * Stamps a path with a period's local start time before its extension. NextRotatedPath raises the
 * counter from 0 until the name is neither in the caller's set nor on disk, then adds it to that
 * set.
 */
#include "export/rotate.hpp"

#include <ctime>
#include <filesystem>

#include "core/format.hpp"

namespace kvor::exporter {

std::string RotatedPath(const std::string& path, core::TimePoint start, int counter) {
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(start).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string stamp = core::Format("-%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (counter > 0) stamp += core::Format("-%d", counter);

  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot at or before base cannot start an extension: "a.d/out" and ".hidden" get the stamp at
  // their end.
  const bool hasExt = dot != std::string::npos && dot > base;
  if (!hasExt) return path + stamp;
  return path.substr(0, dot) + stamp + path.substr(dot);
}

std::string NextRotatedPath(const std::string& path, core::TimePoint start, std::set<std::string>& used) {
  for (int counter = 0;; ++counter) {
    std::string name = RotatedPath(path, start, counter);
    std::error_code ec;
    // With the error_code overload, a failed existence check returns false, so the name counts as
    // free.
    if (used.contains(name) || std::filesystem::exists(name, ec)) continue;
    used.insert(name);
    return name;
  }
}

}  // namespace kvor::exporter
