// The batch run's heap: where the kernel gives huge pages on request, the
// heap a batch run allocates from afterwards is advised to use them.
#include "core/heap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvor::core {
namespace {

// The VmFlags of the mapping that holds address, from /proc/self/smaps.
std::string FlagsOfMappingHolding(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0;
    uintptr_t to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return "";
}

TEST(BatchHeap, WhatIsAllocatedAfterwardsMayUseHugePages) {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string m;
  std::getline(mode, m);
  if (m.find("[madvise]") == std::string::npos)
    GTEST_SKIP() << "huge pages are not given on request here: " << m;
  if (!PrepareHeapForBatchRun()) GTEST_SKIP() << "the heap is not the C library's (a sanitizer build)";
  // States of a stream's size, as a batch run allocates them by the
  // thousand: once what was free below is used, they come from the new heap.
  std::vector<void*> states(8192);
  for (void*& p : states) p = std::malloc(1032);
  const std::string flags = FlagsOfMappingHolding(states.back());
  for (void* p : states) std::free(p);
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
}

}  // namespace
}  // namespace kvor::core
