#include "core/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvor::core {

Result<std::unique_ptr<FileWriter>> FileWriter::Create(const std::string& path, WriteMode mode) {
  FD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return Fail(SystemError("open", path, errno));
  return std::unique_ptr<FileWriter>(new FileWriter(path, std::move(fd), mode));
}

FileWriter::FileWriter(std::string path, FD fd, WriteMode mode)
    : path_(std::move(path)), fd_(std::move(fd)), mode_(mode) {
  struct stat st {};
  regular_ = ::fstat(fd_.Get(), &st) == 0 && S_ISREG(st.st_mode);
  if (mode_ == WriteMode::Gathered) pending_.reserve(kGatherBytes);
}

FileWriter::~FileWriter() { (void)Close(); }

Error FileWriter::writeError(int err) const { return WriteError(path_, err); }

Status FileWriter::writeOut(std::span<const uint8_t> bytes) {
  if (!fd_.Valid()) return Fail(writeError(EBADF));
  const WriteScope writing;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR && !WritesAbandoned()) continue;
    // No progress without an error: give up.
    const int err = n == 0 ? EIO : errno == EINTR ? kErrnoWriteAbandoned : errno;
    if (done > 0) {
      if (regular_) {
        // Cut off the partial record, so the file ends at a whole one.
        if (::ftruncate(fd_.Get(), static_cast<off_t>(onDisk_)) == 0) {
          (void)::lseek(fd_.Get(), static_cast<off_t>(onDisk_), SEEK_SET);
        } else {
          onDisk_ += done;
        }
      } else {
        onDisk_ += done;  // a pipe cannot take bytes back
      }
    }
    return Fail(writeError(err));
  }
  onDisk_ += done;
  return {};
}

Status FileWriter::Write(std::span<const uint8_t> bytes) {
  if (!fd_.Valid()) return Fail(writeError(EBADF));
  if (mode_ == WriteMode::WriteThrough) return writeOut(bytes);
  if (pending_.size() + bytes.size() > kGatherBytes) {
    if (auto st = Flush(); !st) return st;
  }
  // A record as large as the buffer goes out on its own.
  if (bytes.size() >= kGatherBytes) return writeOut(bytes);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return {};
}

Status FileWriter::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  if (!fd_.Valid()) return Fail(writeError(EBADF));
  if (offset > Size() || bytes.size() > Size() - offset) return Fail(writeError(EINVAL));
  // The part already on disk.
  size_t done = 0;
  while (offset + done < onDisk_ && done < bytes.size()) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, onDisk_ - offset - done));
    ssize_t n = ::pwrite(fd_.Get(), bytes.data() + done, want, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return Fail(writeError(n < 0 ? errno : EIO));
  }
  // The part still in the buffer.
  if (done < bytes.size()) {
    const size_t at = static_cast<size_t>(offset + done - onDisk_);
    std::memcpy(pending_.data() + at, bytes.data() + done, bytes.size() - done);
  }
  return {};
}

Status FileWriter::Flush() {
  if (pending_.empty()) return {};
  const uint64_t before = onDisk_;
  Status st = writeOut(pending_);
  // What went out (all of it, or what a pipe took before failing) leaves the
  // buffer; the rest waits for the next Flush.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(onDisk_ - before));
  return st;
}

Status FileWriter::Close() {
  if (!fd_.Valid()) return {};
  Status st = Flush();
  pending_.clear();
  if (fd_.Reset() != 0 && st) st = Fail(SystemError("close", path_, errno));
  return st;
}

}  // namespace kvor::core
