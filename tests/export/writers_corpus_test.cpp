// The inputs kept for the writers fuzz target: what is written reads back the same.
#include <gtest/gtest.h>

#include "support/fuzz_replay.hpp"

#define LLVMFuzzerTestOneInput WritersFuzzOneInput
#include "../../fuzz/writers_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(WritersFuzzCorpus, EveryKeptInputPassesTheTargetsChecks) {
  kvor::testing::ReplayFuzzCorpus("writers", WritersFuzzOneInput);
}

}  // namespace
