#include "capture/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvor::capture {

FileReader::FileReader(core::FD fd, std::string name, size_t bufferSize)
    : fd_(std::move(fd)), name_(std::move(name)), bufferSize_(std::max<size_t>(bufferSize, 1)) {
  struct stat st {};
  streaming_ = fd_.Valid() && ::fstat(fd_.Get(), &st) == 0 &&
               (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

core::Result<std::span<const uint8_t>> FileReader::Fill(size_t n, const core::Context& ctx) {
  if (end_ - pos_ >= n || eof_) return std::span<const uint8_t>(buf_.get() + pos_, end_ - pos_);
  return refill(n, ctx);
}

// Fill's slow path: reads until n bytes are buffered or the input ends.
core::Result<std::span<const uint8_t>> FileReader::refill(size_t n, const core::Context& ctx) {
  if (!fd_.Valid()) return core::Fail(core::Error("read " + name_ + ": file is closed"));
  if (cap_ - pos_ < n) {
    // Not enough room after the cursor: move the unread bytes to the front,
    // into a larger buffer when one record needs more than it holds (the
    // caller has validated that length), or into a fresh one while packets
    // still point into this one.
    const size_t keep = end_ - pos_;
    if (n > cap_ || buf_.use_count() > 1) {
      const size_t size = std::max(n, bufferSize_);
      // A plain array, not make_shared_for_overwrite: some standard
      // libraries walk every element of an array control block when it is
      // released, a loop over the whole buffer for nothing.
      std::shared_ptr<uint8_t[]> fresh(new uint8_t[size]);
      if (keep) std::memcpy(fresh.get(), buf_.get() + pos_, keep);
      buf_ = std::move(fresh);
      cap_ = size;
    } else if (keep) {
      std::memmove(buf_.get(), buf_.get() + pos_, keep);
    }
    pos_ = 0;
    end_ = keep;
  }
  while (end_ - pos_ < n) {
    if (streaming_) {
      if (auto st = core::WaitReadable(fd_.Get(), ctx); !st) return core::Fail(st.error());
    }
    // A pipe returns what it holds, however much room is offered.
    const ssize_t r = ::read(fd_.Get(), buf_.get() + end_, cap_ - end_);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Fail(core::SystemError("read", name_, errno));
    }
    if (r == 0) {
      eof_ = true;
      break;
    }
    end_ += static_cast<size_t>(r);
  }
  return std::span<const uint8_t>(buf_.get() + pos_, end_ - pos_);
}

core::Status FileReader::Close() {
  pos_ = end_ = 0;
  eof_ = false;
  if (!fd_.Valid()) return {};
  if (fd_.Reset() != 0) return core::Fail(core::SystemError("close", name_, errno));
  return {};
}

core::Result<FileReader> OpenFileReader(const std::string& path, size_t bufferSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Wrap("failed to open file", core::SystemError("open", path, errno));
  return FileReader(core::FD(fd), path, bufferSize);
}

core::Error NameInput(const std::string& name, const core::Error& err) {
  if (err.message().find(name) != std::string::npos) return err;
  return core::Error::wrap(name, err);
}

}  // namespace kvor::capture
