// The inputs kept for the standard-input fuzz target: fed in pieces, they give what the whole file gives.
#include <gtest/gtest.h>

#include "support/fuzz_replay.hpp"

#define LLVMFuzzerTestOneInput StdinFuzzOneInput
#include "../../fuzz/stdin_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(StdinFuzzCorpus, EveryKeptInputPassesTheTargetsChecks) {
  kvor::testing::ReplayFuzzCorpus("stdin", StdinFuzzOneInput);
}

}  // namespace
