// Colour and screen control only where they belong: the built binary run with
// its standard output and standard error on real terminals (pseudo-terminals)
// or on pipes, under the environment that decides colours.
#include "support/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using testing::TerminalOptions;
using testing::TerminalRun;

bool hasEscape(const std::string& s) { return s.find('\x1b') != std::string::npos; }

// The demo capture cut in the middle of its last record: the report goes to
// standard output, and a warning line about the cut to standard error.
std::string cutCapture(const testing::TempDir& dir) {
  std::vector<uint8_t> bytes = testing::ReadFile(std::string(KVOR_SOURCE_DIR) + "/examples/demo.pcap");
  bytes.resize(bytes.size() - 10);
  const std::string path = dir.File("cut.pcap");
  testing::WriteFile(path, bytes);
  return path;
}

TEST(Terminal, ColourOnlyOnTerminalsThatTakeIt) {
  testing::TempDir dir;
  const std::string capture = cutCapture(dir);
  struct Case {
    const char* name;
    bool outTTY, errTTY;
    std::vector<std::string> env;    // on top of NO_COLOR unset, TERM=xterm-256color
    std::vector<std::string> flags;  // after inspect FILE
    bool wantOut, wantErr;           // escape sequences expected on each stream
  };
  const std::vector<Case> cases = {
      {"pipes", false, false, {}, {"--quiet"}, false, false},
      {"report on a terminal", true, false, {}, {"--quiet"}, true, false},
      {"log on a terminal", false, true, {}, {"--quiet"}, false, true},
      {"both on terminals", true, true, {}, {"--quiet"}, true, true},
      {"NO_COLOR set", true, true, {"NO_COLOR=1"}, {"--quiet"}, false, false},
      {"NO_COLOR empty counts as unset", true, true, {"NO_COLOR="}, {"--quiet"}, true, true},
      {"TERM=dumb", true, true, {"TERM=dumb"}, {"--quiet"}, false, false},
      {"TERM unset", true, true, {"TERM"}, {"--quiet"}, true, true},
      {"--no-ansi", true, true, {}, {"--quiet", "--no-ansi"}, false, false},
      {"dashboard on terminals", true, true, {}, {}, true, true},
      {"dashboard into a pipe", false, false, {}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalOptions opts;
    opts.StdoutTTY = c.outTTY;
    opts.StderrTTY = c.errTTY;
    opts.Env = {"NO_COLOR", "TERM=xterm-256color"};
    opts.Env.insert(opts.Env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> args = {"inspect", capture};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const TerminalRun r = RunOnTerminals(args, opts);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    ASSERT_NE(r.Stdout.find("FINAL STATISTICS"), std::string::npos) << r.Stdout;
    ASSERT_NE(r.Stderr.find("capture ends in the middle of record"), std::string::npos) << r.Stderr;
    EXPECT_EQ(hasEscape(r.Stdout), c.wantOut) << r.Stdout;
    EXPECT_EQ(hasEscape(r.Stderr), c.wantErr) << r.Stderr;
    // A file is read before the dashboard's first frame: no screen or cursor
    // control, only colours.
    EXPECT_EQ(r.Stdout.find("\x1b[?25"), std::string::npos);
    EXPECT_EQ(r.Stdout.find("\x1b[2J"), std::string::npos);
  }
}

// --output json writes the document alone: no colour even on a terminal, and
// no progress lines ("Listening on UDP ...") on standard error unless a log
// level asks for them.
TEST(Terminal, JsonOutputKeepsBothStreamsClean) {
  const std::string source = "udp://127.0.0.1:" + std::to_string(testing::FreeUDPPort());
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool wantListening;
  };
  const std::vector<Case> cases = {
      {"default level", {}, false},
      {"--log-level info", {"--log-level", "info"}, true},
      {"--verbose", {"--verbose"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalOptions opts;
    opts.StdoutTTY = opts.StderrTTY = true;
    opts.Env = {"NO_COLOR", "TERM=xterm-256color"};
    std::vector<std::string> args = {"inspect", source, "--output", "json", "--duration", "200ms"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const TerminalRun r = RunOnTerminals(args, opts);
    EXPECT_EQ(r.ExitCode, 5) << r.Stderr;  // nothing was sent
    EXPECT_TRUE(r.Stdout.starts_with("{\n")) << r.Stdout;
    EXPECT_FALSE(hasEscape(r.Stdout));
    if (c.wantListening) {
      EXPECT_NE(r.Stderr.find("Listening on UDP"), std::string::npos) << r.Stderr;
    } else {
      EXPECT_EQ(r.Stderr, "");
    }
  }
}

}  // namespace
}  // namespace kvor::cli
