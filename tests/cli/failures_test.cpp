// What every command does when something goes wrong: flag values out of
// range, output that cannot be written, a closed standard stream, and signals
// that end a live pipe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/process.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using testing::Bytes;
using testing::RtpBuilder;
using testing::RunBinary;
using testing::TempDir;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int64_t kMs = 1'000'000;

using testing::contains;

std::string smallCapture(const TempDir& dir) {
  testing::PcapWriter w;
  for (uint16_t i = 0; i < 50; ++i)
    w.Add(kT0 + i * 20 * kMs,
          testing::EthernetUdp(RtpBuilder().pt(0).ssrc(7).seq(i).ts(i * 160u).payloadSize(160).Build()));
  const std::string path = dir.File("small.pcap");
  w.Save(path);
  return path;
}

TEST(CommandLine, FlagValuesOutOfRangeAreRefusedWithNameValueAndRange) {
  TempDir dir;
  const std::string file = smallCapture(dir);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"inspect", file, "--output", "JSON"},
       "invalid value \"JSON\" for --output: must be console, json or jsonl"},
      {{"inspect", file, "--output", "xml"},
       "invalid value \"xml\" for --output: must be console, json or jsonl"},
      {{"inspect", file, "--duration", "-1s"}, "invalid value -1s for --duration: must not be negative"},
      {{"pipe", file, "--pt", "128"}, "invalid value 128 for --pt: must be between -1 and 127"},
      {{"pipe", file, "--pt", "-2"}, "invalid value -2 for --pt: must be between -1 and 127"},
      {{"pipe", file, "--reorder-window", "0"}, "invalid value 0 for --reorder-window: must be at least 1"},
      {{"pipe", file, "--jitter-buffer", "-5"},
       "invalid value -5ms for --jitter-buffer: must not be negative"},
      {{"inspect", "udp://127.0.0.1:0", "--quiet"},
       "invalid address udp://127.0.0.1:0: port 0 is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    auto r = RunBinary(c.args, "", 20);
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_TRUE(contains(r.Stderr, c.message)) << r.Stderr;
    EXPECT_EQ(r.Stdout, "");
  }
  // The limits themselves pass.
  for (const std::vector<std::string>& ok :
       {std::vector<std::string>{"pipe", file, "--pt", "127"},
        {"pipe", file, "--pt", "-1", "--reorder-window", "1"},
        {"inspect", file, "--quiet", "--output", "json", "--duration", "0s"}}) {
    auto r = RunBinary(ok, "", 20);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  }
}

TEST(CommandLine, UnknownLogLevelWarnsAndKeepsTheLevel) {
  TempDir dir;
  auto r = RunBinary({"inspect", smallCapture(dir), "--quiet", "--no-ansi", "--log-level", "loud"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(
      contains(r.Stderr, "WARN: unknown log level \"loud\" (debug, info, warn or error): keeping info\n"))
      << r.Stderr;
  EXPECT_TRUE(contains(r.Stdout, "FINAL STATISTICS"));
}

// Output that cannot be written is an error: one line naming what failed, a
// non-zero exit code, and no usage text (that is for command-line mistakes).
TEST(CommandLine, UnwritableOutputIsAnErrorWithoutUsage) {
  TempDir dir;
  const std::string file = smallCapture(dir);
  const std::vector<std::vector<std::string>> runs = {
      {"inspect", file, "--output", "json"},
      {"inspect", file, "--quiet"},
      {"pipe", file},
      {"pipe", file, "--payload", "--jitter-buffer", "50"},
      {"version"},
  };
  for (const auto& args : runs) {
    std::string cmd = std::string(KVOR_BINARY);
    for (const auto& a : args) cmd += " '" + a + "'";
    SCOPED_TRACE(cmd);
    std::string out;
    const int code = testing::RunCommand({"sh", "-c", cmd + " >/dev/full"}, "", &out);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(contains(out, "Error: write stdout: no space left on device\n")) << out;
    EXPECT_FALSE(contains(out, "Usage:")) << out;
  }
}

// Started with standard output closed (`>&-`), a live run must not hand
// descriptor 1 to its socket: the report would go into the socket.
TEST(CommandLine, ClosedStandardOutputIsNotTakenByTheSocket) {
  const uint16_t port = testing::FreeUDPPort();
  std::string out;
  const std::string cmd = std::string(KVOR_BINARY) + " inspect udp://127.0.0.1:" + std::to_string(port) +
                          " --duration 300ms --output json >&-";
  const int code = testing::RunCommand({"sh", "-c", cmd}, "", &out);
  // No RTP arrived: code 5, and the report went to /dev/null without error.
  EXPECT_EQ(code, 5) << out;
  EXPECT_FALSE(contains(out, "Error")) << out;
}

// Bytes waiting in the receive queue of the UDP socket bound to port on
// 127.0.0.1 (from /proc/net/udp), or -1 when there is none.
long udpQueueBytes(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    if (line.find(local) == std::string::npos) continue;
    std::istringstream in(line);
    std::string sl, loc, rem, st, queues;
    in >> sl >> loc >> rem >> st >> queues;  // queues: tx_queue:rx_queue in hex
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// pipe on a live socket stopped by SIGINT or SIGTERM ends with code 0 after
// writing what the reorder buffer still holds, in order.
TEST(CommandLine, PipeStoppedBySignalWritesWhatTheBufferHolds) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const uint16_t port = testing::FreeUDPPort();
    // A 60-second buffer: nothing leaves it before the signal.
    testing::ChildProcess child(dir, {"pipe", "udp://127.0.0.1:" + std::to_string(port), "--jitter-buffer",
                                      "60000", "--reorder-window", "1000"});
    ASSERT_TRUE(child.WaitSignalsTaken(std::chrono::seconds(20))) << child.Stderr();
    // Signals are taken before the socket is bound: wait for the socket too.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (udpQueueBytes(port) < 0 && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // Sequence 0, then 5, 3, 4, 2 (1 never comes): 0 goes out at once, the
    // others wait for 1 in the buffer.
    std::vector<Bytes> pkts;
    for (uint16_t i = 0; i < 6; ++i)
      pkts.push_back(
          RtpBuilder().ssrc(9).seq(i).ts(i * 160u).payloadSize(20, static_cast<uint8_t>(i)).Build());
    for (size_t i : {0, 5, 3, 4, 2}) {
      sendto(fd, pkts[i].data(), pkts[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
    const std::string first(pkts[0].begin(), pkts[0].end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (child.Stdout() != first && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The others have been read once the socket's receive queue is empty.
    while (udpQueueBytes(port) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(child.Stdout(), first);
    child.Signal(sig);
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Stderr();
    std::string want = first;
    for (size_t i : {2, 3, 4, 5}) want.append(pkts[i].begin(), pkts[i].end());
    EXPECT_EQ(child.Stdout(), want);
  }
}

// One error form in every command. A run error (a missing source, an
// address in use, output that cannot be written) is one "Error:" line with
// exit code 1 (inspect: its "Exit condition:" line and code 7 for a source
// that fails, 1 for a report it cannot write), and nothing is announced that
// does not happen; only a command-line mistake (a typo in a flag) is
// followed by the usage.
TEST(CommandLine, EveryCommandSpeaksTheSameLanguage) {
  TempDir dir;
  const std::string file = smallCapture(dir);
  const std::string missing = dir.File("missing.pcap");

  // A port held by a socket of this test (without SO_REUSEADDR), so that
  // any other bind of it fails.
  const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string inUse =
      "failed to listen on 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ": bind: address already in use";

  struct Command {
    std::string name;
    std::vector<std::string> before, after;  // arguments around the source
    std::string typo, suggestion;
    // What the command says before a source's own error when it cannot
    // open it and when it cannot start it (relay names the step).
    std::string opening = "", starting = "";
  };
  const std::string out = dir.File("out.pcapng");
  const Command commands[] = {
      {"inspect", {"inspect"}, {}, "--duraton", "--duration"},
      {"inspect json", {"inspect"}, {"--output", "json"}, "--jiter-threshold", "--jitter-threshold"},
      {"pipe", {"pipe"}, {}, "--payloda", "--payload"},
      {"record", {"record"}, {"--output-pcap", out}, "--output-pcpa", "--output-pcap"},
      {"replay", {"replay"}, {"--dest", "127.0.0.1:9"}, "--dset", "--dest"},
      {"relay",
       {"relay"},
       {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))},  // the held socket takes what is relayed
       "--mirorr",
       "--mirror",
       "failed to create source: ",
       "failed to start source: "},
      {"sdp", {"sdp"}, {}, "--durtaion", "--duration"},
  };
  const bool devFull = std::filesystem::is_character_file("/dev/full");
  for (const Command& c : commands) {
    SCOPED_TRACE(c.name);
    const bool inspect = c.before[0] == "inspect";
    auto args = [&c](const std::string& source, std::vector<std::string> extra) {
      std::vector<std::string> a = c.before;
      a.push_back(source);
      a.insert(a.end(), c.after.begin(), c.after.end());
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
    // The one line a run error gives, and its exit code.
    auto expectRunError = [&](const testing::RunResult& r, const std::string& message, bool sourceFailed) {
      EXPECT_EQ(r.Stdout, "");
      if (inspect && sourceFailed) {
        EXPECT_EQ(r.ExitCode, 7);
        EXPECT_EQ(r.Stderr, "Exit condition: " + message + "\n");
      } else {
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Stderr, "Error: " + message + "\n");
      }
    };
    {
      SCOPED_TRACE("missing source");
      expectRunError(RunBinary(args(missing, {}), "", 20), c.opening + "source not found: " + missing, true);
    }
    {
      SCOPED_TRACE("address in use");
      expectRunError(RunBinary(args(busy, {}), "", 20), c.starting + inUse, true);
    }
    if (c.name != "replay" && devFull) {
      // replay writes nothing of its own; record writes to its file.
      SCOPED_TRACE("full disk");
      std::string output;
      std::vector<std::string> cmd = {"sh", "-c", "\"$0\" \"$@\" >/dev/full", KVOR_BINARY};
      std::vector<std::string> a = args(file, {"--log-level", "warn"});
      if (c.name == "record") a[3] = "/dev/full";
      cmd.insert(cmd.end(), a.begin(), a.end());
      const int code = testing::RunCommand(cmd, "", &output);
      EXPECT_EQ(code, 1);
      const std::string want =
          c.name == "record"
              ? "Error: failed to write PCAPNG file: write /dev/full: no space left on device\n"
              : "Error: write stdout: no space left on device\n";
      EXPECT_TRUE(output.starts_with(want)) << output;
      EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
    } else if (!devFull) {
      std::printf("/dev/full is not a character device here: the full-disk case is skipped\n");
    }
    {
      SCOPED_TRACE("typo in a flag");
      const auto r = RunBinary(args(file, {c.typo, "1"}), "", 20);
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_EQ(r.Stdout, "");
      EXPECT_TRUE(r.Stderr.starts_with("Error: unknown flag: " + c.typo + " (did you mean " + c.suggestion +
                                       "?)\nUsage:\n  kvor-rtpdump " + c.before[0]))
          << r.Stderr;
    }
  }
  ::close(held);
}

// Help, completion scripts and the version that cannot be written (a full
// disk) are failures too.
TEST(CommandLine, HelpAndCompletionToAFullDiskExitOne) {
  if (!std::filesystem::is_character_file("/dev/full")) GTEST_SKIP() << "/dev/full is not a character device";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                                    {"inspect", "--help"},
                                                                                    {"help", "replay"},
                                                                                    {"completion", "bash"},
                                                                                    {"completion", "zsh"},
                                                                                    {"version"},
                                                                                    {"--version"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    std::vector<std::string> cmd = {"sh", "-c", "\"$0\" \"$@\" >/dev/full", KVOR_BINARY};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(testing::RunCommand(cmd, "", &output), 1);
    EXPECT_EQ(output, "Error: write stdout: no space left on device\n");
  }
}

}  // namespace
}  // namespace kvor::cli
