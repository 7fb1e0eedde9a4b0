// Shared test helpers: temporary folders, running the built binary.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kvor::testing {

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
  int ExitCode = -1;   // exit status, or 128 + signal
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

}  // namespace kvor::testing
