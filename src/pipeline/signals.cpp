#include "pipeline/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <optional>

#include "core/fd.hpp"

namespace kvor::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_signalArrived{false};

// The signal that wakes the watcher (to stop, or to look at a new setting);
// a real-time one, which nothing else in the program uses.
int wakeSignal() { return SIGRTMIN; }
// The signal that interrupts a blocked write. It is not blocked anywhere; its
// handler does nothing, and is installed without SA_RESTART so that the
// write returns.
int interruptSignal() { return SIGRTMIN + 1; }

void onInterrupt(int) {}

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, wakeSignal());
  return set;
}

timespec toTimespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

void BlockSignals() {
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the interrupted write returns
  sigaction(interruptSignal(), &sa, nullptr);
}

bool SignalArrived() { return g_signalArrived.load(std::memory_order_acquire); }

SignalWatcher::SignalWatcher() {
  g_signalArrived.store(false, std::memory_order_release);
  thread_ = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  stop_.store(true, std::memory_order_release);
  wake();
  thread_.join();
}

void SignalWatcher::wake() { pthread_kill(thread_.native_handle(), wakeSignal()); }

void SignalWatcher::AbandonStalledWrites() {
  abandon_.store(true, std::memory_order_release);
  wake();  // it may be waiting with no time limit, after the signal
}

void SignalWatcher::watch() {
  const sigset_t set = watchedSignals();
  std::optional<Clock::time_point> signalledAt;
  for (;;) {
    // Without a signal, or with nothing to give up, wait for the next signal;
    // after one, wait until the grace period ends, then interrupt the writers
    // every period.
    int sig = 0;
    if (!signalledAt || !abandon_.load(std::memory_order_acquire)) {
      sig = sigwaitinfo(&set, nullptr);
    } else {
      const Clock::time_point giveUp = *signalledAt + kStalledWriteGrace;
      const Clock::time_point now = Clock::now();
      if (now >= giveUp) {
        core::AbandonBlockedWrites();
        core::InterruptWriters(interruptSignal());
      }
      const timespec wait = toTimespec(now >= giveUp ? Clock::duration(kInterruptPeriod) : giveUp - now);
      sig = sigtimedwait(&set, nullptr, &wait);
    }
    if (stop_.load(std::memory_order_acquire)) return;
    if ((sig == SIGINT || sig == SIGTERM) && !signalledAt) {
      signalledAt = Clock::now();
      g_signalArrived.store(true, std::memory_order_release);
      ctx_.Cancel();
    }
    // Anything else: a later signal, a wake-up, the end of a wait, EINTR.
  }
}

}  // namespace kvor::pipeline
