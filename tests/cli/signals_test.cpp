// SIGINT and SIGTERM as users send them: at any moment of a command's life,
// while its final output is blocked on a full pipe, and while a stalled
// reader holds up its output. Each run must end, with its final output and
// its own exit code, never by the signal itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/process.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::contains;
using testing::RtpBuilder;
using testing::TempDir;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int64_t kMs = 1'000'000;

// streams PCMU streams of packets packets each, 20 ms apart.
std::string ManyStreams(const TempDir& dir, int streams, int packets) {
  testing::PcapWriter w;
  for (int i = 0; i < packets; ++i) {
    for (int s = 0; s < streams; ++s) {
      const auto rtp = RtpBuilder()
                           .pt(0)
                           .ssrc(0x1000u + static_cast<uint32_t>(s))
                           .seq(static_cast<uint16_t>(i))
                           .ts(static_cast<uint32_t>(i) * 160)
                           .payloadSize(160)
                           .Build();
      w.Add(kT0 + i * 20 * kMs + s * 1000, testing::EthernetUdp(rtp));
    }
  }
  const std::string path = dir.File("streams.pcap");
  w.Save(path);
  return path;
}

// A pipe for a child's standard output with room for one page only, so a
// report of a few kilobytes fills it.
struct SmallPipe {
  int fd[2] = {-1, -1};
  SmallPipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    (void)::fcntl(fd[1], F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Closes the write end (once the child has its copy), so that reading ends
  // when the child does.
  void CloseWriteEnd() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  // Everything until the writer closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return out;
      }
    }
  }
};

// A final report blocked on a full standard output is still written whole
// once the reader drains it, whatever signals come meanwhile: the command
// ends with its own exit code, not by the signal. (The run ends at the end
// of the file; the signals land while the report is being written.)
TEST(Signals, ReportBlockedOnAFullPipeSurvivesSignals) {
  TempDir dir;
  const std::string capture = ManyStreams(dir, 40, 5);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    size_t streams;  // rows of the JSON document's "sessions"
  };
  const Case cases[] = {
      // No stream reaches a gigabit: the exit condition is code 4.
      {"inspect", {"inspect", capture, "--output", "json", "--throughput-threshold", "1000000"}, 4, 40},
      {"relay", {"relay", capture, "127.0.0.1:9", "--output", "json"}, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallPipe out;
    ChildOptions options;
    options.Stdout = out.fd[1];
    Child child(dir, c.args, options);
    out.CloseWriteEnd();
    ASSERT_TRUE(child.WaitBlockedWriting(20s)) << "the report did not fill the pipe: " << child.Stderr();
    for (int sig : {SIGINT, SIGINT, SIGTERM}) {
      child.Signal(sig);
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(child.Wait(0s), -1) << "a signal ended the process while its report was blocked";
    const std::string report = out.ReadAll();
    EXPECT_EQ(child.Wait(20s), c.code) << child.Stderr();
    const auto doc = nlohmann::json::parse(report, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << report.size() << " bytes: " << report.substr(report.size() - 200);
    EXPECT_EQ(doc["sessions"].size(), c.streams);
  }
}

// Signals sent as soon as the program has started (it blocks them first
// thing), at moments spread over its start-up: every run ends, never by the
// signal, and with its final output. A signal that came before the watcher
// started, or before the source was open, is taken all the same.
TEST(Signals, EarlySignalsEndEveryRunWithItsFinalOutput) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* stdoutHas;
    const char* stderrHas;
  };
  const std::string udp = "udp://127.0.0.1:" + std::to_string(testing::FreeUDPPort());
  const Case cases[] = {
      {"inspect", {"inspect", udp, "--quiet", "--no-ansi"}, 5, "FINAL STATISTICS", "Exit condition: No RTP"},
      {"relay", {"relay", udp, "127.0.0.1:9", "--no-ansi"}, 0, "Relay Summary", "Relay stopped"},
      {"record",
       {"record", udp, "--output-pcap", dir.File("early.pcapng"), "--no-ansi"},
       0,
       "",
       "Recorded 0 packets"},
  };
  constexpr int kRuns = 30;
  for (int i = 0; i < kRuns; ++i) {
    const Case& c = cases[i % 3];
    const int sig = i % 2 == 0 ? SIGINT : SIGTERM;
    const auto delay = std::chrono::microseconds(200 * (i % 10));
    SCOPED_TRACE(std::string(c.name) + " " + strsignal(sig) + " after " + std::to_string(delay.count()) +
                 "us");
    ChildOptions options;
    options.Name = std::to_string(i) + "-";
    Child child(dir, c.args, options);
    ASSERT_TRUE(child.WaitSignalsTaken(20s));
    std::this_thread::sleep_for(delay);
    child.Signal(sig);
    const int code = child.Wait(20s);
    ASSERT_NE(code, -1) << "the run did not end after the signal";
    EXPECT_EQ(code, c.code) << child.Stderr();
    EXPECT_TRUE(contains(child.Stdout(), c.stdoutHas)) << child.Stdout();
    EXPECT_TRUE(contains(child.Stderr(), c.stderrHas)) << child.Stderr();
  }
}

// A FIFO that the test holds open for reading and never reads (a paused
// player), with room for one page.
struct StalledFifo {
  std::string Path;
  int ReadFd = -1;
  explicit StalledFifo(const TempDir& dir) : Path(dir.File("stalled.fifo")) {
    if (::mkfifo(Path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    ReadFd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    (void)::fcntl(ReadFd, F_SETPIPE_SZ, 4096);
  }
  ~StalledFifo() {
    ::close(ReadFd);
    ::unlink(Path.c_str());
  }
  // A descriptor of the writing end, for a child's standard output.
  int OpenForWriting() const { return ::open(Path.c_str(), O_WRONLY | O_CLOEXEC); }
};

// SIGINT ends pipe and record even while their output is blocked on a reader
// that stopped reading: after a grace period the write is given up, with an
// error line and exit code 1. The other files of a recording are completed.
TEST(Signals, StalledOutputIsGivenUpAfterTheSignal) {
  TempDir dir;
  const std::string capture = ManyStreams(dir, 1, 3000);
  const std::string abandoned = ": output blocked after the stop signal: given up\n";
  struct Case {
    const char* name;
    bool fifoIsStdout;  // else the FIFO is the JSONL file
    bool live;          // a UDP source with traffic; else the capture
    std::string error;  // the error line's start
  };
  const Case cases[] = {
      {"pipe live", true, true, "Error: write stdout"},
      {"record", false, false, "Error: failed to write JSONL file: write " + dir.File("stalled.fifo")},
      {"record live", false, true, "Error: failed to write JSONL file: write " + dir.File("stalled.fifo")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledFifo fifo(dir);
    const uint16_t port = testing::FreeUDPPort();
    const std::string source = c.live ? "udp://127.0.0.1:" + std::to_string(port) : capture;
    std::vector<std::string> args = {c.fifoIsStdout ? "pipe" : "record", source};
    ChildOptions options;
    if (c.fifoIsStdout) {
      options.Stdout = fifo.OpenForWriting();
    } else {
      args.insert(args.end(), {"--output-jsonl", fifo.Path, "--output-pcap", dir.File("other.pcapng")});
    }
    Child child(dir, args, options);
    if (options.Stdout >= 0) ::close(options.Stdout);
    std::optional<testing::UdpSender> traffic;
    if (c.live) traffic.emplace("127.0.0.1", port, testing::PcmuStream(0x5151), 1ms, 20000);
    ASSERT_TRUE(child.WaitBlockedWriting(20s)) << child.Stderr();
    child.Signal(SIGINT);
    const int code = child.Wait(30s);
    ASSERT_NE(code, -1) << "a blocked write kept the process past the signal";
    EXPECT_EQ(code, 1) << child.Stderr();
    const std::string err = child.Stderr();
    EXPECT_TRUE(contains(err, c.error + abandoned)) << err;
    if (!c.fifoIsStdout) {
      // The regular file beside the FIFO was completed and closed.
      EXPECT_GT(std::filesystem::file_size(dir.File("other.pcapng")), 28u);
    }
  }
}

}  // namespace
}  // namespace kvor::cli
