// The command tree as users meet it: the built binary run with arguments,
// checking standard output, standard error and the exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using testing::RunBinary;

// The help line of one flag with runs of spaces collapsed, e.g.
// "--interval duration Display update interval (default 500ms)".
std::string FlagLine(const std::string& help, const std::string& flag) {
  // Searching only after the "Flags:" heading keeps flag names that appear in the long text or the
  // examples from matching. A miss returns a bracketed marker instead of an empty string, so a
  // failed comparison shows what was absent.
  size_t flags = help.find("\nFlags:\n");
  if (flags == std::string::npos) return "<no flags section>";
  // The six-space indent and the trailing space match a flag that has no shorthand and match its
  // name exactly, so "--output" never lands on "--output-pcap". Flags printed as "  -h, --help" do
  // not match this pattern.
  size_t pos = help.find("\n      --" + flag + " ", flags);
  if (pos == std::string::npos) return "<no line for --" + flag + ">";
  // Seven characters are skipped: the line break and the six spaces of indent. This leaves pos on
  // the first "-" of "--flag".
  pos += 7;  // the line break and the indent before "--"
  // On the last line, end is npos, and substr then takes everything up to the end of the help
  // text.
  size_t end = help.find('\n', pos);
  std::string line = help.substr(pos, end - pos);
  // Alignment padding varies with the longest flag, so runs of spaces are collapsed. For example,
  // "--interval duration      Display update interval (default 500ms)" becomes "--interval
  // duration Display update interval (default 500ms)".
  return std::regex_replace(line, std::regex(" +"), " ");
}

// The root command's long text. Root help must begin with it, followed by a blank line and the
// usage block.
const char* kRootLong =
    "kvor-rtpdump is a modern CLI toolkit for RTP/RTCP analysis inspired by legacy rtptools.\n"
    "Supports unicast and multicast UDP, PCAP files, and legacy rtpdump format.\n"
    "\n"
    "Examples:\n"
    "  kvor-rtpdump inspect udp://0.0.0.0:5004\n"
    "  kvor-rtpdump inspect udp://239.1.1.1:5004\n"
    "  kvor-rtpdump inspect capture.pcap\n"
    "  kvor-rtpdump record udp://0.0.0.0:5004 --output-pcap out.pcapng\n"
    "  kvor-rtpdump relay udp://0.0.0.0:5004 127.0.0.1:6004\n";

// Running with no arguments is not an error: help goes to standard output with exit code 0 and
// nothing on standard error.
TEST(CommandTree, NoArgumentsPrintsRootHelp) {
  auto r = RunBinary({});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stderr, "");
  ASSERT_TRUE(r.Stdout.starts_with(std::string(kRootLong) + "\nUsage:\n  kvor-rtpdump [command]\n"))
      << r.Stdout;
  // The seven commands in table order, each with its short text.
  std::string listed = std::regex_replace(r.Stdout, std::regex(" +"), " ");
  // In the space-collapsed text, each command row reads "\n inspect Inspect ...", with one leading
  // space left from the indent. That is why the search below looks for "\n " plus the row.
  size_t at = listed.find("Available Commands:\n");
  ASSERT_NE(at, std::string::npos) << r.Stdout;
  for (const char* line :
       {"inspect Inspect RTP/RTCP traffic and display statistics",
        "pipe Pipe RTP data to stdout for use with ffmpeg/ffplay", "record Record RTP/RTCP traffic to file",
        "replay Replay recorded packets", "relay Relay RTP with optional jitter buffering",
        "sdp Generate SDP from observed stream", "version Print version information"}) {
    // Each search starts where the previous row was found, which enforces table order. If a row is
    // missing, next becomes npos and every later find from npos also fails, so all later rows are
    // reported too.
    size_t next = listed.find(std::string("\n ") + line + "\n", at);
    EXPECT_NE(next, std::string::npos) << line << " missing or out of order in\n" << r.Stdout;
    at = next;
  }
  // --help, -h and "help" print the same text.
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    // The three spellings must produce byte-identical output to the bare invocation, not just the
    // same exit code.
    auto h = RunBinary(args);
    EXPECT_EQ(h.ExitCode, 0) << args[0];
    EXPECT_EQ(h.Stdout, r.Stdout) << args[0];
  }
}

// For every command, "<command> --help" is checked three ways: it starts with the command's long
// text, it has a usage line followed directly by the Flags heading, and it prints each listed flag
// line with its default. "-h" and "help <command>" must print the same text.
TEST(CommandTree, CommandHelpShowsUseLongTextAndFlagDefaults) {
  struct Case {
    std::string command;
    // Only a prefix of the long text is given, so examples further down can change without
    // breaking this test.
    std::string longText;  // whole help text starts with it
    std::string use;
    std::vector<std::string> flagLines;
  };
  // Flag lines are written in the space-collapsed form that FlagLine returns, with the flag's
  // value type between the name and the description.
  const std::vector<Case> cases = {
      {"inspect",
       "Read from UDP, multicast, PCAP, or rtpdump file and output stats + RTCP + anomalies.\n\nSource "
       "formats:\n"
       "  udp://0.0.0.0:5004       - Unicast UDP on port 5004\n",
       "inspect <source>",
       {"--duration duration Analysis duration (0 = until SIGINT)",
        "--interval duration Display update interval (default 500ms)",
        "--output string Output format: console, json or jsonl (a JSON line per --interval, then the final "
        "report) (default \"console\")",
        "--no-ansi Disable ANSI colors",
        "--buffer-size int UDP receive or interface capture buffer size (default 2097152)",
        "--error-threshold float Exit code 2 if loss rate > n%",
        "--log-level string Log level: debug, info, warn, error (default info; warn with --output json or "
        "jsonl)"}},
      {"pipe",
       "Read RTP packets and output to stdout for piping to other tools.\n\n"
       "This command is designed for piping RTP data to ffmpeg, ffplay, or other media tools.\n",
       "pipe <source>",
       {"--pt int Filter by payload type (-1 = all) (default -1)",
        "--ssrc string Filter by SSRC (hex, e.g., 0x12345678)",
        "--payload Output RTP payload only (strip headers)",
        "--reorder-window int Reorder window in packets (default 64)",
        "--log-level string Log level (default \"warn\")"}},
      {"record",
       "Capture RTP/RTCP packets and save to PCAPNG, rtpdump, or JSONL format.\n\nExamples:\n"
       "  kvor-rtpdump record udp://0.0.0.0:5004 --output-pcap out.pcapng\n",
       "record <source>",
       {"--output-pcap string Output PCAPNG file", "--rotate duration File rotation interval"}},
      {"replay",
       "Read PCAP or rtpdump file and replay packets with pacing options.\n"
       "Each stream goes to the port it was sent to, moved by as much as the first datagram's\n"
       "port is moved to the port of --dest, or to the port --port-map gives it.\n\nExamples:\n"
       "  kvor-rtpdump replay capture.pcap --dest 127.0.0.1:5004\n",
       "replay <file>",
       {"--speed float Speed multiplier (default 1)",
        "--pacing string Pacing mode: wallclock, original, rtp-timestamp (default \"original\")",
        "--dest string UDP destination (host:port or udp://host:port); the first stream's port",
        "--loop Loop playback"}},
      {"relay",
       "Relay RTP packets between UDP endpoints with optional reordering and jitter "
       "buffering.\n\nExamples:\n",
       "relay <input> <output>",
       {"--drop-late Drop late packets (default true)",
        "--jitter-buffer duration Jitter buffer latency; a bare number is milliseconds (0 = disabled) "
        "(default "
        "100ms)",
        "--mirror Mirror mode (output both raw and fixed)"}},
      {"sdp",
       "Observe RTP stream briefly and generate a minimal SDP description.\n\nExamples:\n"
       "  kvor-rtpdump sdp udp://0.0.0.0:5004\n  kvor-rtpdump sdp udp://239.1.1.1:5004 --iface eth0\n\n",
       "sdp <source>",
       {"--duration duration Observation duration (default 5s)",
        "--iface string Network interface for multicast"}},
      {"version", "Print version information\n\n", "version", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = RunBinary({c.command, "--help"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stderr, "");
    // A prefix check, so the help text must open with the long text and have nothing before it.
    EXPECT_TRUE(r.Stdout.starts_with(c.longText)) << r.Stdout;
    // One blank line separates the long text from Usage, and Flags follows right after the usage
    // line with a blank line in between.
    EXPECT_NE(r.Stdout.find("\n\nUsage:\n  kvor-rtpdump " + c.use + " [flags]\n\nFlags:\n"),
              std::string::npos)
        << r.Stdout;
    // Help is the one flag checked in its shorthand form, which FlagLine's six-space pattern would
    // not find.
    EXPECT_NE(r.Stdout.find("  -h, --help"), std::string::npos) << r.Stdout;
    // The flag name is cut from the expected line. For "--interval duration ...", find(' ') is 10,
    // so substr(2, 8) gives "interval". For a switch such as "--no-ansi Disable ANSI colors", it
    // gives "no-ansi".
    for (const auto& want : c.flagLines)
      EXPECT_EQ(FlagLine(r.Stdout, want.substr(2, want.find(' ') - 2)), want);
    // The other ways of asking give the same text.
    EXPECT_EQ(RunBinary({c.command, "-h"}).Stdout, r.Stdout);
    // The "help" command with the command name as its argument must match the flag-based help
    // exactly.
    EXPECT_EQ(RunBinary({"help", c.command}).Stdout, r.Stdout);
  }
}

// The first lines of a command-line error: "Error: <message>" then usage.
struct ErrorCase {
  // Label shown by SCOPED_TRACE when a case fails.
  std::string name;
  // Full argument vector, command name included.
  std::vector<std::string> args;
  // Text after "Error: " on the first line of standard error.
  std::string message;
  // Usage string as printed after "kvor-rtpdump " and before " [flags]".
  std::string use;  // the usage that follows the error line
};

// Command-line errors exit with 1 and write nothing to standard output. Standard error opens with
// the error line, then usage follows immediately with no blank line, then a blank line and the
// Flags heading.
void ExpectUsageError(const ErrorCase& c) {
  SCOPED_TRACE(c.name);
  auto r = RunBinary(c.args);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_TRUE(r.Stderr.starts_with("Error: " + c.message + "\nUsage:\n  kvor-rtpdump " + c.use +
                                   " [flags]\n\nFlags:\n"))
      << r.Stderr;
}

// Each command's positional count is exact: both too few and too many are rejected, and flags do
// not count as positionals.
TEST(CommandTree, WrongArgumentCountIsAnErrorWithUsage) {
  const std::vector<ErrorCase> cases = {
      {"relay with one",
       {"relay", "udp://0.0.0.0:5004"},
       "accepts 2 arg(s), received 1",
       "relay <input> <output>"},
      {"relay with three",
       {"relay", "a", "b", "c"},
       "accepts 2 arg(s), received 3",
       "relay <input> <output>"},
      {"inspect with none", {"inspect"}, "accepts 1 arg(s), received 0", "inspect <source>"},
      {"inspect with two",
       {"inspect", "a.pcap", "b.pcap"},
       "accepts 1 arg(s), received 2",
       "inspect <source>"},
      {"sdp with none, flags only",
       {"sdp", "--duration", "1s"},
       "accepts 1 arg(s), received 0",
       "sdp <source>"},
      {"after -- counts too", {"pipe", "a", "--", "-b"}, "accepts 1 arg(s), received 2", "pipe <source>"},
  };
  // Each case runs the binary once and checks exit code, empty standard output and the error
  // prefix.
  for (const auto& c : cases) ExpectUsageError(c);
}

// Each malformed flag must produce an error line that names the flag and, for value errors, quotes
// the rejected value and gives the parse failure. The cases cover an unknown flag or shorthand, a
// typo near a real flag, another command's flag, and durations, integers, decimals and booleans
// that do not parse.
TEST(CommandTree, BadFlagsAreErrorsNamingTheFlag) {
  const std::vector<ErrorCase> cases = {
      {"unknown flag", {"inspect", "x.pcap", "--bogus"}, "unknown flag: --bogus", "inspect <source>"},
      {"unknown flag with value",
       {"relay", "--fast=1", "a", "b"},
       "unknown flag: --fast",
       "relay <input> <output>"},
      {"unknown short flag", {"record", "-o", "x"}, "unknown shorthand flag: 'o' in -o", "record <source>"},
      // A typo names the nearest flag of the command.
      {"flag with a letter missing",
       {"inspect", "x.pcap", "--jiter-threshold", "5"},
       "unknown flag: --jiter-threshold (did you mean --jitter-threshold?)",
       "inspect <source>"},
      {"flag with two letters swapped",
       {"replay", "f", "--dset=127.0.0.1:5004"},
       "unknown flag: --dset (did you mean --dest?)",
       "replay <file>"},
      {"flag of another command",
       {"pipe", "x", "--duration", "1s"},
       "unknown flag: --duration",
       "pipe <source>"},
      {"malformed duration",
       {"inspect", "x.pcap", "--interval", "abc"},
       "invalid argument \"abc\" for \"--interval\" flag: invalid duration \"abc\"",
       "inspect <source>"},
      {"duration without unit",
       {"record", "x", "--duration=10"},
       "invalid argument \"10\" for \"--duration\" flag: invalid duration \"10\"",
       "record <source>"},
      {"malformed integer",
       {"inspect", "x", "--buffer-size", "2M"},
       "invalid argument \"2M\" for \"--buffer-size\" flag: not an integer",
       "inspect <source>"},
      {"integer out of range",
       {"pipe", "x", "--pt", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--pt\" flag: integer out of range",
       "pipe <source>"},
      {"malformed decimal",
       {"replay", "f", "--speed", "fast"},
       "invalid argument \"fast\" for \"--speed\" flag: not a number",
       "replay <file>"},
      {"non-finite decimal",
       {"inspect", "x", "--jitter-threshold", "nan"},
       "invalid argument \"nan\" for \"--jitter-threshold\" flag: not a finite number",
       "inspect <source>"},
      {"malformed switch",
       {"relay", "a", "b", "--drop-late=maybe"},
       "invalid argument \"maybe\" for \"--drop-late\" flag: not a boolean (true or false)",
       "relay <input> <output>"},
      {"missing value", {"replay", "f", "--dest"}, "flag needs an argument: --dest", "replay <file>"},
      {"empty duration",
       {"sdp", "x", "--duration="},
       "invalid argument \"\" for \"--duration\" flag: invalid duration \"\"",
       "sdp <source>"},
  };
  // The command-level cases share the usage check. The root-level typo below is checked separately
  // because its usage text differs.
  for (const auto& c : cases) ExpectUsageError(c);
  // A typo at the root is matched against the root's own flags, here --version.
  const auto root = RunBinary({"--verison"});
  EXPECT_EQ(root.ExitCode, 1);
  // Only the opening is checked, since the root's usage block differs from a command's.
  EXPECT_TRUE(root.Stderr.starts_with("Error: unknown flag: --verison (did you mean --version?)\nUsage:\n"))
      << root.Stderr;
}

// An unknown command gets a different error form: exactly two lines, the error with an optional
// nearest-name hint and a pointer to --help, and no usage block. When no command is close enough,
// the hint is an empty string.
TEST(CommandTree, UnknownCommandPrintsHint) {
  struct Case {
    std::vector<std::string> args;
    std::string name, hint;
  };
  // "help inspectt" goes through the same lookup as running "inspectt" directly and gives the same
  // message.
  const Case cases[] = {
      {{"inspectt", "x"}, "inspectt", " (did you mean inspect?)"},
      {{"help", "inspectt"}, "inspectt", " (did you mean inspect?)"},
      {{"rplay", "x"}, "rplay", " (did you mean replay?)"},
      {{"reley", "a", "b"}, "reley", " (did you mean relay?)"},
      {{"sdpp", "x"}, "sdpp", " (did you mean sdp?)"},
      {{"analyse", "x"}, "analyse", ""},  // nothing near: no guess
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "Error: unknown command \"" + c.name + "\" for \"kvor-rtpdump\"" + c.hint +
                            "\nRun 'kvor-rtpdump --help' for usage.\n");
  }
}

// The version output must be exactly five lines. The version command ignores extra arguments, and
// the --version flag prints the same lines.
TEST(CommandTree, VersionPrintsFiveLines) {
  // The second vector checks that surplus positionals after "version" are accepted rather than
  // rejected as an argument-count error.
  for (auto args :
       std::vector<std::vector<std::string>>{{"version"}, {"version", "extra", "args"}, {"--version"}}) {
    auto r = RunBinary(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stderr, "");
    // KVOR_VERSION is a string literal, so it is spliced into the regex by adjacent-literal
    // concatenation. The whole output must match, trailing newline included.
    EXPECT_TRUE(std::regex_match(r.Stdout, std::regex("kvor-rtpdump " KVOR_VERSION "\n"
                                                      "  Git Commit: [^\n]+\n"
                                                      "  Build Date: [^\n]+\n"
                                                      "  (GCC|Clang) Version: [0-9][^\n]*\n"
                                                      "  OS/Arch:    [a-z]+/[a-z0-9]+\n")))
        << r.Stdout;
#if defined(__linux__) && defined(__x86_64__)
    // On this platform the architecture is printed as "amd64", not "x86_64".
    EXPECT_TRUE(r.Stdout.ends_with("  OS/Arch:    linux/amd64\n")) << r.Stdout;
#endif
  }
}

// The commit and the build date are real: the commit the sources were
// configured at (when they are a git checkout) and the day of configuring.
TEST(CommandTree, VersionNamesTheCommitAndBuildDate) {
  // The two values are taken from the version output and checked against the date format and,
  // where possible, the git repository.
  auto r = RunBinary({"version"});
  std::smatch m;
  // Group 1 captures the commit and group 2 the build date, from adjacent lines.
  ASSERT_TRUE(std::regex_search(r.Stdout, m, std::regex("Git Commit: ([^\n]+)\n  Build Date: ([^\n]+)\n")))
      << r.Stdout;
  const std::string commit = m[1], date = m[2];
  // A loose YYYY-MM-DD shape: the century is 20, the month starts with 0 or 1, and the day starts
  // with 0 to 3.
  EXPECT_TRUE(std::regex_match(date, std::regex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]"))) << date;
  // A nonzero exit from "rev-parse --git-dir" means the source folder is not a repository, so only
  // the date can be checked.
  if (testing::RunCommand({"git", "-C", KVOR_SOURCE_DIR, "rev-parse", "--git-dir"}) != 0)
    GTEST_SKIP() << "the sources are not a git checkout: the commit is " << commit;
  // The commit is an abbreviated or full lowercase hex object name.
  EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{7,40}"))) << commit;
  // "cat-file -e" exits with 0 only when the object exists. The "^{commit}" suffix also requires
  // it to resolve to a commit.
  EXPECT_EQ(testing::RunCommand({"git", "-C", KVOR_SOURCE_DIR, "cat-file", "-e", commit + "^{commit}"}), 0)
      << commit << " is no commit of " << KVOR_SOURCE_DIR;
}

// The bash completion script, sourced into a real bash, in a folder with a
// few files. Each case gives COMP_WORDS as bash splits a command line (it
// makes ":" and "=" words of their own); the last word is being completed.
TEST(CommandTree, BashCompletionOffersWhatEachPlaceTakes) {
  // The temporary folder holds the generated script and a small file tree that file completion
  // lists.
  testing::TempDir dir;
  auto script = RunBinary({"completion", "bash"});
  ASSERT_EQ(script.ExitCode, 0) << script.Stderr;
  const std::string path = dir.File("kvor.bash");
  // The script is written exactly as the binary printed it, so it can be sourced.
  testing::WriteFile(path, std::vector<uint8_t>(script.Stdout.begin(), script.Stdout.end()));
  const std::string files = dir.File("files");
  // File completion below expects exactly three candidates: a.pcap, b.rtpdump and the caps folder.
  std::filesystem::create_directories(files + "/caps");
  testing::WriteFile(files + "/a.pcap", {});
  testing::WriteFile(files + "/b.rtpdump", {});

  struct Case {
    // Words are separated by single spaces, as bash would split the command line.
    std::string words;  // the words; a final space leaves an empty word to complete
    std::string want;   // candidates, sorted, one per line
  };
  // Each case fixes the words and checks the sorted candidates. An empty want means the completion
  // function must offer nothing.
  const std::vector<Case> cases = {
      // Commands, and each command's flags.
      {"kvor-rtpdump ins", "inspect\n"},
      {"kvor-rtpdump re", "record\nrelay\nreplay\n"},
      {"kvor-rtpdump --ver", "--version\n"},
      {"kvor-rtpdump inspect --dur", "--duration\n"},
      {"kvor-rtpdump inspect x.pcap --no", "--no-ansi\n"},
      {"kvor-rtpdump relay --drop-late = false a --mi", "--mirror\n"},
      {"kvor-rtpdump record --output-", "--output-jsonl\n--output-pcap\n--output-rtpdump\n"},
      {"kvor-rtpdump pipe --dur", ""},  // pipe has no --duration
      {"kvor-rtpdump help sd", "sdp\n"},
      {"kvor-rtpdump completion ", "bash\nzsh\n"},
      // After a flag that takes a value: its values, or nothing at all.
      {"kvor-rtpdump inspect --output ", "console\njson\njsonl\n"},
      {"kvor-rtpdump inspect x.pcap --log-level w", "warn\n"},
      {"kvor-rtpdump pipe - --log-level ", "debug\nerror\ninfo\nwarn\n"},
      {"kvor-rtpdump inspect --output = j", "json\njsonl\n"},  // --output=j
      {"kvor-rtpdump inspect --output = ", "console\njson\njsonl\n"},
      {"kvor-rtpdump replay x --pacing o", "original\n"},
      {"kvor-rtpdump inspect --duration ", ""},
      {"kvor-rtpdump inspect --iface ", ""},
      {"kvor-rtpdump pipe x --ssrc ", ""},
      {"kvor-rtpdump record x --output-pcap ", "a.pcap\nb.rtpdump\ncaps\n"},
      {"kvor-rtpdump inspect x --html ", "a.pcap\nb.rtpdump\ncaps\n"},
      {"kvor-rtpdump inspect --output json --q", "--quiet\n"},
      // Sources: files and udp://; a file argument: files; an address: nothing.
      {"kvor-rtpdump inspect ", "a.pcap\nb.rtpdump\ncaps\nudp://\n"},
      {"kvor-rtpdump inspect --output json ", "a.pcap\nb.rtpdump\ncaps\nudp://\n"},
      {"kvor-rtpdump inspect u", "udp://\n"},
      {"kvor-rtpdump inspect udp :", "//\n"},  // udp: -- bash replaces what follows the ":"
      {"kvor-rtpdump pipe a", "a.pcap\n"},
      {"kvor-rtpdump replay ", "a.pcap\nb.rtpdump\ncaps\n"},
      {"kvor-rtpdump relay udp : //0.0.0.0 : 5004 ", ""},
      {"kvor-rtpdump inspect x.pcap ", ""},  // inspect takes one source
      {"kvor-rtpdump version ", ""},
  };
  // Each case runs a fresh bash that sources the script, sets COMP_WORDS and COMP_CWORD, and calls
  // the completion function directly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::string words;
    for (char ch : c.words) words += ch == ':' ? std::string("\":\"") : std::string(1, ch);
    // COMP_CWORD indexes the word being completed (possibly empty).
    std::string cmd = "bash -c 'cd " + files + " && source " + path + "; COMP_WORDS=(" + words +
                      (c.words.ends_with(" ") ? "\"\"" : "") +
                      "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kvor_rtpdump; "
                      "for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done | LC_ALL=C sort' 2>&1";
    // The shell's standard error is merged into the pipe, so an error from sourcing the script
    // shows up in out.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // A nonzero status from the shell fails the case and prints whatever the shell wrote.
    ASSERT_EQ(pclose(p), 0) << out;
    EXPECT_EQ(out, c.want);
  }
  // The function is registered for the program name, without readline's
  // file-name fallback (which would offer files after --output).
  FILE* p = popen(("bash -c 'source " + path + "; complete -p kvor-rtpdump' 2>&1").c_str(), "r");
  // The check that follows inspects the `complete -p` registration, separate from the candidate
  // cases above.
  ASSERT_NE(p, nullptr);
  // The buffer is zeroed, so a short or missing read still leaves a terminated string.
  char line[256] = {};
  // Only the first line is read, since "complete -p" prints one line per registered name.
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  // The exact line shows that the function is bound to the program name with no "-o default" or
  // similar option.
  EXPECT_EQ(std::string(line), "complete -F _kvor_rtpdump kvor-rtpdump\n");
}

}  // namespace
}  // namespace kvor::cli
