// The set that counts untracked streams: every distinct fingerprint once,
// across the growth of its table and while entries move to the larger one.
#include "analyze/fingerprint_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kvor::analyze {
namespace {

TEST(FingerprintSet, CountsEachFingerprintOnceAcrossGrowth) {
  FingerprintSet set;
  constexpr uint64_t kCount = 300'000;  // many growths, from 1024 slots to 1 Mi
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(set.Insert(FingerprintSet::mix(i))) << i;
    // Entries met again while some of them still sit in the old table.
    ASSERT_FALSE(set.Insert(FingerprintSet::mix(i / 2))) << i;
    ASSERT_FALSE(set.Insert(FingerprintSet::mix(i / 3 * 2))) << i;
  }
  EXPECT_EQ(set.Size(), kCount);
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_FALSE(set.Insert(FingerprintSet::mix(i))) << i;
  EXPECT_EQ(set.Size(), kCount);
}

TEST(FingerprintSet, SmallAndCollidingValues) {
  FingerprintSet set;
  // Values that share their low bits probe past each other.
  for (uint64_t i = 1; i <= 2000; ++i) ASSERT_TRUE(set.Insert(i << 40)) << i;
  for (uint64_t i = 1; i <= 2000; ++i) ASSERT_FALSE(set.Insert(i << 40)) << i;
  // 0 marks an empty slot: it is kept as 1.
  EXPECT_TRUE(set.Insert(0));
  EXPECT_FALSE(set.Insert(0));
  EXPECT_FALSE(set.Insert(1));
  EXPECT_EQ(set.Size(), 2001u);
}

TEST(FingerprintSet, KeysThatDifferInOneWordDiffer) {
  EXPECT_NE(FingerprintSet::Of(1, 0), FingerprintSet::Of(0, 1));
  EXPECT_NE(FingerprintSet::Of(5, 7), FingerprintSet::Of(5, 8));
  EXPECT_NE(FingerprintSet::Of(5, 7), FingerprintSet::Of(6, 7));
  EXPECT_EQ(FingerprintSet::Of(5, 7), FingerprintSet::Of(5, 7));
}

// A flood of new streams is counted in bounded memory: exactly up to the
// limit, then estimated by the sketch, within a few percent and saying so.
TEST(DistinctCount, ExactUpToTheLimitThenEstimatedInFixedMemory) {
  DistinctCount count;
  for (uint64_t i = 0; i + 1 < DistinctCount::kExactLimit; ++i) {
    ASSERT_TRUE(count.Insert(FingerprintSet::mix(i)));
    ASSERT_FALSE(count.Insert(FingerprintSet::mix(i)));
  }
  EXPECT_EQ(count.Size(), DistinctCount::kExactLimit - 1);
  EXPECT_FALSE(count.Estimated());
  EXPECT_LE(count.MemoryBytes(), size_t{3} << 19);  // 1.5 MiB

  uint64_t inserted = DistinctCount::kExactLimit - 1;
  for (uint64_t target : {uint64_t{100'000}, uint64_t{1'000'000}, uint64_t{4'000'000}}) {
    SCOPED_TRACE(target);
    for (; inserted < target; ++inserted) count.Insert(FingerprintSet::mix(inserted));
    // Repeats change nothing.
    for (uint64_t i = 0; i < 100'000; ++i) count.Insert(FingerprintSet::mix(i * 7 % target));
    EXPECT_TRUE(count.Estimated());
    const double got = static_cast<double>(count.Size());
    EXPECT_NEAR(got / static_cast<double>(target), 1.0, 0.03) << got;
    EXPECT_LE(count.MemoryBytes(), size_t{64} << 10);
  }
}

}  // namespace
}  // namespace kvor::analyze
