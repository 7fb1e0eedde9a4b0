// The inputs kept for the reorder-buffer fuzz target: every packet comes out once or is counted as refused.
#include <gtest/gtest.h>

#include "support/fuzz_replay.hpp"

#define LLVMFuzzerTestOneInput ReorderFuzzOneInput
#include "../../fuzz/reorder_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(ReorderFuzzCorpus, EveryKeptInputPassesTheTargetsChecks) {
  kvor::testing::ReplayFuzzCorpus("reorder", ReorderFuzzOneInput);
}

}  // namespace
