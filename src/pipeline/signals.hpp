// Signals: SIGINT and SIGTERM end the command's run, whenever they arrive.
//
// BlockSignals, called first thing in main, blocks SIGINT, SIGTERM and the
// watcher's wake signal. Every thread started later inherits the mask and
// nothing unblocks them, so these signals are never delivered the default
// way (which would end the process at once, or drop a signal the process
// was started ignoring): each one stays pending until the command's one
// SignalWatcher takes it with sigwaitinfo on a thread of its own. A signal
// that came before the watcher started is taken as soon as it starts; one
// that comes after the watcher has gone (the process is exiting) stays
// pending and does nothing. No other thread blocks or handles a signal.
//
// The first SIGINT or SIGTERM cancels the watcher's context, the parent of
// every run of the command; later ones are taken and change nothing, so a
// second Ctrl-C while the command writes its final output is ignored.
//
// Stalled outputs. A write blocked on a pipe or FIFO whose reader paused
// would keep the process past the signal for ever. A command that must end on
// a signal whatever its output does (pipe, record) calls AbandonStalledWrites:
// then, kStalledWriteGrace after the signal, the watcher gives up blocked
// writes (core::AbandonBlockedWrites) and interrupts every thread inside a
// write every kInterruptPeriod, so each such write fails with
// core::ErrWriteAbandoned and the command ends with that error. A write that
// keeps moving is interrupted too, but only one that has got nothing out
// fails.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "core/context.hpp"

namespace kvor::pipeline {

// How long a blocked output may hold up the end of a signalled command that
// asked for AbandonStalledWrites.
inline constexpr std::chrono::milliseconds kStalledWriteGrace{2000};
// How often the watcher then interrupts the threads that are still writing.
inline constexpr std::chrono::milliseconds kInterruptPeriod{100};

// Blocks SIGINT, SIGTERM and the wake signal on the calling thread, and
// installs the do-nothing handler of the signal that interrupts blocked
// writes. Call it first thing in main, before any other thread exists.
void BlockSignals();

// True once a SignalWatcher has taken SIGINT or SIGTERM. Signals belong to
// the process, and so does the fact that one arrived: the run loop asks it to
// tell a run ended by a signal from one its caller cancelled.
bool SignalArrived();

// The watcher of one command; at most one at a time. Needs BlockSignals.
class SignalWatcher {
 public:
  SignalWatcher();
  // Stops and joins the watching thread. Signals stay blocked.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Done once SIGINT or SIGTERM has arrived (SignalArrived() is true then):
  // the parent of the command's runs.
  core::Context& Context() { return ctx_; }

  // Writes still blocked kStalledWriteGrace after the signal are given up
  // (see above). Also when the signal came first.
  void AbandonStalledWrites();

 private:
  void watch();
  void wake();

  core::Context ctx_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> abandon_{false};
  std::thread thread_;
};

}  // namespace kvor::pipeline
