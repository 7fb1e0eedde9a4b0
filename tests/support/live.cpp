/*
 * Runs background traffic and processes for live tests. UdpSender and ChurnSender resolve the
 * address up front, throwing on failure, and then send from a thread of their own. They publish
 * progress through atomics and end when stop_ is set and the thread is joined. Child forks and
 * execs a program with its standard streams redirected. A test can then poll /proc for its signal
 * mask or a blocked write, signal it, wait for its exit code and read its output files.
 */
#include "support/live.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/udp_addr.hpp"

namespace kvor::testing {

UdpSender::UdpSender(const std::string& host, uint16_t port, std::function<Bytes(int)> packet,
                     std::chrono::milliseconds period, int maxPackets) {
  const std::string hostport =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto to = core::ResolveUDPAddr(hostport);
  if (!to) throw std::runtime_error("bad sender address " + hostport + ": " + to.error().message());
  // The thread captures this, so the join in Stop must finish before the atomics go away. If the
  // socket cannot be made, the loop is skipped but done_ is still set.
  thread_ = std::thread([this, to = *to, packet = std::move(packet), period, maxPackets] {
    sockaddr_storage ss{};
    const socklen_t len = to.ToSockaddr(ss);
    const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 0; fd >= 0 && i < maxPackets && !stop_.load(); ++i) {
      const Bytes pkt = packet(i);
      sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
      sent_.store(i + 1);
      std::this_thread::sleep_for(period);
    }
    if (fd >= 0) close(fd);
    done_.store(true);
  });
}

UdpSender::~UdpSender() { Stop(); }

void UdpSender::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

ChurnSender::ChurnSender(const std::string& host, uint16_t port, Plan plan) {
  auto to = core::ResolveUDPAddr(host + ":" + std::to_string(port));
  if (!to) throw std::runtime_error("bad sender address " + host + ": " + to.error().message());
  thread_ = std::thread([this, to = *to, plan] {
    sockaddr_storage ss{};
    const socklen_t len = to.ToSockaddr(ss);
    const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int first = 0;  // the oldest stream still alive
    auto due = std::chrono::steady_clock::now();
    for (int round = 0; fd >= 0 && !stop_.load(); ++round) {
      // Stream n starts in round n / PerRound and sends its packet i in
      // round n / PerRound + i.
      const int started = std::min(plan.Total, (round + 1) * plan.PerRound);
      started_.store(started);
      while (first < started && round - first / plan.PerRound >= plan.Packets) ++first;
      // Once every stream has started and finished, first reaches Total and the thread ends on its
      // own.
      if (first >= plan.Total) break;
      for (int n = first; n < started; ++n) {
        // The packet index counts rounds since the stream started, so each stream's sequence
        // begins at 0.
        const Bytes pkt = PcmuStream(plan.FirstSSRC + static_cast<uint32_t>(n))(round - n / plan.PerRound);
        sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
        ++sent_;
      }
      due += plan.Period;
      const auto now = std::chrono::steady_clock::now();
      if (due < now) due = now;  // behind: go on from here, never in a burst
      std::this_thread::sleep_until(due);
    }
    if (fd >= 0) close(fd);
    done_.store(true);
  });
}

ChurnSender::~ChurnSender() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::function<Bytes(int)> PcmuStream(uint32_t ssrc) {
  // The timestamp advances by 160 per packet, which is 20 ms at PCMU's 8 kHz clock. The sequence
  // wraps at 65536 through the cast.
  return [ssrc](int i) {
    return RtpBuilder()
        .pt(0)
        .ssrc(ssrc)
        .seq(static_cast<uint16_t>(i))
        .ts(static_cast<uint32_t>(i) * 160)
        .payloadSize(160, 0xFF)
        .Build();
  };
}

Child::Child(const TempDir& dir, const std::vector<std::string>& args) : Child(dir, args, ChildOptions{}) {}

Child::Child(const TempDir& dir, const std::vector<std::string>& args, const ChildOptions& options)
    : out_(dir.File(options.Name + "stdout")), err_(dir.File(options.Name + "stderr")) {
  pid_ = fork();
  // Only the child runs this block. A failed fork leaves pid_ at -1, which the destructor skips. A
  // failed exec exits with 127, which Wait then returns.
  if (pid_ == 0) {
    const int o =
        options.Stdout >= 0 ? options.Stdout : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = options.Stdin >= 0 ? options.Stdin : open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    // putenv keeps the pointer it is given, so each string is duplicated. The change reaches only
    // the forked child.
    for (const auto& kv : options.Env) putenv(strdup(kv.c_str()));
    // execvp takes mutable char pointers, so the arguments are copied, and argv[0] is the program
    // itself.
    std::vector<std::string> copy = args;
    std::string bin = options.Program.empty() ? std::string(KVOR_BINARY) : options.Program;
    std::vector<char*> argv = {bin.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(bin.c_str(), argv.data());
    _exit(127);
  }
}

Child::~Child() {
  // A child already reaped by Wait is left alone, since its pid may by then belong to another
  // process.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::WaitSignalsTaken(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      // SigBlk is a hexadecimal mask in which bit n-1 stands for signal n. Both the SIGINT bit and
      // the SIGTERM bit must be set.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask & (1ull << (SIGINT - 1))) && (mask & (1ull << (SIGTERM - 1)))) return true;
    }
    // Closely, so a test can signal the program in its very first moments.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

bool Child::WaitBlockedWriting(std::chrono::seconds limit) {
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      // A task counts when its current system call number is write and its wait channel names
      // pipe_write; any thread of the process will do. A task that has vanished reads as empty
      // strings and does not match.
      std::ifstream syscall(task.path() / "syscall"), wchan(task.path() / "wchan");
      std::string number, where;
      syscall >> number;
      wchan >> where;
      if (number == std::to_string(SYS_write) && where.find("pipe_write") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Child::Signal(int sig) { kill(pid_, sig); }

int Child::Wait(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {  // looks at least once, so a limit of 0 asks whether it has ended
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A signalled exit is mapped to 128 plus the signal number, so a SIGKILL gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

std::string Child::Stdout() const { return readFile(out_); }
std::string Child::Stderr() const { return readFile(err_); }

}  // namespace kvor::testing
