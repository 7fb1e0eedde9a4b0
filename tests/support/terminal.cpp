/*
 * Runs the built binary with standard output and standard error each on a pipe or a raw 80x24
 * pseudo-terminal, collects both streams until they close or the time limit passes, and reports
 * the exit status. openStream makes each channel with close-on-exec ends. The parent closes the
 * write ends after fork, so end of file or EIO arrives once the child's side is gone.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kvor::testing {

namespace {

// One output stream of the child: the end the child writes and the end read here.
struct Stream {
  int read = -1;
  int write = -1;
  std::string data;
};

bool openStream(Stream& s, bool tty) {
  if (!tty) {
    int fds[2];
    // O_CLOEXEC keeps these ends out of the new program except where dup2 copies them to 1 and 2,
    // since dup2 clears the flag on the copy.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    s.read = fds[0];
    s.write = fds[1];
    return true;
  }
  termios raw{};
  // cfmakeraw turns off output processing, so a line feed reaches the master as one byte, not CR
  // LF.
  cfmakeraw(&raw);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (openpty(&s.read, &s.write, nullptr, &raw, &size) != 0) return false;
  // openpty takes no flags, so close-on-exec is set on both ends afterwards.
  fcntl(s.read, F_SETFD, FD_CLOEXEC);
  fcntl(s.write, F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

TerminalRun RunOnTerminals(const std::vector<std::string>& args, const TerminalOptions& options) {
  TerminalRun result;
  Stream out, err;
  // If either channel cannot be made, no process runs and ExitCode stays -1.
  if (!openStream(out, options.StdoutTTY) || !openStream(err, options.StderrTTY)) return result;

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out.write, 1);
    dup2(err.write, 2);
    // An entry without '=' unsets that variable. putenv keeps the pointer it is given, hence
    // strdup.
    for (const auto& kv : options.Env) {
      if (kv.find('=') == std::string::npos) {
        unsetenv(kv.c_str());
      } else {
        putenv(strdup(kv.c_str()));
      }
    }
    std::vector<std::string> copy = args;
    std::string bin = KVOR_BINARY;
    std::vector<char*> argv = {bin.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // Without these closes, the parent's own write ends would keep each pipe and terminal open, and
  // the loop would only stop at the deadline.
  close(out.write);
  close(err.write);

  // Read both until each is closed: a pipe reads 0 at its end, a terminal's
  // master fails with EIO once the child's side is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.TimeoutSec);
  Stream* streams[] = {&out, &err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd pfds[2];
    int n = 0;
    Stream* which[2];
    for (Stream* s : streams) {
      if (s->read < 0) continue;
      pfds[n] = {s->read, POLLIN, 0};
      which[n++] = s;
    }
    // The 100 ms poll timeout lets the loop recheck the deadline; a timeout or poll error just
    // goes round again.
    if (poll(pfds, static_cast<nfds_t>(n), 100) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(which[i]->read, buf, sizeof buf);
      if (got > 0) {
        which[i]->data.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(which[i]->read);
        which[i]->read = -1;
        --open;
      }
    }
  }
  for (Stream* s : streams) {
    if (s->read >= 0) close(s->read);
  }
  int status = 0;
  // A stream still open at the deadline gets the child killed; ExitCode stays -1, but the output
  // read so far is kept.
  if (open > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (waitpid(pid, &status, 0) == pid) {
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.Stdout = std::move(out.data);
  result.Stderr = std::move(err.data);
  return result;
}

}  // namespace kvor::testing
