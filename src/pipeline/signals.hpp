// SignalWatcher: turns SIGINT and SIGTERM into the cancellation of a run.
//
// While a watcher lives, the two signals are blocked on the constructing
// thread and taken by a watcher thread with sigtimedwait, so they never
// interrupt a system call of the run; the first one cancels the run's
// context, a second has no further effect. The watcher also cancels the run
// when a parent context is done. The destructor joins the thread, discards
// signals that arrived meanwhile (a second Ctrl-C must not kill the process on
// its way out) and restores the previous signal mask. Construct it on a thread
// whose siblings (if any) block SIGINT and SIGTERM, or the kernel may hand the
// signal to one of them.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "core/context.hpp"

namespace kvor::pipeline {

class SignalWatcher {
 public:
  SignalWatcher(core::Context& run, const core::Context& parent);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // True once a signal has cancelled the run.
  bool Signalled() const { return signalled_.load(std::memory_order_acquire); }

 private:
  void watch(core::Context& run, const core::Context& parent);

  sigset_t set_{};
  sigset_t previous_{};
  bool blocked_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> signalled_{false};
  std::thread thread_;
};

}  // namespace kvor::pipeline
