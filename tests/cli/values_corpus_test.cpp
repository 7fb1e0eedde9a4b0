// The inputs kept for the flag-value fuzz target: what parses prints back to the same value.
#include <gtest/gtest.h>

#include "support/fuzz_replay.hpp"

#define LLVMFuzzerTestOneInput ValuesFuzzOneInput
#include "../../fuzz/values_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(ValuesFuzzCorpus, EveryKeptInputPassesTheTargetsChecks) {
  kvor::testing::ReplayFuzzCorpus("values", ValuesFuzzOneInput);
}

}  // namespace
