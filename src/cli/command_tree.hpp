// The command tree: a table of subcommands with their flags and run
// functions, parsed with CLI11 and presented the way the program's users see
// it (help texts, usage on errors, shell completion).
//
// CLI11 tokenises the arguments (long flags with "--x v" and "--x=v", switches
// with an optional "=value", positionals anywhere, "--"). Flag values are kept
// as text by CLI11 and converted here, so that every malformed value is
// reported in one form that names the flag; and help, usage and completion
// texts are written here because their layout is fixed for users and scripts,
// which CLI11's formatter cannot produce.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace kvor::cli {

// A long-only flag bound to a field of a command's flag record. The field's
// value when the tree runs is the flag's default, shown in help. A list of
// texts is a repeatable flag: every occurrence appends its value, in order.
struct FlagDef {
  std::string Name;  // without the leading dashes
  std::string Help;
  std::variant<std::string*, int64_t*, double*, bool*, core::Duration*, std::vector<std::string>*> Target;
  // What shell completion offers for the value: these words, kFileValues for
  // file names, or nothing (a number, an address, a duration).
  std::vector<std::string> Values = {};
  // A duration flag that also takes a bare number, as milliseconds: the
  // form it had before it took units, which scripts still use.
  bool BareMilliseconds = false;
};

// The Values of a flag whose value is a file name.
inline const std::vector<std::string> kFileValues = {"<file>"};

inline constexpr int kAnyArgs = -1;

// What a command's run returns: the process's exit code (0 for success), or
// an error for the command line to print (see Execute).
using ExitCode = core::Result<int>;

struct CommandDef {
  std::string Use;  // "inspect <source>": the name, then what the arguments are
  std::string Short;
  std::string Long;  // empty: help shows Short
  int Args = 0;      // exact count of positional arguments, or kAnyArgs (accepted and ignored)
  std::vector<FlagDef> Flags;
  std::function<ExitCode(const std::vector<std::string>& args)> Run;

  std::string Name() const;
};

struct RootDef {
  std::string Use;  // the program name
  std::string Short;
  std::string Long;
  std::vector<CommandDef> Commands;  // in the order help lists them
  std::string Version;               // what --version prints; empty: no such flag
};

// Parses args (without the program name), runs the chosen command and returns
// the process exit code: the command's own, 0 for help, 1 for any error,
// which is printed on standard error as "Error: <message>" followed by the
// command's usage (without usage for a failure after the run began,
// pipeline::ErrRunFailed). Help, --version and completion scripts go to
// standard output.
//
// Completion knows each command's arguments by their names in its Use line:
// <source> and <input> complete to files and udp://, <file> to files, a
// placeholder with alternatives (<bash|zsh>) to those words, [command] to the
// command names, anything else (<output>, a host:port) to nothing.
int Execute(const RootDef& root, const std::vector<std::string>& args);

// The argument that makes Execute print the manual page of the tree (roff)
// instead of running a command; used by the build, listed nowhere.
inline constexpr std::string_view kManPageCommand = "help-man";
// Writes "Error: <message>" as one line on standard error: how a failure that
// is not a command-line mistake is reported.
void PrintError(const core::Error& e);

// Flag value readers; the error text is the reason after
// `invalid argument "v" for "--flag" flag: `.
core::Result<bool> ParseBool(std::string_view text);
core::Result<int64_t> ParseInt(std::string_view text);
core::Result<double> ParseFloat(std::string_view text);

}  // namespace kvor::cli
