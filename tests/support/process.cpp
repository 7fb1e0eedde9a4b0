/*
 * Runs the built binary, or another program, as a child process whose output goes to files in a
 * temporary directory, and sends PCMU-like RTP to a loopback port from a thread. ChildProcess
 * forks in its constructor. Tests may then poll until the child blocks SIGINT and SIGTERM, signal
 * it, wait for its exit code and read its output files. The destructor kills and reaps a child
 * that Wait never collected. PcmuSender's thread stops after maxPackets or once its destructor
 * sets stop_.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/rtp_builder.hpp"

namespace kvor::testing {

namespace {
// Returns the file's whole contents as text.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

ChildProcess::ChildProcess(const TempDir& dir, const std::vector<std::string>& args)
    : ChildProcess(dir, args, ChildOptions{}) {}

ChildProcess::ChildProcess(const TempDir& dir, const std::vector<std::string>& args,
                           const ChildOptions& options)
    : out_(dir.File(options.Name + "stdout")), err_(dir.File(options.Name + "stderr")) {
  pid_ = fork();
  if (pid_ == 0) {
    // A Stdout of 0 or more is a descriptor from the caller; otherwise output goes to the file
    // Name + "stdout". Standard error always goes to its file, and standard input is /dev/null
    // unless Stdin is given.
    const int o =
        options.Stdout >= 0 ? options.Stdout : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = options.Stdin >= 0 ? options.Stdin : open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    // putenv keeps the pointer it is given, so each entry is duplicated; this runs only in the
    // child, just before exec.
    for (const auto& kv : options.Env) putenv(strdup(kv.c_str()));
    std::vector<std::string> copy = args;
    // An empty Program means the built binary. execvp searches PATH when the name has no slash,
    // and argv[0] is the program name followed by args.
    std::string bin = options.Program.empty() ? std::string(KVOR_BINARY) : options.Program;
    std::vector<char*> argv = {bin.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(bin.c_str(), argv.data());
    // Reached only when exec fails; Wait then reports 127.
    _exit(127);
  }
}

// A child that was never reaped is killed and waited for; a pid_ of 0 or less is skipped.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Reads /proc/<pid>/status every 20 ms until the SigBlk mask holds both SIGINT and SIGTERM, and
// returns false if the limit passes first.
bool ChildProcess::WaitSignalsTaken(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      // SigBlk is hexadecimal and signal n is bit n-1, so SIGINT (2) is bit 1 and SIGTERM (15) is
      // bit 14.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask & (1ull << (SIGINT - 1))) && (mask & (1ull << (SIGTERM - 1)))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ChildProcess::Signal(int sig) { kill(pid_, sig); }

// Polls waitpid without blocking every 20 ms. It returns the exit code, 128 plus the signal number
// if the child was killed (SIGKILL gives 137), or -1 once the limit passes.
int ChildProcess::Wait(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {  // looks at least once, so a limit of 0 asks whether it has ended
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // reaped_ keeps the destructor from signalling or waiting on a child already collected.
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ChildProcess::Stdout() const { return readAll(out_); }
std::string ChildProcess::Stderr() const { return readAll(err_); }

// The sending thread starts in the constructor. Packet i has sequence i and timestamp i*80,
// matching 80 one-byte samples per 10 ms at 8 kHz, so packet 3 carries timestamp 240.
PcmuSender::PcmuSender(uint16_t port, int maxPackets) : maxPackets_(maxPackets) {
  thread_ = std::thread([this, port] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // stop_ is checked before each packet, so the destructor waits at most about one 10 ms sleep
    // plus one send.
    for (int i = 0; i < maxPackets_ && !stop_.load(); ++i) {
      const Bytes pkt = RtpBuilder()
                            .pt(0)
                            .ssrc(0x5151)
                            .seq(static_cast<uint16_t>(i))
                            .ts(static_cast<uint32_t>(i * 80))
                            .payloadSize(80)
                            .Build();
      sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // sent_ is i+1 once packet i has gone to sendto, so tests can read the count while the
      // thread runs.
      sent_.store(i + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  });
}

PcmuSender::~PcmuSender() {
  stop_.store(true);
  thread_.join();
}

}  // namespace kvor::testing
