/*
 * Keeps a process-wide list of threads that have written, so that a stop signal can interrupt only
 * those blocked in write(2). A one-way abandon flag turns a later EINTR into a failure instead of
 * a retry. WaitReadable calls ppoll in bounded slices, so a cancelled or expired Context is
 * noticed. File identities come from stat.
 */
#include "core/fd.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

namespace kvor::core {

namespace {

// Set once by AbandonBlockedWrites and never cleared.
std::atomic<bool> g_abandoned{false};

// The threads that have written at least once and still run, each with its
// writing mark. A thread joins the list at its first write and leaves it when
// it ends, so InterruptWriters never signals a thread that has gone.
struct WriterThread {
  pthread_t id;
  std::atomic<bool> writing{false};
};
std::mutex g_writersMu;
std::vector<WriterThread*> g_writers;

struct WriterRegistration {
  WriterThread self{pthread_self()};
  WriterRegistration() {
    std::lock_guard lock(g_writersMu);
    g_writers.push_back(&self);
  }
  ~WriterRegistration() {
    std::lock_guard lock(g_writersMu);
    std::erase(g_writers, &self);
  }
};

std::atomic<bool>& writingMark() {
  // This is built on a thread's first write and destroyed at its exit, which removes it from
  // g_writers under the mutex. Pointers read by InterruptWriters therefore stay valid while the
  // lock is held.
  thread_local WriterRegistration r;
  return r.self.writing;
}

FileID identityFrom(const struct stat& st) { return FileID{st.st_dev, st.st_ino, S_ISCHR(st.st_mode)}; }

}  // namespace

std::optional<FileID> IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identityFrom(st);
}

std::optional<FileID> IdentityOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityFrom(st);
}

WriteScope::WriteScope() : writing_(writingMark()) { writing_.store(true, std::memory_order_release); }
WriteScope::~WriteScope() { writing_.store(false, std::memory_order_release); }

bool WritesAbandoned() { return g_abandoned.load(std::memory_order_acquire); }

void AbandonBlockedWrites() { g_abandoned.store(true, std::memory_order_release); }

void InterruptWriters(int sig) {
  std::lock_guard lock(g_writersMu);
  for (WriterThread* w : g_writers) {
    // A registered thread outside any WriteScope is skipped.
    if (w->writing.load(std::memory_order_acquire)) pthread_kill(w->id, sig);
  }
}

Error WriteError(std::string_view subject, int err) {
  // Abandoned writes keep the kind ErrWriteAbandoned, so callers can test them with is().
  if (err == kErrnoWriteAbandoned) {
    std::string m = "write";
    if (!subject.empty()) m += " " + std::string(subject);
    return Error(ErrWriteAbandoned, m + ": " + ErrWriteAbandoned.message);
  }
  return SystemError("write", subject, err);
}

Status WaitReadable(int fd, const Context& ctx) { return WaitReadable(std::span<const int>(&fd, 1), ctx); }

Status WaitReadable(std::span<const int> fds, const Context& ctx) {
  constexpr size_t kMaxFDs = 4;
  pollfd pfd[kMaxFDs];
  const size_t n = std::min(fds.size(), kMaxFDs);
  for (size_t i = 0; i < n; ++i) pfd[i] = pollfd{fds[i], POLLIN, 0};
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    // To the nanosecond (ppoll, not poll's milliseconds): a deadline a few
    // microseconds away is kept, not rounded up to a millisecond.
    Duration wait = std::chrono::milliseconds(kWaitSliceMs);
    // With a deadline 30 µs away the slice is 30 µs. With a deadline already passed it is zero, so
    // ppoll returns 0 and the next pass fails with ctx.Err().
    if (auto dl = ctx.Deadline()) wait = std::clamp<Duration>(*dl - SteadyNow(), Duration::zero(), wait);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
    const int ready = ::ppoll(pfd, n, &ts, nullptr);
    if (ready < 0) {
      // An interrupted wait, for example by the stop signal, loops back to the Done check.
      if (errno == EINTR) continue;
      return Fail(SystemError("poll", errno));
    }
    // This also returns on hang-up or error, which ppoll reports without being asked.
    if (ready > 0) return {};
  }
}

bool WriteAll(int fd, const void* data, size_t len) {
  const WriteScope writing;
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno != EINTR) return false;
      // Once writes are abandoned, errno is set to kErrnoWriteAbandoned so WriteError can tell
      // this case apart.
      if (!WritesAbandoned()) continue;
      errno = kErrnoWriteAbandoned;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kvor::core
