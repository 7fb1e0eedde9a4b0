// The heap of a long batch run (the analysis of a capture file).
#pragma once

namespace kvor::core {

// Analysing a capture of many thousands of streams touches tens of megabytes
// of fresh heap, a few hundred bytes of state at a time, and every first touch
// of a page is a page fault: in a virtual machine a fault costs as much as
// analysing a hundred packets, and in a capture of 10,000 short streams the
// faults took a third of the run. Where the kernel backs memory with
// transparent huge pages on request ("madvise"), this grows the heap ahead by
// kBulkHeap in one step and asks for huge pages there, which takes most of
// those faults away. Does nothing where the kernel gives huge pages anyway
// ("always") or never, under the sanitizers (their allocator is not the C
// library's), or when the heap does not grow where it is looked for.
//
// For runs on files only: a huge-page fault may wait while the kernel
// compacts memory, a pause a live capture must not take. Returns whether the
// heap was advised.
bool PrepareHeapForBatchRun();

}  // namespace kvor::core
