#include "pipeline/signals.hpp"

#include <pthread.h>

#include <ctime>

namespace kvor::pipeline {

namespace {

// How often the watcher looks up from waiting for a signal to see whether the
// parent context is done. The end of the run does not wait for it: the
// destructor wakes the watcher with a signal of its own.
constexpr long kWatchPollNanos = 20'000'000;

// The signal that wakes the watcher when the run ends; a real-time one, which
// nothing else in the program uses.
int wakeSignal() { return SIGRTMIN; }

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, wakeSignal());
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher(core::Context& run, const core::Context& parent) : set_(watchedSignals()) {
  blocked_ = pthread_sigmask(SIG_BLOCK, &set_, &previous_) == 0;
  thread_ = std::thread([this, &run, &parent] { watch(run, parent); });
}

SignalWatcher::~SignalWatcher() {
  stop_.store(true, std::memory_order_release);
  if (blocked_) pthread_kill(thread_.native_handle(), wakeSignal());
  thread_.join();
  if (!blocked_) return;
  const timespec zero{0, 0};
  while (sigtimedwait(&set_, nullptr, &zero) > 0) {}
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalWatcher::watch(core::Context& run, const core::Context& parent) {
  const timespec poll{0, kWatchPollNanos};
  while (!stop_.load(std::memory_order_acquire)) {
    if (parent.Done()) {
      run.Cancel();
      return;
    }
    if (!blocked_) {
      nanosleep(&poll, nullptr);
      continue;
    }
    const int sig = sigtimedwait(&set_, nullptr, &poll);
    if (sig == SIGINT || sig == SIGTERM) {
      signalled_.store(true, std::memory_order_release);
      run.Cancel();
      return;
    }
  }
}

}  // namespace kvor::pipeline
