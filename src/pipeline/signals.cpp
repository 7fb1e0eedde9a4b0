#include "pipeline/signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace kvor::pipeline {

namespace {

std::atomic<bool> g_signalArrived{false};

// The signal that wakes the watcher when the command ends; a real-time one,
// which nothing else in the program uses.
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

void BlockSignals() {
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool SignalArrived() { return g_signalArrived.load(std::memory_order_acquire); }

SignalWatcher::SignalWatcher() {
  g_signalArrived.store(false, std::memory_order_release);
  thread_ = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  stop_.store(true, std::memory_order_release);
  pthread_kill(thread_.native_handle(), wakeSignal());
  thread_.join();
}

void SignalWatcher::watch() {
  const sigset_t set = watchedSignals();
  bool signalled = false;
  for (;;) {
    const int sig = sigwaitinfo(&set, nullptr);
    if (stop_.load(std::memory_order_acquire)) return;
    if ((sig == SIGINT || sig == SIGTERM) && !signalled) {
      signalled = true;
      g_signalArrived.store(true, std::memory_order_release);
      ctx_.Cancel();
    }
    // Anything else: a later signal, EINTR.
  }
}

}  // namespace kvor::pipeline
