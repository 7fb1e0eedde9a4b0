// Helpers shared by the fuzz targets: an in-memory file rewritten for every
// input and opened by its /proc path (so readers run exactly as on a real
// file), and a cursor that takes numbers from the fuzzer's bytes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "capture/file_reader.hpp"
#include "capture/pcap.hpp"
#include "capture/rtpdump.hpp"
#include "capture/source.hpp"

namespace kvor::fuzz {

// A capture file's reader of the given kind (not Unknown) over an open input,
// once it has read the file's header; a small read buffer is the caller's
// choice (a fresh 1 MiB buffer per input costs more under the sanitizers
// than the parsing being fuzzed).
inline core::Result<std::unique_ptr<capture::Source>> OpenCapture(capture::FileKind kind,
                                                                  capture::FileReader in,
                                                                  const std::string& path) {
  if (kind == capture::FileKind::RTPDump) {
    auto r = capture::WithHeaderRead(capture::NewRTPDumpCaptureFrom(std::move(in)), path);
    if (!r) return core::Fail(r.error());
    return std::unique_ptr<capture::Source>(std::move(*r));
  }
  auto r = capture::WithHeaderRead(capture::NewPCAPCaptureFrom(std::move(in)), path);
  if (!r) return core::Fail(r.error());
  return std::unique_ptr<capture::Source>(std::move(*r));
}

// One in-memory file per name, holding data after the call; its path.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(memfd_create(name, 0)) {
    if (fd_ < 0) std::abort();
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  std::string Hold(std::span<const uint8_t> data) const {
    if (ftruncate(fd_, 0) != 0) std::abort();
    for (size_t done = 0; done < data.size();) {
      ssize_t n = pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    return Path();
  }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Takes numbers and byte runs from the front of the input; once it is used
// up, numbers are 0 and runs empty.
class Input {
 public:
  explicit Input(std::span<const uint8_t> data) : data_(data) {}

  template <typename T>
  T Take() {
    T v = 0;
    for (size_t i = 0; i < sizeof(T) && !data_.empty(); ++i) {
      v = static_cast<T>(v << 8 | data_.front());
      data_ = data_.subspan(1);
    }
    return v;
  }
  std::span<const uint8_t> Bytes(size_t n) {
    n = n < data_.size() ? n : data_.size();
    auto b = data_.first(n);
    data_ = data_.subspan(n);
    return b;
  }
  std::span<const uint8_t> Rest() const { return data_; }
  bool Empty() const { return data_.empty(); }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace kvor::fuzz
