// Fuzz target: any bytes as a capture file, read to the end through
// PCAPCapture, each delivered datagram parsed as RTP. Every ReadPacket call
// must consume input or end it, so the loop is bounded by the input size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/pcap.hpp"
#include "log/logger.hpp"
#include "rtp/header.hpp"

using namespace kvor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One in-memory file, rewritten for every input and opened by path.
  static const int fd = [] {
    log::SetLevel("error");
    return memfd_create("pcap-fuzz", 0);
  }();
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  // A small read buffer: a fresh 1 MiB buffer per input would cost more
  // than the parsing being fuzzed, and refills at odd offsets get exercised.
  auto c = capture::NewPCAPCapture("/proc/self/fd/" + std::to_string(fd), 4096);
  if (!c) return 0;
  core::Context ctx;
  size_t calls = 0;
  for (;; ++calls) {
    if (calls > size) abort();  // a read that consumed nothing
    auto p = (*c)->ReadPacket(ctx);
    if (!p) {
      if (p.error().is(core::ErrEOF)) break;
      continue;
    }
    if (!p->Owner) abort();  // the packet keeps its bytes alive
    auto parsed = rtp::ParseRTPPacket(*p);
    if (parsed) {
      volatile uint8_t sink = 0;
      for (uint8_t b : parsed->Payload) sink = static_cast<uint8_t>(sink + b);
    }
  }
  if (!(*c)->Close()) abort();
  return 0;
}
