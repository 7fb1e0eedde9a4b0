// Replays the inputs kept for a fuzz target (tests/corpus/<target>/: seeds,
// and inputs that once broke something, named for what broke) through the
// target's own function, so its checks run in the suite and under the
// sanitizer build. A test includes the target's source with the entry point
// renamed:
//
//   #define LLVMFuzzerTestOneInput ReaderFuzzOneInput
//   #include "../../fuzz/reader_fuzz.cpp"
//   TEST(ReaderFuzzCorpus, EveryKeptInputPasses) { ReplayFuzzCorpus("reader", ReaderFuzzOneInput); }
//
// A target aborts on a failed check, which fails the test run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvor::testing {

using FuzzOneInput = int (*)(const uint8_t* data, size_t size);

// Runs every file of tests/corpus/<target>/ through one; fails the test when
// the folder holds none.
void ReplayFuzzCorpus(const std::string& target, FuzzOneInput one);

}  // namespace kvor::testing
