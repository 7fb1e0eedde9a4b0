/*
 * General test helpers: a temporary directory that removes itself, running the built binary with
 * input and a timeout, whole-file reads and writes, a nonblocking pipe, running other commands,
 * scoped environment and time-zone changes, loopback sockets and free ports, and rerunning the
 * current test in a new network namespace. The namespace rerun goes through RunCommand and sets an
 * environment flag that the rerun process sees through InNetworkNamespace.
 */
#include "support/testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>

namespace kvor::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvor-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place with a unique name and creates the directory with mode
  // 0700.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure there instead of throwing, so the destructor never
  // throws.
  std::filesystem::remove_all(path_, ec);
}

RunResult RunBinary(const std::vector<std::string>& args, const std::string& input, int timeoutSec) {
  int out[2], err[2], in[2];
  // All three pipes exist before fork; a failure throws before any child is started.
  if (pipe(out) || pipe(err) || pipe(in)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv;
    std::string bin = KVOR_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    // SIGPIPE is ignored, for the whole process from here on, so a child that exits without
    // reading makes write fail instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in[1], input.data(), input.size());
  }
  // Closing the write end gives the child end of file on its standard input.
  close(in[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // Poll waits only for the time left; once none is left the child is killed and the loop ends,
    // leaving any unread output behind.
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    if (ms <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, ms) < 0 && errno != EINTR) break;
    for (auto& f : fds) {
      // POLLHUP counts too, so a closed pipe gets a read of 0 and is marked done.
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open;
        continue;
      }
      (f.fd == out[0] ? r.Stdout : r.Stderr).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    r.ExitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.ExitCode = 128 + WTERMSIG(status);
  // A killed child's ExitCode is 137 (128 + SIGKILL), and this note follows its stderr.
  if (killed) r.Stderr += "\n[test harness: killed after timeout]";
  return r;
}

std::string TestdataDir() {
  std::filesystem::path p = KVOR_TESTDATA;
  std::error_code ec;
  // Returns the canonical absolute path, or an empty string when KVOR_TESTDATA is not a directory.
  if (std::filesystem::is_directory(p, ec)) return std::filesystem::canonical(p).string();
  return {};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

Pipe::Pipe() {
  EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0);
  // Only the read end is nonblocking, so Drain returns what is buffered instead of waiting for the
  // writer.
  fcntl(fd[0], F_SETFL, O_NONBLOCK);
}

Pipe::~Pipe() {
  close(fd[0]);
  close(fd[1]);
}

// Reads until read returns 0 or -1; with nothing buffered, EAGAIN ends the loop at once.
std::string Pipe::Drain() {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs args[0] through a PATH search with stdout and stderr merged into one pipe, which is read
// until every writer closes. Returns the exit code, or -1 when the pipe fails or the child dies by
// a signal. An env containing '=' sets that one variable in the child only.
int RunCommand(std::vector<std::string> args, const std::string& env, std::string* output) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (const size_t eq = env.find('='); eq != std::string::npos)
      setenv(env.substr(0, eq).c_str(), env.c_str() + eq + 1, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Saves the old value, with had_ telling an unset variable apart from an empty one, then sets it,
// or unsets it for a null value; the destructor restores it.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    saved_ = old;
    had_ = true;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  tz_.emplace("TZ", tz);
  // tzset rereads TZ, so later local-time conversions use the new zone.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  tz_.reset();  // TZ as it was, before the C library reads it again
  tzset();
}

namespace {
// A socket of type bound to a free port on 127.0.0.1; the port in *port.
int openLoopback(int type, uint16_t* port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so bind lets the kernel pick a free port, and getsockname reads that port
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

uint16_t freePort(int type) {
  uint16_t port = 0;
  // The socket is closed at once, so the port is only known to have been free at that moment.
  close(openLoopback(type, &port));
  return port;
}
}  // namespace

int OpenLoopbackUDP(uint16_t* port) { return openLoopback(SOCK_DGRAM, port); }
uint16_t FreeUDPPort() { return freePort(SOCK_DGRAM); }
uint16_t FreeTCPPort() { return freePort(SOCK_STREAM); }

namespace {
// Set in the re-executed test binary inside its namespace.
constexpr char kNetnsChildEnv[] = "KVOR_NETNS_CHILD";
}  // namespace

// True only in the rerun process, whose environment RunCommand gave KVOR_NETNS_CHILD.
bool InNetworkNamespace() { return std::getenv(kNetnsChildEnv) != nullptr; }

void RerunInNetworkNamespace() {
  // Root can use -n directly; other users add -r, which maps them to root in a new user namespace
  // first.
  const std::vector<std::string> unshare = {"unshare", geteuid() == 0 ? "-n" : "-rn"};
  auto probe = unshare;
  probe.push_back("true");
  // A trial run of unshare with true checks that a namespace can be made; if it cannot, the
  // current test is skipped.
  if (RunCommand(probe) != 0) GTEST_SKIP() << "cannot create a network namespace (unshare -n/-rn failed)";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self(4096, '\0');
  // readlink gives the running test binary's path with no terminating null, so the string is cut
  // to n bytes.
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));
  auto args = unshare;
  args.push_back(self);
  // The filter reruns only the current test, as Suite.Name.
  args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  std::string output;
  const int rc = RunCommand(args, std::string(kNetnsChildEnv) + "=1", &output);
  EXPECT_EQ(rc, 0) << output;
  // A zero exit code is not enough: the output must also show one passed test, so a filter that
  // matched nothing or a rerun that skipped fails here.
  if (rc == 0 && output.find("[  PASSED  ] 1 test") == std::string::npos) ADD_FAILURE() << output;
}

}  // namespace kvor::testing
