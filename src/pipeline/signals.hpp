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
#pragma once

#include <atomic>
#include <thread>

#include "core/context.hpp"

namespace kvor::pipeline {

// Blocks SIGINT, SIGTERM and the wake signal on the calling thread. Call it
// first thing in main, before any other thread exists.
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

 private:
  void watch();

  core::Context ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kvor::pipeline
