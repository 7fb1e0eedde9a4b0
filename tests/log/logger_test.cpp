/*
 * Tests the process-wide logger: how level names are parsed, which messages pass the threshold,
 * the plain and coloured line forms, when colour is used, and that each line leaves in a single
 * write. The logger's settings are global, so the fixture points output at a pipe in SetUp and
 * restores descriptor 2, the info level and ANSI in TearDown. Output is read back from the pipe, a
 * raw pseudo-terminal or a datagram socket and compared as text. The clock field is checked
 * against readings taken just before and just after each call.
 */
#include "log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "support/testing.hpp"

namespace kvor::log {
namespace {

// Points the logger at a pipe and restores the process defaults afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging into the pipe's write end lets Drain read back exactly what was logged.
    SetOutputFD(pipe_.fd[1]);
    SetLevel("info");
    SetNoANSI(false);
  }
  // Without this reset the next test would inherit this test's level or colour switch and go on
  // writing into this fixture's pipe after it is destroyed.
  void TearDown() override {
    SetOutputFD(2);
    SetLevel("info");
    SetNoANSI(false);
  }
  // Everything written since the last call.
  std::string Drain() { return pipe_.Drain(); }
  testing::Pipe pipe_;
};

// The table covers case-insensitive names, "warning" as a second name for warn, and unknown, empty
// or space-padded names. Those leave the previous level in place rather than falling back to info,
// as the "verbose" case starting from debug shows.
TEST_F(LoggerTest, SetLevelNames) {
  struct Case {
    const char* name;
    int64_t start;
    const char* input;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"warning upper case", LevelInfo, "WARNING", LevelWarn},
      {"warn mixed case", LevelInfo, "Warn", LevelWarn},
      {"warn", LevelDebug, "warn", LevelWarn},
      {"debug upper case", LevelInfo, "DEBUG", LevelDebug},
      {"info", LevelWarn, "info", LevelInfo},
      {"error", LevelInfo, "error", LevelError},
      {"unknown name keeps info", LevelInfo, "verbose", LevelInfo},
      {"empty keeps info", LevelInfo, "", LevelInfo},
      {"unknown name keeps debug", LevelDebug, "verbose", LevelDebug},
      {"padded name is not a level", LevelInfo, " warn", LevelInfo},
  };
  // Indexed by the level value, so this table assumes LevelDebug through LevelError are 0 to 3 in
  // this order.
  const char* byLevel[] = {"debug", "info", "warn", "error"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLevel(byLevel[c.start]);
    // Checking the starting level first means a failure below can only come from c.input.
    ASSERT_EQ(GetLevel(), c.start);
    SetLevel(c.input);
    EXPECT_EQ(GetLevel(), c.want);
  }
}

// With ANSI off, the level name is followed directly by ": " and the message, so each "NAME:
// text\n" substring marks one line that got through.
TEST_F(LoggerTest, WritesAtOrAboveThresholdOnly) {
  SetNoANSI(true);
  struct Case {
    const char* level;
    bool debug, info, warn;
  };
  const std::vector<Case> cases = {
      {"debug", true, true, true},
      {"info", false, true, true},
      {"warn", false, false, true},
      {"error", false, false, false},  // the error level silences everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    SetLevel(c.level);
    Debug("d");
    Info("i");
    Warn("w");
    // Emptying the pipe in each round keeps one level's lines from counting for the next.
    std::string out = Drain();
    EXPECT_EQ(out.find("DEBUG: d\n") != std::string::npos, c.debug) << out;
    EXPECT_EQ(out.find("INFO: i\n") != std::string::npos, c.info) << out;
    EXPECT_EQ(out.find("WARN: w\n") != std::string::npos, c.warn) << out;
  }
}

// The clock part of a line is the local time of day when it was written.
void ExpectClockBetween(const std::string& clock, const std::string& before, const std::string& after) {
  // The clock has one-second resolution, so a correct line shows the reading from just before or
  // just after the call. Testing equality instead of order also holds when the two readings fall
  // on either side of midnight.
  EXPECT_TRUE(clock == before || clock == after) << clock << " not in [" << before << ", " << after << "]";
}

TEST_F(LoggerTest, PlainLineForm) {
  SetNoANSI(true);
  std::string before = core::LocalClock(core::Now());
  Info("Listening on UDP %s:%d", "0.0.0.0", 5004);
  std::string after = core::LocalClock(core::Now());
  std::string out = Drain();
  std::smatch m;
  // The whole output must be exactly one line: bracketed clock, a space, the level, a colon and
  // the formatted message. Group 1 captures the clock.
  ASSERT_TRUE(std::regex_match(
      out, m, std::regex(R"(\[(\d\d:\d\d:\d\d)\] INFO: Listening on UDP 0\.0\.0\.0:5004\n)")))
      << out;
  ExpectClockBetween(m[1], before, after);
  // With NoANSI set, not a single escape byte may appear.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// A pseudo-terminal to log into: a real TTY whose bytes come out unchanged.
struct Terminal {
  int master = -1, slave = -1;
  Terminal() {
    // cfmakeraw turns off output processing, so "\n" is not turned into "\r\n" and the master
    // reads back the exact bytes written to the slave.
    termios raw{};
    cfmakeraw(&raw);
    // If openpty fails, slave stays -1, which the tests check with ASSERT_GE before using it.
    openpty(&master, &slave, nullptr, &raw, nullptr);
  }
  ~Terminal() {
    close(master);
    close(slave);
  }
  // The master never reports end of data while the slave is open, so the loop ends when nothing
  // arrives for 50 ms or read fails.
  std::string Drain() {
    std::string out;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST_F(LoggerTest, ColouredLineFormOnATerminal) {
  // With NO_COLOR unset and a colour-capable TERM, only the terminal check decides, and it passes
  // here.
  testing::ScopedEnv noColor("NO_COLOR", nullptr);
  testing::ScopedEnv term("TERM", "xterm-256color");
  Terminal tty;
  ASSERT_GE(tty.slave, 0);
  SetOutputFD(tty.slave);
  SetLevel("debug");
  struct Case {
    // Debug, Info and Warn share this printf-style signature, so one table can drive all three.
    void (*fn)(const char*, ...);
    const char* name;
    const char* colour;
  };
  const std::vector<Case> cases = {
      {Debug, "DEBUG", "\x1b[36m"},
      {Info, "INFO", "\x1b[32m"},
      {Warn, "WARN", "\x1b[33m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = core::LocalClock(core::Now());
    c.fn("msg %d", 7);
    std::string after = core::LocalClock(core::Now());
    std::string out = tty.Drain();
    // "\x1b[2m[HH:MM:SS]\x1b[0m " + colour + name + "\x1b[0m: msg 7\n"
    ASSERT_EQ(out.size(), 4 + 10 + 4 + 1 + 5 + std::string(c.name).size() + 4 + 8) << out;
    EXPECT_EQ(out.substr(0, 5), "\x1b[2m[");
    // Bytes 5 to 12 lie between the "[" at offset 4 and the "]" at offset 13.
    ExpectClockBetween(out.substr(5, 8), before, after);
    EXPECT_EQ(out.substr(13), std::string("]\x1b[0m ") + c.colour + c.name + "\x1b[0m: msg 7\n");
  }
}

// Lines are coloured only where colours belong: on a terminal that takes
// them, unless switched off.
TEST_F(LoggerTest, ColourOnlyOnATerminalThatTakesIt) {
  struct Case {
    const char* name;
    bool terminal;
    const char* noColor;  // NO_COLOR's value; null: unset
    const char* term;
    bool noANSI;
    bool want;
  };
  // Colour appears only on a TTY with NO_COLOR unset or empty, TERM other than "dumb" and NoANSI
  // off. Each case breaks exactly one of these.
  const std::vector<Case> cases = {
      {"terminal", true, nullptr, "xterm", false, true},
      {"pipe", false, nullptr, "xterm", false, false},
      {"NO_COLOR set", true, "1", "xterm", false, false},
      {"NO_COLOR empty is unset", true, "", "xterm", false, true},
      {"TERM=dumb", true, nullptr, "dumb", false, false},
      {"--no-ansi", true, nullptr, "xterm", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv noColor("NO_COLOR", c.noColor);
    testing::ScopedEnv term("TERM", c.term);
    Terminal tty;
    ASSERT_GE(tty.slave, 0);
    SetOutputFD(c.terminal ? tty.slave : pipe_.fd[1]);
    SetNoANSI(c.noANSI);
    Warn("w");
    const std::string out = c.terminal ? tty.Drain() : Drain();
    // Accepting either the coloured or the plain ending proves a line was written, so the escape
    // check below cannot pass on empty output.
    ASSERT_TRUE(out.ends_with("WARN\x1b[0m: w\n") || out.ends_with("] WARN: w\n")) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.want) << out;
  }
}

// Each line reaches the descriptor in one write, so lines from several
// writers never interleave: over a datagram socket every write is one message.
TEST_F(LoggerTest, OneWritePerLine) {
  int sv[2];
  // A datagram socket keeps message boundaries: each recv returns one write, so a line split over
  // several writes would show up as extra messages.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  SetOutputFD(sv[0]);
  SetNoANSI(true);
  // A 3000-character message checks that a long line still leaves in one write.
  std::string longMsg(3000, 'x');
  Info("%s", longMsg.c_str());
  // "%%" must come out as a single "%", which shows the message went through the formatter.
  Warn("100%% done");
  std::vector<std::string> got;
  char buf[8192];
  for (int i = 0; i < 2; ++i) {
    // MSG_DONTWAIT makes a missing message fail the test instead of blocking it.
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  // A third receive finds nothing, so exactly two writes were made.
  EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing more
  close(sv[0]);
  close(sv[1]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with("] INFO: " + longMsg + "\n")) << got[0].substr(0, 40);
  EXPECT_TRUE(got[1].ends_with("] WARN: 100% done\n")) << got[1];
}

}  // namespace
}  // namespace kvor::log
