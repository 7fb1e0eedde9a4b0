// The built binary as a child process a test can signal, and a loopback
// sender of a steady RTP stream to feed it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.hpp"

namespace kvor::testing {

// How a ChildProcess is started, beyond its arguments.
struct ChildOptions {
  std::string Program;           // found on PATH; empty: the built binary
  std::string Name = "";         // prefix of its output files in dir, so children can share dir
  int Stdin = -1;                // its standard input; -1: /dev/null
  int Stdout = -1;               // its standard output; -1: the file <Name>stdout in dir
  std::vector<std::string> Env;  // "NAME=value" set for the child alone
};

// The binary started with its output in files of dir, so a test can signal
// it and read what it wrote. Killed at destruction if still running.
class ChildProcess {
 public:
  ChildProcess(const TempDir& dir, const std::vector<std::string>& args);
  ChildProcess(const TempDir& dir, const std::vector<std::string>& args, const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once the run has taken over SIGINT and SIGTERM (blocked them for its
  // watcher), so a signal from now on ends the run instead of the process.
  bool WaitSignalsTaken(std::chrono::seconds limit);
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

// Sends PCMU-like RTP (SSRC 0x5151, 80-byte payloads, sequence from 0) to
// 127.0.0.1:port every 10 ms on a thread of its own, at most maxPackets.
class PcmuSender {
 public:
  explicit PcmuSender(uint16_t port, int maxPackets = 3000);
  ~PcmuSender();
  PcmuSender(const PcmuSender&) = delete;
  PcmuSender& operator=(const PcmuSender&) = delete;
  bool Running() const { return sent_.load() < maxPackets_ && !stop_.load(); }
  int Sent() const { return sent_.load(); }

 private:
  int maxPackets_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace kvor::testing
