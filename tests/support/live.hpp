// Helpers for tests of commands on live traffic: a UDP sender on a thread of
// its own, and the built binary run in the background so that a test can
// signal it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::testing {

// Sends packet(0), packet(1), ... to host:port ("127.0.0.1", "::1", a group
// inside a test's network namespace), one every period, until it is stopped or
// has sent maxPackets. Destruction stops it.
class UdpSender {
 public:
  UdpSender(const std::string& host, uint16_t port, std::function<Bytes(int)> packet,
            std::chrono::milliseconds period = std::chrono::milliseconds(20), int maxPackets = 500);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  void Stop();
  // True while packets are still going out (not stopped, not all sent).
  bool Running() const { return !done_.load(); }
  int Sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Streams that start and stop in turn, as calls come and go: every period it
// starts perRound new streams (SSRCs firstSSRC, firstSSRC + 1, ...) until
// total have started, and sends one PCMU packet of each stream alive; a
// stream ends after `packets` packets. So about perRound * packets streams
// are alive at once, perRound / period start a second, and it all takes
// total / perRound periods. A round that falls behind is not made up, so the
// rates are never exceeded. Destruction stops it.
class ChurnSender {
 public:
  struct Plan {
    int Total = 0;
    int PerRound = 1;
    int Packets = 10;
    std::chrono::milliseconds Period{20};
    uint32_t FirstSSRC = 0x10000000;
  };
  ChurnSender(const std::string& host, uint16_t port, Plan plan);
  ~ChurnSender();
  ChurnSender(const ChurnSender&) = delete;
  ChurnSender& operator=(const ChurnSender&) = delete;

  bool Running() const { return !done_.load(); }
  int Started() const { return started_.load(); }  // streams started so far
  long Sent() const { return sent_.load(); }       // packets sent so far

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> started_{0};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

// A PCMU stream of ssrc: 20 ms packets of 160 bytes, sequence i, timestamp i * 160.
std::function<Bytes(int)> PcmuStream(uint32_t ssrc);

// How a Child is started, beyond its arguments.
struct ChildOptions {
  std::string Program;           // found on PATH; empty: the built binary
  std::string Name = "";         // prefix of its output files in dir, so children can share dir
  int Stdin = -1;                // its standard input; -1: /dev/null
  int Stdout = -1;               // its standard output; -1: the file <Name>stdout in dir
  std::vector<std::string> Env;  // "NAME=value" set for the child alone
};

// The built binary with args, running in the background with its standard
// output and error in files of dir. Destruction kills it if it still runs.
class Child {
 public:
  Child(const TempDir& dir, const std::vector<std::string>& args);
  Child(const TempDir& dir, const std::vector<std::string>& args, const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the program has blocked SIGINT and SIGTERM (the first thing its
  // main does), so a signal from now on ends the run instead of the process;
  // looked at every fraction of a millisecond.
  bool WaitSignalsTaken(std::chrono::seconds limit);
  // True once one of its threads waits inside write(2) on a full pipe or
  // FIFO (from /proc: the system call and where the task sleeps).
  bool WaitBlockedWriting(std::chrono::seconds limit);
  void Signal(int sig);
  // The exit code (128 + signal when killed), or -1 after the limit (at
  // once for a limit of 0 while it runs).
  int Wait(std::chrono::seconds limit);

  std::string Stdout() const;
  std::string Stderr() const;
  pid_t Pid() const { return pid_; }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace kvor::testing
