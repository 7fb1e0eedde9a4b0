#include "core/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace kvor::core {

namespace {

bool number(const std::string& text, uint64_t& out);

// The boot time in seconds since the epoch ("btime" of /proc/stat), or 0.
uint64_t bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    uint64_t t = 0;
    if (line.starts_with("btime ") && number(line.substr(6), t)) return t;
  }
  return 0;
}

uint64_t openFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

bool number(const std::string& text, uint64_t& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) state ppid ...": the command name may hold spaces and
  // parentheses, so the fields are counted from the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  // Fields 3 (state) to 24 (rss), numbered as in proc(5).
  std::string f[25];
  for (int i = 3; i <= 24; ++i) {
    if (!(fields >> f[i])) return std::nullopt;
  }
  uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!number(f[14], utime) || !number(f[15], stime) || !number(f[22], start) || !number(f[23], vsize) ||
      !number(f[24], rss))
    return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (ticks <= 0) return std::nullopt;
  ProcessStats s;
  s.CPUSeconds = static_cast<double>(utime + stime) / ticks;
  s.StartTimeSeconds = static_cast<double>(bootTime()) + static_cast<double>(start) / ticks;
  s.VirtualBytes = vsize;
  s.ResidentBytes = rss * page;
  s.OpenFDs = openFDs();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.MaxFDs = static_cast<uint64_t>(limit.rlim_cur);
  return s;
}

}  // namespace kvor::core
