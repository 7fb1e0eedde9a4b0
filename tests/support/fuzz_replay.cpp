/*
 * Feeds each regular file of a fuzz target's corpus folder to the target's entry point. It expects
 * 0 from each file and fails when no file was found.
 */
#include "support/fuzz_replay.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing.hpp"

namespace kvor::testing {

void ReplayFuzzCorpus(const std::string& target, FuzzOneInput one) {
  const std::filesystem::path dir = std::filesystem::path(KVOR_SOURCE_DIR) / "tests/corpus" / target;
  size_t files = 0;
  std::error_code ec;
  // A missing folder sets ec and yields no entries, so it surfaces only through the zero count
  // checked below.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    ++files;
    SCOPED_TRACE(e.path().string());
    const std::vector<uint8_t> bytes = ReadFile(e.path().string());
    EXPECT_EQ(one(bytes.data(), bytes.size()), 0);
  }
  EXPECT_GT(files, 0u) << "no inputs in " << dir;
}

}  // namespace kvor::testing
