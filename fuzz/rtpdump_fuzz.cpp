// Fuzz target: any bytes as an rtpdump file, read to its end.
//
// The input goes into an in-memory file opened by its /proc path, so the
// reader runs exactly as on a real file (open, buffered reads, close).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/rtpdump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("rtpdump-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  // The small read buffer of the pcap target: a fresh 1 MiB buffer per
  // input cost more than the parsing being fuzzed.
  auto src = kvor::capture::NewRTPDumpCapture(path, 4096);
  if (!src) return 0;
  kvor::core::Context ctx;
  if (!(*src)->Start(ctx)) std::abort();
  // Every record takes at least its 8-byte header, and a damaged one ends the
  // input: more calls than that would mean the reader is not advancing.
  const size_t limit = size / 8 + 2;
  size_t calls = 0;
  for (;; ++calls) {
    if (calls > limit) std::abort();
    auto p = (*src)->ReadPacket(ctx);
    if (!p) {
      if (p.error().is(kvor::core::ErrEOF)) break;
      continue;
    }
    // Touch every byte so a bad span shows under the sanitizers.
    volatile uint8_t sink = 0;
    for (uint8_t b : p->Data) sink = static_cast<uint8_t>(sink ^ b);
    (void)sink;
  }
  (void)(*src)->Close();
  return 0;
}
