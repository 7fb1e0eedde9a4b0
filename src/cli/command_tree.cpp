#include "cli/command_tree.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include "cli/validate.hpp"
#include "core/fd.hpp"
#include "core/format.hpp"

namespace kvor::cli {

namespace {

constexpr std::string_view kHelpHelp = "help for ";

// --- flag values -------------------------------------------------------------

// Type word shown after the flag name in help; switches show none.
std::string kindName(const FlagDef& f) {
  struct V {
    std::string operator()(std::string*) const { return "string"; }
    std::string operator()(int64_t*) const { return "int"; }
    std::string operator()(double*) const { return "float"; }
    std::string operator()(bool*) const { return ""; }
    std::string operator()(core::Duration*) const { return "duration"; }
    std::string operator()(std::vector<std::string>*) const { return "strings"; }
  };
  return std::visit(V{}, f.Target);
}

bool isList(const FlagDef& f) { return std::holds_alternative<std::vector<std::string>*>(f.Target); }

bool isSwitch(const FlagDef& f) { return std::holds_alternative<bool*>(f.Target); }

std::string formatFloat(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The "(default ...)" suffix of a flag's help line; zero values show none.
std::string defaultSuffix(const FlagDef& f) {
  struct V {
    std::string operator()(std::string* p) const { return p->empty() ? "" : " (default \"" + *p + "\")"; }
    std::string operator()(int64_t* p) const {
      return *p == 0 ? "" : " (default " + std::to_string(*p) + ")";
    }
    std::string operator()(double* p) const { return *p == 0 ? "" : " (default " + formatFloat(*p) + ")"; }
    std::string operator()(bool* p) const { return *p ? " (default true)" : ""; }
    std::string operator()(core::Duration* p) const {
      return p->count() == 0 ? "" : " (default " + core::FormatDuration(*p) + ")";
    }
    std::string operator()(std::vector<std::string>* p) const {
      std::string all;
      for (const auto& v : *p) all += (all.empty() ? "" : ",") + v;
      return all.empty() ? "" : " (default \"" + all + "\")";
    }
  };
  return std::visit(V{}, f.Target);
}

// Converts a flag's text into its field.
core::Status assign(const FlagDef& f, const std::string& text) {
  struct V {
    const std::string& text;
    bool bareMilliseconds;
    core::Status operator()(std::string* p) const {
      *p = text;
      return {};
    }
    core::Status operator()(int64_t* p) const {
      auto v = ParseInt(text);
      if (!v) return std::unexpected(v.error());
      *p = *v;
      return {};
    }
    core::Status operator()(double* p) const {
      auto v = ParseFloat(text);
      if (!v) return std::unexpected(v.error());
      *p = *v;
      return {};
    }
    core::Status operator()(bool* p) const {
      auto v = ParseBool(text);
      if (!v) return std::unexpected(v.error());
      *p = *v;
      return {};
    }
    core::Status operator()(core::Duration* p) const {
      const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
      if (bareMilliseconds && text.size() > digits &&
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits), text.end(),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        auto ms = ParseInt(text);
        if (!ms) return std::unexpected(ms.error());
        *p = std::chrono::milliseconds(*ms);
        return {};
      }
      auto v = core::ParseDuration(text);
      if (!v) return std::unexpected(v.error());
      *p = *v;
      return {};
    }
    core::Status operator()(std::vector<std::string>* p) const {
      p->push_back(text);  // the command checks the values themselves
      return {};
    }
  };
  auto st = std::visit(V{text, f.BareMilliseconds}, f.Target);
  if (!st) {
    return core::Fail(core::Format("invalid argument \"%s\" for \"--%s\" flag: %s", text.c_str(),
                                   f.Name.c_str(), st.error().what()));
  }
  return {};
}

// --- texts -------------------------------------------------------------------

std::string padRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

CommandDef completionCommand() {
  CommandDef c;
  c.Use = "completion <bash|zsh>";
  c.Short = "Print a shell completion script";
  c.Long =
      "Print a completion script for bash or zsh on standard output.\n\n"
      "Examples:\n"
      "  source <(kvor-rtpdump completion bash)\n"
      "  kvor-rtpdump completion bash > /etc/bash_completion.d/kvor-rtpdump\n"
      "  kvor-rtpdump completion zsh > \"${fpath[1]}/_kvor-rtpdump\"";
  c.Args = 1;
  return c;
}

CommandDef helpCommand() {
  CommandDef c;
  c.Use = "help [command]";
  c.Short = "Help about any command";
  c.Long = "Help shows the help text of any command.";
  c.Args = kAnyArgs;
  return c;
}

// Every command the root lists (the table's, then the built-in ones), with the
// flag defaults as they were before any argument was parsed: help printed
// after a parse must not show the values the user just gave as defaults.
class Tree {
 public:
  explicit Tree(const RootDef& root) : root_(root), builtins_{completionCommand(), helpCommand()} {
    for (const auto& c : root_.Commands) listed_.push_back(&c);
    for (const auto& c : builtins_) listed_.push_back(&c);
    for (const auto* c : listed_) {
      for (const auto& f : c->Flags) defaults_[&f] = defaultSuffix(f);
    }
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const RootDef& Root() const { return root_; }
  const std::vector<const CommandDef*>& Listed() const { return listed_; }
  const CommandDef* Find(std::string_view name) const {
    for (const auto* c : listed_) {
      if (c->Name() == name) return c;
    }
    return nullptr;
  }
  const std::string& Default(const FlagDef& f) const { return defaults_.at(&f); }

 private:
  const RootDef& root_;
  std::vector<CommandDef> builtins_;
  std::vector<const CommandDef*> listed_;
  std::map<const FlagDef*, std::string> defaults_;
};

// The Flags section; the root's lists --version too when it has one.
std::string flagLines(const Tree& tree, const std::vector<FlagDef>& flags, const std::string& helpFor,
                      bool version = false) {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  for (const auto& f : flags) {
    std::string left = "      --" + f.Name;
    std::string kind = kindName(f);
    if (!kind.empty()) left += " " + kind;
    lines.push_back({left, f.Help + tree.Default(f)});
  }
  lines.push_back({"  -h, --help", std::string(kHelpHelp) + helpFor});
  if (version) lines.push_back({"      --version", "version for " + helpFor});
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) out += padRight(l.left, width) + "   " + l.right + "\n";
  return out;
}

std::string usageTextOf(const Tree& tree, const CommandDef* cmd) {
  const RootDef& root = tree.Root();
  std::string out = "Usage:\n";
  if (!cmd) {
    out += "  " + root.Use + " [command]\n\n";
    out += "Available Commands:\n";
    size_t width = 0;
    for (const auto* c : tree.Listed()) width = std::max(width, c->Name().size());
    for (const auto* c : tree.Listed()) out += "  " + padRight(c->Name(), width) + "   " + c->Short + "\n";
    out += "\nFlags:\n" + flagLines(tree, {}, root.Use, !root.Version.empty());
    out += "\nUse \"" + root.Use + " [command] --help\" for more information about a command.\n";
    return out;
  }
  out += "  " + root.Use + " " + cmd->Use + " [flags]\n\n";
  out += "Flags:\n" + flagLines(tree, cmd->Flags, cmd->Name());
  return out;
}

std::string helpTextOf(const Tree& tree, const CommandDef* cmd) {
  const std::string& lng = cmd ? cmd->Long : tree.Root().Long;
  const std::string& shrt = cmd ? cmd->Short : tree.Root().Short;
  std::string text = lng.empty() ? shrt : lng;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n\n" + usageTextOf(tree, cmd);
}

// A shell-safe function name from the program name.
std::string shellIdent(const std::string& s) {
  std::string out;
  for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// Joins words with single spaces.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// What an argument of a command completes to, from its placeholder in the Use
// line (see Execute): "<source>", "<file>", a word list, or empty.
std::string argumentKind(const Tree& tree, std::string_view placeholder) {
  if (placeholder == "<source>" || placeholder == "<input>") return "<source>";
  if (placeholder == "<file>") return "<file>";
  if (placeholder == "[command]") {
    std::vector<std::string> names;
    for (const auto* c : tree.Listed()) names.push_back(c->Name());
    return joined(names);
  }
  if (placeholder.size() > 2 && placeholder.front() == '<' && placeholder.back() == '>' &&
      placeholder.find('|') != std::string_view::npos) {
    std::string words(placeholder.substr(1, placeholder.size() - 2));
    std::replace(words.begin(), words.end(), '|', ' ');
    return words;
  }
  return "";
}

// The placeholders of a Use line: the words after the command's name.
std::vector<std::string> placeholders(const CommandDef& c) {
  std::vector<std::string> out;
  size_t at = c.Use.find(' ');
  while (at != std::string::npos) {
    const size_t next = c.Use.find(' ', at + 1);
    out.push_back(c.Use.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return out;
}

// Every occurrence of what in text replaced by with.
std::string replaced(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The completion function of bashScript; @FN@ is its name, @FLAG_CASES@ the
// case arms that list each command's flags, @COMMANDS@ the command names.
constexpr std::string_view kBashMain = R"(@FN@() {
  local words=() i w
  for ((i = 1; i <= COMP_CWORD; i++)); do
    w="${COMP_WORDS[i]}"
    if ((${#words[@]})) && [[ "$w" == [:=] || "${words[-1]}" == *[:=] ]]; then
      words[-1]+="$w"
    else
      words+=("$w")
    fi
  done
  local cur="${words[-1]}" cmd="" arg=0 flag="" kind prefix=""
  for ((i = 0; i < ${#words[@]} - 1; i++)); do
    w="${words[i]}"
    if [[ -n "$flag" ]]; then
      flag=""
    elif [[ "$w" == --*=* ]]; then
      :
    elif [[ "$w" == -* ]]; then
      @FN@_flag "$cmd" "$w" >/dev/null && flag="$w"
    elif [[ -z "$cmd" ]]; then
      cmd="$w"
    else
      arg=$((arg + 1))
    fi
  done
  if [[ -n "$flag" ]]; then
    kind=$(@FN@_flag "$cmd" "$flag")
  elif [[ "$cur" == --*=* ]]; then
    prefix="${cur%%=*}="
    kind=$(@FN@_flag "$cmd" "${cur%%=*}") || kind=""
  elif [[ "$cur" == -* ]]; then
    case "$cmd" in
@FLAG_CASES@
      *) kind="--help -h" ;;
    esac
  elif [[ -z "$cmd" ]]; then
    kind="@COMMANDS@"
  else
    kind=$(@FN@_arg "$cmd" "$arg")
  fi
  local value="${cur#"$prefix"}"
  COMPREPLY=()
  case "$kind" in
    "") return 0 ;;
    "<file>" | "<source>")
      [[ "$kind" == "<source>" ]] && COMPREPLY=($(compgen -W "udp://" -- "$value"))
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$value")
      # udp:// goes on with the address; file names get readline's care
      # (a slash after a folder), which would quote the ":" of udp://.
      if [[ "${COMPREPLY[*]}" == "udp://" ]]; then
        compopt -o nospace 2>/dev/null
      elif [[ " ${COMPREPLY[*]} " != *" udp:// "* ]]; then
        compopt -o filenames 2>/dev/null
      fi ;;
    *) COMPREPLY=($(compgen -W "$kind" -- "$value")) ;;
  esac
  COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  # bash replaces only what follows the last ":" or "=" of a word it split.
  if [[ "$cur" != "${COMP_WORDS[COMP_CWORD]}" ]]; then
    local split="${cur%"${cur##*[:=]}"}"
    COMPREPLY=("${COMPREPLY[@]#"$split"}")
  fi
}
)";

// The bash completion function. It works on the words as typed (bash splits
// "udp://h:p" and "--output=json" at ":" and "=", so they are joined again)
// and offers, for the word being completed:
//   - after a flag that takes a value (or in "--flag=..."): that flag's
//     values, file names for a file flag, otherwise nothing;
//   - for a word starting with "-": the command's flags;
//   - in first position: the command names;
//   - for a positional argument: what its placeholder names (files and
//     udp:// for a source).
// Candidates are whole words; where bash split the word, only the part after
// the last ":" or "=" is replaced, so that part is what is returned.
std::string bashScript(const Tree& tree) {
  const std::string& prog = tree.Root().Use;
  const std::string fn = "_" + shellIdent(prog);
  std::vector<std::string> names;
  for (const auto* c : tree.Listed()) names.push_back(c->Name());
  std::vector<std::string> rootFlags = {"--help", "-h"};
  if (!tree.Root().Version.empty()) rootFlags.push_back("--version");

  std::string out;
  out += "# bash completion for " + prog + "\n";
  out += "# Load it with: source <(" + prog + " completion bash)\n";

  out += "\n# What the value of flag $2 of command $1 completes to; fails for a switch\n";
  out += "# or an unknown flag, which take no value.\n";
  out += fn + "_flag() {\n";
  out += "  case \"$1 $2\" in\n";
  for (const auto* c : tree.Listed()) {
    for (const auto& f : c->Flags) {
      if (isSwitch(f)) continue;
      out += "    \"" + c->Name() + " --" + f.Name + "\") echo \"" + joined(f.Values) + "\" ;;\n";
    }
  }
  out += "    *) return 1 ;;\n";
  out += "  esac\n";
  out += "}\n";

  out += "\n# What positional argument $2 (from 0) of command $1 completes to.\n";
  out += fn + "_arg() {\n";
  out += "  case \"$1 $2\" in\n";
  for (const auto* c : tree.Listed()) {
    const std::vector<std::string> args = placeholders(*c);
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string kind = argumentKind(tree, args[i]);
      if (!kind.empty())
        out += "    \"" + c->Name() + " " + std::to_string(i) + "\") echo \"" + kind + "\" ;;\n";
    }
  }
  out += "  esac\n";
  out += "}\n";

  std::string flagCases;
  for (const auto* c : tree.Listed()) {
    std::string flags;
    for (const auto& f : c->Flags) flags += "--" + f.Name + " ";
    flagCases += "      " + c->Name() + ") kind=\"" + flags + "--help -h\" ;;\n";
  }
  flagCases += "      \"\") kind=\"" + joined(rootFlags) + "\" ;;\n";
  std::string main = replaced(std::string(kBashMain), "@FN@", fn);
  main = replaced(main, "@FLAG_CASES@\n", flagCases);
  out += "\n" + replaced(main, "@COMMANDS@", joined(names));
  out += "complete -F " + fn + " " + prog + "\n";
  return out;
}

// --- manual page ---------------------------------------------------------------

// Text as roff reads it: a backslash and a hyphen written so that they print
// as themselves, and a line that would start with a control character kept
// as text.
std::string roffText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A help text as man shows it: lines indented by two spaces (examples,
// source forms) stay as written in an indented block; other lines are
// filled into paragraphs, an empty line between two.
std::string roffParagraphs(const std::string& text) {
  std::string out;
  bool literal = false;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    const bool indented = line.starts_with("  ");
    if (indented != literal) {
      out += indented ? ".RS 2\n.nf\n" : ".fi\n.RE\n";
      literal = indented;
    }
    if (line.empty()) {
      if (!literal) out += ".PP\n";
    } else {
      out += roffText(indented ? line.substr(2) : line) + "\n";
    }
    if (end == text.size()) break;
  }
  if (literal) out += ".fi\n.RE\n";
  return out;
}

// The manual page (man(7) macros) of the whole tree, from the same texts as
// --help: the root's description, then each command with its own
// description and flags. Generated at build time, so it cannot drift from
// the program.
std::string manPage(const Tree& tree) {
  const RootDef& root = tree.Root();
  const std::string version = root.Version.substr(0, root.Version.find('\n'));
  std::string upper;
  for (char c : root.Use) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = ".TH " + roffText(upper) + " 1 \"\" \"" + roffText(version) + "\" \"User Commands\"\n";
  out += ".SH NAME\n" + roffText(root.Use) + " \\- " + roffText(root.Short) + "\n";
  out += ".SH SYNOPSIS\n.B " + roffText(root.Use) + "\n.I command\n[\\fIflags\\fR] [\\fIarguments\\fR]\n";
  out += ".SH DESCRIPTION\n" + roffParagraphs(root.Long);
  out += ".SH COMMANDS\n";
  for (const auto* c : tree.Listed()) {
    out += ".SS \"" + roffText(c->Use) + "\"\n";
    out += roffParagraphs(c->Long.empty() ? c->Short : c->Long);
    for (const auto& f : c->Flags) {
      out += ".TP\n\\fB\\-\\-" + roffText(f.Name) + "\\fR";
      const std::string kind = kindName(f);
      if (!kind.empty()) out += " \\fI" + roffText(kind) + "\\fR";
      out += "\n" + roffText(f.Help + tree.Default(f)) + "\n";
    }
    out += ".TP\n.B \\-h, \\-\\-help\n" + roffText(std::string(kHelpHelp) + c->Name()) + "\n";
  }
  out += ".SH SHELL COMPLETION\n";
  out += roffParagraphs(
      "Bash and zsh complete commands, flags, flag values and sources with the script that\n"
      "\"" +
      root.Use + " completion bash\" or \"" + root.Use +
      " completion zsh\" prints; an installed copy is\nloaded by the shell by itself.");
  return out;
}

// --- parsing -----------------------------------------------------------------

// One command's CLI11 registration: raw flag texts, positionals, help switch.
struct Bound {
  const CommandDef* spec = nullptr;
  CLI::App* app = nullptr;
  std::vector<CLI::Option*> options;
  std::vector<std::vector<std::string>> raw;  // every occurrence's text, per flag
  std::vector<std::string> positionals;
  bool help = false;
};

void bind(CLI::App* app, Bound& b) {
  b.app = app;
  app->set_help_flag();
  app->allow_extras();
  b.raw.resize(b.spec->Flags.size());
  for (size_t i = 0; i < b.spec->Flags.size(); ++i) {
    const auto& f = b.spec->Flags[i];
    CLI::Option* o = nullptr;
    if (isSwitch(f)) {
      // A bare switch reads as "true"; "--x=false" gives its own text.
      o = app->add_flag("--" + f.Name + "{true}", b.raw[i]);
    } else {
      o = app->add_option("--" + f.Name, b.raw[i])->expected(1)->allow_extra_args(false);  // one value each
    }
    // A list flag keeps every occurrence's value, any other the last.
    o->multi_option_policy(isList(f) ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::TakeLast);
    b.options.push_back(o);
  }
  app->add_option("args", b.positionals)->expected(0, 1 << 20);
  app->add_flag("-h,--help", b.help);
}

// Edits (insertions, deletions, substitutions and swaps of two neighbours)
// between a and b: the optimal string alignment distance.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// " (did you mean X?)" with the candidate nearest to typed, or nothing when
// none is near: at most 2 edits, or a third of the name's length for
// longer names. The first of equally near candidates wins.
std::string suggestion(std::string_view typed, const std::vector<std::string>& candidates) {
  const std::string* best = nullptr;
  size_t bestDistance = 0;
  for (const std::string& c : candidates) {
    const size_t d = editDistance(typed, c);
    if (d <= std::max<size_t>(2, c.size() / 3) && (!best || d < bestDistance)) {
      best = &c;
      bestDistance = d;
    }
  }
  return best ? " (did you mean " + *best + "?)" : "";
}

// The long flags a command (or the root, for null) takes, as typed.
std::vector<std::string> flagNames(const Tree& tree, const CommandDef* cmd) {
  std::vector<std::string> names;
  if (cmd) {
    for (const auto& f : cmd->Flags) names.push_back("--" + f.Name);
  } else if (!tree.Root().Version.empty()) {
    names.push_back("--version");
  }
  names.push_back("--help");
  return names;
}

// The error for a leftover argument CLI11 did not know, with the nearest
// flag of the command when one is near.
std::string unknownFlag(const Tree& tree, const CommandDef* cmd, const std::string& arg) {
  if (arg.starts_with("--")) {
    const std::string name = arg.substr(0, arg.find('='));
    return "unknown flag: " + name + suggestion(name, flagNames(tree, cmd));
  }
  if (arg.size() >= 2) return core::Format("unknown shorthand flag: '%c' in %s", arg[1], arg.c_str());
  return "unknown flag: " + arg;
}

// CLI11 reports a flag given without its value as "--name: 1 required TEXT missing".
std::string parseErrorText(const CLI::ParseError& e) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.starts_with("--")) {
    auto colon = what.find(':');
    if (colon != std::string::npos) return "flag needs an argument: " + what.substr(0, colon);
  }
  return what;
}

void writeOut(int fd, const std::string& s) { (void)core::WriteAll(fd, s.data(), s.size()); }

// Help, the version and completion scripts on standard output: 0, or 1 with
// one error line when they could not be written (a full disk, a closed pipe).
int printOut(const std::string& s) {
  if (core::WriteAll(1, s.data(), s.size())) return 0;
  writeOut(2, "Error: " + core::SystemError("write", "stdout", errno).message() + "\n");
  return 1;
}

// zsh runs the bash function through its bash-completion emulation.
std::string zshScript(const Tree& tree) {
  return "#compdef " + tree.Root().Use + "\nautoload -U +X bashcompinit && bashcompinit\n" + bashScript(tree);
}

int fail(const Tree& tree, const CommandDef* cmd, const std::string& message) {
  writeOut(2, "Error: " + message + "\n" + usageTextOf(tree, cmd) + "\n");
  return 1;
}

int unknownCommand(const Tree& tree, const std::string& name) {
  const RootDef& root = tree.Root();
  std::vector<std::string> names;
  for (const auto* c : tree.Listed()) names.push_back(c->Name());
  writeOut(2, "Error: unknown command \"" + name + "\" for \"" + root.Use + "\"" + suggestion(name, names) +
                  "\nRun '" + root.Use + " --help' for usage.\n");
  return 1;
}

}  // namespace

std::string CommandDef::Name() const { return Use.substr(0, Use.find(' ')); }

core::Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
  return core::Fail("not a boolean (true or false)");
}

core::Result<int64_t> ParseInt(std::string_view t) {
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Accumulate the magnitude unsigned so INT64_MIN is representable.
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (s.empty() || r.ptr != s.data() + s.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return core::Fail("not an integer");
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (r.ec == std::errc::result_out_of_range || mag > kMaxPos + (neg ? 1 : 0)) {
    return core::Fail("integer out of range");
  }
  if (neg) return mag == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

core::Result<double> ParseFloat(std::string_view t) {
  std::string_view s = t;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return core::Fail("not a number");
  // NaN or infinity would make every threshold comparison meaningless.
  if (!std::isfinite(v)) return core::Fail("not a finite number");
  return v;
}

int Execute(const RootDef& root, const std::vector<std::string>& argsIn) {
  Tree tree(root);
  const auto& listed = tree.Listed();
  // The build's manual page generator; not a command users see.
  if (argsIn.size() == 1 && argsIn[0] == kManPageCommand) { return printOut(manPage(tree)); }

  auto takesValue = [&](std::string_view name) {
    for (const auto* c : listed) {
      for (const auto& f : c->Flags) {
        if (f.Name == name && !isSwitch(f)) return true;
      }
    }
    return false;
  };
  // Everything after "--" is positional, whatever it looks like.
  std::vector<std::string> args, literal;
  bool afterDashes = false;
  for (const auto& a : argsIn) {
    if (afterDashes) {
      literal.push_back(a);
    } else if (a == "--") {
      afterDashes = true;
    } else if (a.size() > 3 && a.starts_with("--") && a.back() == '=' &&
               takesValue(std::string_view(a).substr(2, a.size() - 3))) {
      // "--x=" sets an empty value; CLI11 would take the next argument instead.
      args.push_back(a.substr(0, a.size() - 1));
      args.emplace_back();
    } else {
      args.push_back(a);
    }
  }

  CLI::App app{root.Short, root.Use};
  app.set_help_flag();
  app.allow_extras();
  app.require_subcommand(0, 1);
  bool rootHelp = false, rootVersion = false;
  app.add_flag("-h,--help", rootHelp);
  if (!root.Version.empty()) app.add_flag("--version", rootVersion);
  std::vector<std::unique_ptr<Bound>> bound;
  for (const auto* c : listed) {
    auto b = std::make_unique<Bound>();
    b->spec = c;
    bind(app.add_subcommand(c->Name(), c->Short), *b);
    bound.push_back(std::move(b));
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const CommandDef* cmd = nullptr;
    for (const auto& b : bound) {
      if (b->app->parsed()) cmd = b->spec;
    }
    return fail(tree, cmd, parseErrorText(e));
  }

  Bound* sel = nullptr;
  for (const auto& b : bound) {
    if (b->app->parsed()) sel = b.get();
  }
  std::vector<std::string> rootRest = app.remaining();
  if (rootVersion && !rootHelp) { return printOut(root.Version); }
  if (!sel) {
    if (rootHelp) { return printOut(helpTextOf(tree, nullptr)); }
    if (!rootRest.empty() && rootRest[0].starts_with("-") && rootRest[0] != "-") {
      return fail(tree, nullptr, unknownFlag(tree, nullptr, rootRest[0]));
    }
    if (!rootRest.empty()) return unknownCommand(tree, rootRest[0]);
    if (!literal.empty()) return unknownCommand(tree, literal[0]);
    return printOut(helpTextOf(tree, nullptr));
  }

  const CommandDef* cmd = sel->spec;
  if (sel->help || rootHelp) { return printOut(helpTextOf(tree, cmd)); }
  // Flags CLI11 did not know, before or after the subcommand's name.
  if (!rootRest.empty()) return fail(tree, cmd, unknownFlag(tree, cmd, rootRest[0]));
  for (const auto& r : sel->app->remaining()) {
    if (r.starts_with("-") && r != "-") return fail(tree, cmd, unknownFlag(tree, cmd, r));
    sel->positionals.push_back(r);
  }
  for (size_t i = 0; i < cmd->Flags.size(); ++i) {
    if (sel->options[i]->count() == 0) continue;
    for (const std::string& text : sel->raw[i]) {
      if (auto st = assign(cmd->Flags[i], text); !st) return fail(tree, cmd, st.error().message());
    }
  }
  std::vector<std::string> positionals = sel->positionals;
  positionals.insert(positionals.end(), literal.begin(), literal.end());
  if (cmd->Args != kAnyArgs && static_cast<int>(positionals.size()) != cmd->Args) {
    return fail(tree, cmd, core::Format("accepts %d arg(s), received %zu", cmd->Args, positionals.size()));
  }

  if (cmd->Name() == "help") {
    if (positionals.empty()) { return printOut(helpTextOf(tree, nullptr)); }
    const CommandDef* topic = tree.Find(positionals[0]);
    if (!topic) return unknownCommand(tree, positionals[0]);
    return printOut(helpTextOf(tree, topic));
  }
  if (cmd->Name() == "completion") {
    if (positionals[0] == "bash") { return printOut(bashScript(tree)); }
    if (positionals[0] == "zsh") { return printOut(zshScript(tree)); }
    return fail(tree, cmd, "unsupported shell \"" + positionals[0] + "\" (bash or zsh)");
  }

  if (!cmd->Run) return fail(tree, cmd, "command has nothing to run");
  const ExitCode code = cmd->Run(positionals);
  if (code) return *code;
  // Usage follows a command-line mistake only; a run error (a missing
  // source, an address in use, output that cannot be written) is one line.
  if (!code.error().is(ErrUsage)) {
    PrintError(code.error());
    return 1;
  }
  return fail(tree, cmd, code.error().message());
}

void PrintError(const core::Error& e) { writeOut(2, "Error: " + e.message() + "\n"); }

}  // namespace kvor::cli
