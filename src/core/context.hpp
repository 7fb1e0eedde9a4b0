// Cancellation context: a cancel switch and an optional deadline.
//
// Deadlines are instants of SteadyNow (core/time.hpp), so a step of the
// system clock neither ends a run early nor stretches it.
//
// One Context is shared by a run: the signal watcher thread calls Cancel(), the
// read loop polls Done() between reads. Blocking reads wake at least every
// 100 ms to look at it.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "core/error.hpp"
#include "core/time.hpp"

namespace kvor::core {

inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  Context() = default;
  explicit Context(TimePoint deadline) : deadline_(deadline) {}
  // A child: done when the parent is done or at its own deadline. The parent
  // must outlive the child.
  explicit Context(const Context* parent) : parent_(parent) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static Context WithTimeout(Duration d) { return Context(SteadyNow() + d); }

  void Cancel() { canceled_.store(true, std::memory_order_release); }
  void SetDeadline(TimePoint d) { deadline_ = d; }
  // The earlier of its own deadline and its parent's, if any.
  std::optional<TimePoint> Deadline() const {
    std::optional<TimePoint> d = deadline_;
    if (parent_) {
      if (auto p = parent_->Deadline(); p && (!d || *p < *d)) d = p;
    }
    return d;
  }

  bool Done() const {
    if (canceled_.load(std::memory_order_acquire)) return true;
    if (parent_ && parent_->Done()) return true;
    return deadline_ && SteadyNow() >= *deadline_;
  }
  // Cancelled, itself or through a parent; reads no clock.
  bool Cancelled() const {
    return canceled_.load(std::memory_order_acquire) || (parent_ != nullptr && parent_->Cancelled());
  }
  // The reason the context is done: cancelled or deadline exceeded. Only
  // meaningful when Done() is true.
  Error Err() const {
    if (canceled_.load(std::memory_order_acquire)) return Error(ErrCanceled);
    if (parent_ && parent_->Done()) return parent_->Err();
    return Error(ErrDeadlineExceeded);
  }

 private:
  std::atomic<bool> canceled_{false};
  const Context* parent_ = nullptr;
  std::optional<TimePoint> deadline_;
};

// True for the two errors a cancelled or expired context produces.
inline bool IsContextError(const Error& e) { return e.is(ErrCanceled) || e.is(ErrDeadlineExceeded); }

}  // namespace kvor::core
