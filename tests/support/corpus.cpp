/*
 * Walks a kept corpus folder in a fixed order and drives a capture source to its end. A missing or
 * empty folder, a source that will not start or close, or an input that never ends all become test
 * failures.
 */
#include "support/corpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kvor::testing {

void ForEachCorpusInput(std::string_view name,
                        const std::function<void(const std::filesystem::path& path)>& each) {
  const std::filesystem::path dir = std::filesystem::path(KVOR_SOURCE_DIR) / "tests/corpus" / name;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // The error-code overload does not throw on a missing folder: it sets ec and runs no iteration,
  // so the assertion below can report the path.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_FALSE(ec) << dir << ": " << ec.message();
  ASSERT_FALSE(files.empty()) << "no input in " << dir;
  // Directory order is unspecified, so the files are sorted to make the replay order the same on
  // every run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    each(f);
  }
}

void ReadToEnd(capture::Source& src, size_t maxReads,
               const std::function<void(core::Packet& pkt)>& onPacket) {
  core::Context ctx;
  ASSERT_TRUE(src.Start(ctx));
  size_t reads = 0;
  // The bound allows one read past maxReads. With maxReads 3, an input whose end shows on the
  // fourth read breaks with reads 3 and passes. One that never ends leaves reads at 4 and fails
  // below. Failed reads also count toward the bound.
  for (; reads <= maxReads; ++reads) {
    auto r = src.ReadPacket(ctx);
    if (!r) {
      if (r.error().is(core::ErrEOF)) break;
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    if (onPacket) onPacket(*r);
  }
  EXPECT_LE(reads, maxReads) << "the input did not end";
  EXPECT_TRUE(src.Close());
}

}  // namespace kvor::testing
