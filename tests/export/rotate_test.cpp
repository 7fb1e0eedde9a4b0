#include "export/rotate.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace kvor::exporter {
namespace {

// 2026-12-15 08:12:00 UTC, 09:12:00 in a zone one hour ahead.
const core::TimePoint kStart = core::FromUnix(1797322320, 999999999);

TEST(RotatedPath, StampsTheLocalStartBeforeTheExtension) {
  testing::ScopedTimeZone zone("XST-1");  // POSIX form: one hour ahead of UTC, no tz database needed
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
  testing::ScopedTimeZone zone("UTC0");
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
