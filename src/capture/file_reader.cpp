#include "capture/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kvor::capture {

// Reads a regular file ahead of its parser, on a thread of its own, one block
// at a time. Each block is read in after a head room where the parser moves
// the unread end of the block before, so a record that spans two blocks is
// whole again for the price of copying that end. Blocks wait for the parser
// at most kDepth deep, so memory stays a few blocks whatever the file's size.
// Either side that finds nothing to do watches for the other for a moment
// before it sleeps: both sides take about as long per block, and waking a
// sleeping thread (on a virtual machine, an idle processor) can take longer
// than reading the block.
class ReadAhead {
 public:
  // Head room: the longest classic record and its header, rounded up. A
  // longer unread end (a large PCAPNG block) is joined in a buffer of its own.
  static constexpr size_t kHeadRoom = 264 * 1024;
  static constexpr size_t kDepth = 3;
  static constexpr size_t kMaxFree = 2;

  struct Block {
    std::shared_ptr<uint8_t[]> buf;
    size_t len = 0;  // bytes read after the head room; 0 at the end of the file
    int err = 0;     // errno of a failed read
  };

  ReadAhead(int fd, off_t offset, size_t block) : fd_(fd), offset_(offset), block_(block) {
    thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  size_t Capacity() const { return kHeadRoom + block_; }

 private:
  // Watches cond for up to kSpinTime before the caller sleeps on the lock.
  // It yields the processor between looks: where both threads share one
  // processor (the other is busy with another program), the one it waits
  // for runs meanwhile.
  template <typename Cond>
  static void spinUntil(Cond cond) {
    constexpr auto kSpinTime = std::chrono::microseconds(200);
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::yield();
    }
  }

 public:
  // The next block, once it is read. After the end of the file or a read
  // error, that last block (empty, or with the error) comes again and again.
  Block Next() {
    spinUntil([&] { return ready_count_.load(std::memory_order_acquire) > 0; });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty(); });
    Block b = std::move(ready_.front());
    if (b.len == 0) {
      ready_.front().buf = nullptr;  // the final block stays for later calls
      return b;
    }
    ready_.pop_front();
    ready_count_.fetch_sub(1, std::memory_order_release);
    lock.unlock();
    cv_.notify_all();
    return b;
  }

  // A block buffer that nothing points into any more, for reuse.
  void Recycle(std::shared_ptr<uint8_t[]> buf) {
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(buf));
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<uint8_t[]> buf;
      spinUntil([&] { return ready_count_.load(std::memory_order_acquire) < kDepth; });
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || ready_.size() < kDepth; });
        if (stop_) return;
        if (!free_.empty()) {
          buf = std::move(free_.back());
          free_.pop_back();
        }
      }
      if (!buf) buf.reset(new uint8_t[Capacity()]);
      Block b{std::move(buf)};
      while (b.len < block_) {
        const ssize_t r = ::pread(fd_, b.buf.get() + kHeadRoom + b.len, block_ - b.len, offset_);
        if (r < 0) {
          if (errno == EINTR) continue;
          b.err = errno;
          break;
        }
        if (r == 0) break;
        b.len += static_cast<size_t>(r);
        offset_ += r;
      }
      if (b.err != 0) b.len = 0;
      const bool last = b.len == 0;
      {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(b));
        ready_count_.fetch_add(1, std::memory_order_release);
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  const int fd_;
  off_t offset_;
  const size_t block_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> ready_;
  std::atomic<size_t> ready_count_{0};  // ready_.size(), for watching without the lock
  std::vector<std::shared_ptr<uint8_t[]>> free_;
  bool stop_ = false;
  std::thread thread_;
};

FileReader::FileReader() = default;
FileReader::~FileReader() = default;
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;

FileReader::FileReader(core::FD fd, std::string name, size_t bufferSize)
    : fd_(std::move(fd)), name_(std::move(name)), bufferSize_(std::max<size_t>(bufferSize, 1)) {
  struct stat st {};
  if (!fd_.Valid() || ::fstat(fd_.Get(), &st) != 0) return;
  streaming_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
  // Reading ahead pays for its thread on large files only. Its blocks are
  // larger than the buffer of a plain read: each hand-over between the two
  // threads costs a little, and fewer, larger blocks measured faster (4 MiB
  // against 1 MiB).
  constexpr size_t kMinAheadBlock = 64 * 1024;
  constexpr size_t kAheadBlocksPerBuffer = 4;
  if (S_ISREG(st.st_mode) && bufferSize_ >= kMinAheadBlock &&
      static_cast<uint64_t>(st.st_size) >= 4 * uint64_t{bufferSize_}) {
    const off_t at = ::lseek(fd_.Get(), 0, SEEK_CUR);
    if (at >= 0) ahead_ = std::make_unique<ReadAhead>(fd_.Get(), at, kAheadBlocksPerBuffer * bufferSize_);
  }
}

// refill from the read-ahead thread: takes blocks until n bytes are buffered
// or the file ends.
core::Status FileReader::takeAhead(size_t n) {
  while (end_ - pos_ < n && !eof_) {
    ReadAhead::Block b = ahead_->Next();
    if (b.err != 0) return core::Fail(core::SystemError("read", name_, b.err));
    if (b.len == 0) {
      eof_ = true;
      break;
    }
    const size_t keep = end_ - pos_;
    std::shared_ptr<uint8_t[]> old = std::move(buf_);
    const bool oldIsBlock = cap_ == ahead_->Capacity();
    if (keep <= ReadAhead::kHeadRoom) {
      const size_t start = ReadAhead::kHeadRoom - keep;
      if (keep) std::memcpy(b.buf.get() + start, old.get() + pos_, keep);
      buf_ = std::move(b.buf);
      cap_ = ahead_->Capacity();
      pos_ = start;
      end_ = ReadAhead::kHeadRoom + b.len;
    } else {
      // An unread end longer than the head room: joined with the block in a
      // buffer of its own.
      const size_t size = keep + b.len;
      std::shared_ptr<uint8_t[]> joined(new uint8_t[size]);
      std::memcpy(joined.get(), old.get() + pos_, keep);
      std::memcpy(joined.get() + keep, b.buf.get() + ReadAhead::kHeadRoom, b.len);
      ahead_->Recycle(std::move(b.buf));
      buf_ = std::move(joined);
      cap_ = size;
      pos_ = 0;
      end_ = size;
    }
    // A block that no packet points into any more is read into again.
    if (old && oldIsBlock && old.use_count() == 1) ahead_->Recycle(std::move(old));
  }
  return {};
}

// Fill's slow path: reads until n bytes are buffered or the input ends.
core::Result<std::span<const uint8_t>> FileReader::refill(size_t n, const core::Context& ctx) {
  if (!fd_.Valid()) return core::Fail(core::Error("read " + name_ + ": file is closed"));
  if (ahead_) {
    if (auto st = takeAhead(n); !st) return core::Fail(st.error());
    return std::span<const uint8_t>(buf_.get() + pos_, end_ - pos_);
  }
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
  ahead_.reset();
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
