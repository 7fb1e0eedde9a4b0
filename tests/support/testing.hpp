// Shared test helpers: temporary folders, running the built binary and other
// commands, pipes that collect output, network namespaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/paced.hpp"

namespace kvor::testing {

// A file reader put behind the pacing wrapper, for tests of recorded pacing.
template <typename T>
core::Result<std::unique_ptr<capture::Source>> Paced(core::Result<std::unique_ptr<T>> r, double speed) {
  if (!r) return core::Fail(r.error());
  return std::unique_ptr<capture::Source>(std::make_unique<capture::PacedSource>(std::move(*r), speed));
}

// True when needle occurs in hay (for checking command output).
inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A fresh temporary folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int ExitCode = -1;  // exit status, or 128 + signal
  std::string Stdout;
  std::string Stderr;
};

// Runs the built kvor-rtpdump with args; stdin is /dev/null unless input is given.
// The child is killed after timeoutSec seconds.
RunResult RunBinary(const std::vector<std::string>& args, const std::string& input = "", int timeoutSec = 60);

// Path of the shared interop captures, or empty when the folder is absent.
std::string TestdataDir();

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);

// A pipe whose read end does not block: code under test writes into fd[1],
// Drain returns whatever has been written since the last call.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  std::string Drain();
};

// Runs args (the program found on PATH) to its end, with standard output and
// standard error collected together into *output when given. env, when not
// empty, is one "NAME=value" set for the child only. Returns the exit code,
// or -1 when the command did not exit normally.
int RunCommand(std::vector<std::string> args, const std::string& env = "", std::string* output = nullptr);

// Sets an environment variable of this process (or unsets it, for a null
// value) for the object's lifetime, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string saved_;
  bool had_ = false;
};

// Sets the process's time zone (TZ) for the object's lifetime, then restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

// A UDP socket bound to 127.0.0.1 at a port of the kernel's choice, written
// to *port; the caller closes it.
int OpenLoopbackUDP(uint16_t* port);
// A UDP port on 127.0.0.1 that was free a moment ago (bound, then released).
uint16_t FreeUDPPort();
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeTCPPort();

// Polls pred until it holds or limit has passed; its last answer.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// For tests that need a private network namespace, as
//   if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
// InNetworkNamespace is true inside the re-executed child. RerunInNetworkNamespace
// runs the current test alone under `unshare -n` (-rn when not root) and fails
// unless it passed there; it skips the test where no namespace can be made.
bool InNetworkNamespace();
void RerunInNetworkNamespace();

// Tests of a full disk write to /dev/full; where it is not the real device
// (a plain file in some containers) they skip with this message:
//   if (!testing::HaveDevFull()) GTEST_SKIP() << testing::kNoDevFull;
inline bool HaveDevFull() { return std::filesystem::is_character_file("/dev/full"); }
inline constexpr const char* kNoDevFull =
    "/dev/full is not a character device here: the full-disk case is skipped";

}  // namespace kvor::testing
