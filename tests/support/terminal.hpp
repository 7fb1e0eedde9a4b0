// The built binary run with its standard output and standard error each on a
// pseudo-terminal of its own (a real TTY, as a user's shell gives it) or on a
// pipe, so tests can see what it writes to a terminal and what to a file.
#pragma once

#include <string>
#include <vector>

namespace kvor::testing {

struct TerminalRun {
  int ExitCode = -1;  // exit status, or 128 + signal, or -1 after the time limit
  std::string Stdout;
  std::string Stderr;
};

struct TerminalOptions {
  bool StdoutTTY = false;
  bool StderrTTY = false;
  // Environment changes for the child: "NAME=value" sets, "NAME" alone unsets.
  std::vector<std::string> Env;
  int TimeoutSec = 30;
};

// Runs the binary with args; standard input is /dev/null. A terminal is
// 80 x 24 and passes bytes through unchanged (no line-feed translation).
TerminalRun RunOnTerminals(const std::vector<std::string>& args, const TerminalOptions& options);

}  // namespace kvor::testing
