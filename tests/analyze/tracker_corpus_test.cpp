// The inputs kept for the stream-accounting fuzz target: every figure stays a number within its bounds.
#include <gtest/gtest.h>

#include "support/fuzz_replay.hpp"

#define LLVMFuzzerTestOneInput TrackerFuzzOneInput
#include "../../fuzz/tracker_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(TrackerFuzzCorpus, EveryKeptInputPassesTheTargetsChecks) {
  kvor::testing::ReplayFuzzCorpus("tracker", TrackerFuzzOneInput);
}

}  // namespace
