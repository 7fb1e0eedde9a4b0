// Fuzz target: the standard-input reader, fed through a pipe in pieces. The
// input's last four bytes set the sizes of the pieces (cycled, at most
// kMaxPieces of them, the rest in the last); the bytes before are the stream
// (so a capture file less four bytes is a seed).
// After each piece the reader reads until it has to wait, and its read is
// cut short by a deadline: the kind of stream is told from however many
// bytes have come, and a record cut by a piece is taken again when the rest
// arrives. What it delivers must be exactly what the file reader delivers
// from the whole stream at once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture/file_reader.hpp"
#include "capture/source.hpp"
#include "capture/stdin.hpp"
#include "core/fd.hpp"
#include "fuzz_input.hpp"
#include "log/logger.hpp"

using namespace kvor;

namespace {

constexpr size_t kMaxPieces = 12;
// How long a read may wait for more: long enough to take what the pipe
// holds, short enough that a waiting read costs little.
constexpr auto kWait = std::chrono::microseconds(300);

struct Delivered {
  std::string bytes;
  int64_t at = 0;
  std::string from, to;
  bool operator==(const Delivered&) const = default;
};

Delivered of(const core::Packet& p) {
  return {std::string(p.Data.begin(), p.Data.end()), core::UnixNanos(p.ReceivedAt), p.SourceAddr.String(),
          p.DestAddr.String()};
}

// Reads until the input ends, the reader has to wait (with a deadline) or
// the stream is refused (the same error again and again).
bool readOn(capture::Source& src, core::Context& ctx, std::vector<Delivered>& out, size_t limit) {
  for (size_t calls = 0; calls < limit; ++calls) {
    auto p = src.ReadPacket(ctx);
    if (p) {
      if (!p->Owner) std::abort();
      out.push_back(of(*p));
      continue;
    }
    if (p.error().is(core::ErrEOF)) return true;
    if (core::IsContextError(p.error())) return false;
  }
  return true;  // a refused stream fails every call
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::MemFile file = [] {
    log::SetLevel("error");
    return fuzz::MemFile("stdin-fuzz");
  }();
  if (size < 4) return 0;
  const uint8_t* sizes = data + size - 4;
  const std::span<const uint8_t> stream(data, size - 4);

  // The whole stream as a file: what must come out. Fewer than 4 bytes, or
  // an unknown kind, and nothing does.
  std::vector<Delivered> want;
  const capture::FileKind kind = capture::DetectFileKind(stream.first(std::min<size_t>(stream.size(), 16)));
  if (kind != capture::FileKind::Unknown) {
    const std::string path = file.Hold(stream);
    auto in = capture::OpenFileReader(path, 4096);
    if (!in) std::abort();
    auto src = fuzz::OpenCapture(kind, std::move(*in), path);
    if (src) {
      core::Context ctx;
      (void)readOn(**src, ctx, want, stream.size() + 2);
    }
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // Room for every input the fuzzer makes, so a write never waits.
  if (fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < 0) std::abort();
  core::FD writeEnd(fds[1]);
  capture::StdinSource src{capture::FileReader(core::FD{fds[0]}, "stdin", 4096)};
  std::vector<Delivered> got;
  size_t done = 0;
  for (size_t piece = 0; done < stream.size(); ++piece) {
    size_t n = piece + 1 == kMaxPieces ? stream.size() - done : 1 + size_t{sizes[piece % 4]};
    n = std::min(n, stream.size() - done);
    if (!core::WriteAll(writeEnd.Get(), stream.data() + done, n)) std::abort();
    done += n;
    core::Context ctx(core::Now() + kWait);
    if (readOn(src, ctx, got, stream.size() + 2)) break;
  }
  writeEnd.Reset();
  core::Context whole;
  (void)readOn(src, whole, got, stream.size() + 2);
  (void)src.Close();
  if (got != want) std::abort();
  return 0;
}
