// Fuzz target: the read-ahead of large files, with records joined across its
// blocks. The input, less its last two bytes, is a capture file (PCAP, PCAPNG
// or rtpdump by its first bytes) read twice: through a small plain buffer, and
// read ahead in small blocks whose size and head room come from those two
// bytes, so records cross blocks, fit the head room or overflow it into a
// joined buffer. Both reads must deliver the same packets and errors.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture/file_reader.hpp"
#include "capture/pcap.hpp"
#include "capture/rtpdump.hpp"
#include "capture/source.hpp"
#include "fuzz_input.hpp"
#include "log/logger.hpp"

using namespace kvor;

namespace {

// What one read gave: the packet's bytes, time and addresses, or the error.
struct Outcome {
  std::string bytes;
  int64_t at = 0;
  std::string from, to;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome failed(const core::Error& e) {
  Outcome o;
  o.error = e.message();
  return o;
}

std::vector<Outcome> readAll(capture::FileKind kind, core::Result<capture::FileReader> in,
                             const std::string& path, size_t size) {
  if (!in) std::abort();
  auto src = fuzz::OpenCapture(kind, std::move(*in), path);
  if (!src) return {failed(src.error())};
  std::vector<Outcome> out;
  core::Context ctx;
  // Every read consumes input or ends it.
  for (size_t calls = 0;; ++calls) {
    if (calls > size + 2) std::abort();
    auto p = (*src)->ReadPacket(ctx);
    if (!p) {
      if (p.error().is(core::ErrEOF)) break;
      out.push_back(failed(p.error()));
      continue;
    }
    if (!p->Owner) std::abort();
    out.push_back(Outcome{std::string(p->Data.begin(), p->Data.end()),
                          core::UnixNanos(p->ReceivedAt),
                          p->SourceAddr.String(),
                          p->DestAddr.String(),
                          {}});
  }
  (void)(*src)->Close();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::MemFile file = [] {
    log::SetLevel("error");
    return fuzz::MemFile("readahead-fuzz");
  }();
  if (size < 2) return 0;
  const uint8_t a = data[size - 2], b = data[size - 1];
  std::span<const uint8_t> capture(data, size - 2);
  const capture::FileKind kind = capture::DetectFileKind(capture.first(std::min<size_t>(capture.size(), 16)));
  if (kind == capture::FileKind::Unknown) return 0;
  const std::string path = file.Hold(capture);

  capture::ReadAheadShape shape;
  // Blocks of 64 to 4144 bytes: every hand-over between the threads costs a
  // wake-up, so smaller ones would spend the run on the scheduler.
  shape.Block = 64 + (size_t{a} << 4 | size_t{b} >> 4);
  shape.HeadRoom = size_t{b & 15u} * 64;  // 0 to 960 bytes
  const auto plain = readAll(kind, capture::OpenFileReader(path, 4096), path, capture.size());
  const auto ahead = readAll(kind, capture::OpenFileReader(path, 4096, shape), path, capture.size());
  if (plain != ahead) std::abort();
  return 0;
}
