#include "core/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace kvor::core {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif
#else
constexpr bool kOwnAllocator = true;
#endif

constexpr size_t kBulkHeap = size_t{64} << 20;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Blocks allocated to make the heap grow: below the C library's threshold for
// taking a block of its own from the kernel (128 KiB), so they come from the
// heap; enough of them to pass the heap's initial top.
constexpr size_t kGrowBlock = 64 * 1024;
constexpr int kGrowBlocks = 32;

bool hugePagesOnRequest() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(f, mode);
  return mode.find("[madvise]") != std::string::npos;
}

}  // namespace

bool PrepareHeapForBatchRun() {
  if (!kOwnAllocator || !hugePagesOnRequest()) return false;
  // From now on the heap grows, and is trimmed back, in steps of kBulkHeap.
  if (mallopt(M_TOP_PAD, static_cast<int>(kBulkHeap)) == 0) return false;
  auto* const before = static_cast<char*>(sbrk(0));
  std::array<void*, kGrowBlocks> held{};
  for (int i = 0; i < kGrowBlocks && sbrk(0) == before; ++i)
    held[static_cast<size_t>(i)] = malloc(kGrowBlock);
  auto* const after = static_cast<char*>(sbrk(0));
  for (void* p : held) free(p);
  if (before == reinterpret_cast<char*>(-1) || after <= before) return false;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(before) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(after) & ~(kHugePage - 1);
  if (to <= from) return false;
  return madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) == 0;
}

}  // namespace kvor::core
