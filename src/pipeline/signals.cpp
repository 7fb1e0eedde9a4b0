#include "pipeline/signals.hpp"

#include <pthread.h>

#include <ctime>

namespace kvor::pipeline {

namespace {

// How often the watcher looks up from waiting for a signal to see whether the
// run has ended or the parent context is done. Joining the watcher waits for
// this at most, so it is kept short: a run over a small file ends at once.
constexpr long kWatchPollNanos = 20'000'000;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher(core::Context& run, const core::Context& parent) : set_(stopSignals()) {
  blocked_ = pthread_sigmask(SIG_BLOCK, &set_, &previous_) == 0;
  thread_ = std::thread([this, &run, &parent] { watch(run, parent); });
}

SignalWatcher::~SignalWatcher() {
  stop_.store(true, std::memory_order_release);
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
    if (sigtimedwait(&set_, nullptr, &poll) > 0) {
      signalled_.store(true, std::memory_order_release);
      run.Cancel();
      return;
    }
  }
}

}  // namespace kvor::pipeline
