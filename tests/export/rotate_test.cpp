#include "export/rotate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/testing.hpp"

namespace kvor::exporter {
namespace {

// Sets the process's time zone for the test's lifetime.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
      hadTZ_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (hadTZ_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool hadTZ_ = false;
};

// 2026-12-15 08:12:00 UTC, 09:12:00 in a zone one hour ahead.
const core::TimePoint kStart = core::FromUnix(1797322320, 999999999);

TEST(RotatedPath, StampsTheLocalStartBeforeTheExtension) {
  TimeZone zone("XST-1");  // POSIX form: one hour ahead of UTC, no tz database needed
  struct Case {
    std::string path;
    int counter;
    std::string want;
  } cases[] = {
      {"out.pcapng", 0, "out-20261215-091200.pcapng"},
      {"out.pcapng", 1, "out-20261215-091200-1.pcapng"},
      {"out.pcapng", 12, "out-20261215-091200-12.pcapng"},
      {"rec/day.1/out.rtpdump", 0, "rec/day.1/out-20261215-091200.rtpdump"},
      {"rec/day.1/packets", 0, "rec/day.1/packets-20261215-091200"},  // a dot in a folder is no extension
      {"/tmp/.hidden", 2, "/tmp/.hidden-20261215-091200-2"},
      {"log.json.jsonl", 0, "log.json-20261215-091200.jsonl"},  // the last extension only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RotatedPath(c.path, kStart, c.counter), c.want);
  }
}

TEST(RotatedPath, NextSkipsNamesUsedInThisRunAndExistingFiles) {
  TimeZone zone("UTC0");
  testing::TempDir dir;
  const std::string path = dir.File("out.pcapng");
  std::set<std::string> used;
  EXPECT_EQ(NextRotatedPath(path, kStart, used), dir.File("out-20261215-081200.pcapng"));
  // Two periods starting in the same second (a rotation shorter than a second).
  EXPECT_EQ(NextRotatedPath(path, kStart, used), dir.File("out-20261215-081200-1.pcapng"));
  // A file left by an earlier run is not overwritten.
  testing::WriteFile(dir.File("out-20261215-081200-2.pcapng"), {1});
  EXPECT_EQ(NextRotatedPath(path, kStart, used), dir.File("out-20261215-081200-3.pcapng"));
}

}  // namespace
}  // namespace kvor::exporter
