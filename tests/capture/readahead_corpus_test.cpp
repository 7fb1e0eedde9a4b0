// The inputs kept for the read-ahead fuzz target: read ahead in small blocks, they give what a plain read
// gives.
#include <gtest/gtest.h>

#include "support/fuzz_replay.hpp"

#define LLVMFuzzerTestOneInput ReadaheadFuzzOneInput
#include "../../fuzz/readahead_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(ReadaheadFuzzCorpus, EveryKeptInputPassesTheTargetsChecks) {
  kvor::testing::ReplayFuzzCorpus("readahead", ReadaheadFuzzOneInput);
}

}  // namespace
