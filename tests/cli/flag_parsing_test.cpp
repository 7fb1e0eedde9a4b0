// Flag values reach their fields: the command tree run in-process over a
// small command with one flag of each kind.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cli/command_tree.hpp"
#include "cli/flags.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;

// Every default differs from each value a case sets, so a field that kept its default is told
// apart from one a flag wrote.
struct Values {
  std::string Text = "def";
  int64_t Int = 7;
  double Float = 1.5;
  bool Off = false;
  bool On = true;
  core::Duration Dur = 500ms;
  std::vector<std::string> List;
  // The defaulted comparison checks every field, so one EXPECT_EQ on the whole struct covers all
  // seven fields.
  bool operator==(const Values&) const = default;
};

// Lets gtest print a Values when a comparison fails; each list item is followed by ';', so an
// empty item still shows as a lone ';'.
std::ostream& operator<<(std::ostream& os, const Values& v) {
  os << "{" << v.Text << ", " << v.Int << ", " << v.Float << ", " << v.Off << ", " << v.On << ", "
     << v.Dur.count() << "ns, [";
  for (const auto& x : v.List) os << x << ";";
  return os << "]}";
}

// Code starts at -1 so that a run which never set it cannot pass as the expected 0; Args holds the
// positionals that Run received.
struct Outcome {
  int Code = -1;
  Values Got;
  std::vector<std::string> Args;
};

// Builds a root with one "run" subcommand, binds each flag to a field of out.Got by pointer, and
// executes with "run" put before the case's arguments. The flags and Run both point into out, so
// out must outlive Execute; it does, because it is returned only afterwards.
Outcome RunTree(const std::vector<std::string>& args) {
  Outcome out;
  RootDef root;
  root.Use = "prog";
  root.Short = "test program";
  CommandDef c;
  c.Use = "run <a> <b>";
  c.Short = "run it";
  // Every case leaves exactly two positionals, so a flag that swallowed a positional would change
  // the Args that Run sees.
  c.Args = 2;
  c.Flags = {
      {"text", "a text", &out.Got.Text},
      {"int", "an integer", &out.Got.Int},
      {"float", "a decimal", &out.Got.Float},
      {"off", "a switch, default false", &out.Got.Off},
      {"on", "a switch, default true", &out.Got.On},
      {"dur", "a duration", &out.Got.Dur},
      {"list", "a repeatable text", &out.Got.List},
  };
  // Records the positionals it is given and returns 0.
  c.Run = [&out](const std::vector<std::string>& a) -> ExitCode {
    out.Args = a;
    return 0;
  };
  root.Commands.push_back(c);
  std::vector<std::string> argv = {"run"};
  argv.insert(argv.end(), args.begin(), args.end());
  out.Code = Execute(root, argv);
  return out;
}

// Each case runs the whole tree and compares the exit code, every field and the positionals.
TEST(FlagParsing, ValuesReachTheirFields) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Values want;
    // Most cases pass "a" and "b" as the positionals, so only the others set this.
    std::vector<std::string> wantArgs = {"a", "b"};
  };
  // Copies the defaults and applies change, so a case's want names only the fields it alters.
  auto with = [](auto change) {
    Values v;
    change(v);
    return v;
  };
  const std::vector<Case> cases = {
      {"defaults kept", {"a", "b"}, Values{}},
      {"separate and joined values",
       {"--text", "x y", "a", "--int=42", "b", "--dur", "1m30s"},
       with([](Values& v) {
         v.Text = "x y";
         v.Int = 42;
         // "1m30s" is 60 s plus 30 s.
         v.Dur = 90s;
       })},
      {"negative numbers as separate values",
       {"--int", "-1", "--float", "-0.25", "--dur", "-2s", "a", "b"},
       with([](Values& v) {
         v.Int = -1;
         v.Float = -0.25;
         v.Dur = -2s;
       })},
      {"bare switch sets true", {"--off", "a", "b"}, with([](Values& v) { v.Off = true; })},
      {"switch set false", {"a", "--on=false", "b"}, with([](Values& v) { v.On = false; })},
      {"switch spellings", {"--on=0", "--off=T", "a", "b"}, with([](Values& v) {
         v.On = false;
         v.Off = true;
       })},
      // A switch never takes the next argument as its value.
      {"switch before positional",
       {"--off", "false", "b"},
       with([](Values& v) { v.Off = true; }),
       {"false", "b"}},
      {"last occurrence wins",
       {"--int", "1", "--int", "2", "--on=false", "--on", "a", "b"},
       with([](Values& v) { v.Int = 2; })},
      {"empty text with =", {"--text=", "a", "b"}, with([](Values& v) { v.Text = ""; })},
      {"empty text as separate value", {"--text", "", "a", "b"}, with([](Values& v) { v.Text = ""; })},
      {"hex and extreme integers", {"--int", "0x7fffffffffffffff", "a", "b"}, with([](Values& v) {
         // 0x7fffffffffffffff equals 9223372036854775807, so the hex form reaches the largest
         // int64.
         v.Int = std::numeric_limits<int64_t>::max();
       })},
      {"smallest integer", {"--int=-9223372036854775808", "a", "b"}, with([](Values& v) {
         // The magnitude of the smallest int64 is one more than the largest, so a reader that
         // parses the digits as a positive int64 before negating would overflow here.
         v.Int = std::numeric_limits<int64_t>::min();
       })},
      {"exponent decimal", {"--float", "1e3", "a", "b"}, with([](Values& v) { v.Float = 1000; })},
      {"after -- everything is positional", {"a", "--", "--int=3"}, Values{}, {"a", "--int=3"}},
      {"dash alone is positional", {"-", "b"}, Values{}, {"-", "b"}},
      // A repeatable flag keeps every value in order and takes one per
      // occurrence, never the positional after it.
      {"repeatable flag keeps every value",
       {"--list", "x", "a", "--list=y,z", "b", "--list", ""},
       with([](Values& v) {
         // "y,z" stays one item: the list flag does not split on commas, and the empty value is
         // kept.
         v.List = {"x", "y,z", ""};
       })},
  };
  for (const auto& c : cases) {
    // Names the case in every failure message of this iteration.
    SCOPED_TRACE(c.name);
    auto r = RunTree(c.args);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Got, c.want);
    EXPECT_EQ(r.Args, c.wantArgs);
  }
}

TEST(FlagParsing, ValueReaders) {
  struct IntCase {
    const char* in;
    bool ok;
    int64_t want;
  };
  // A leading '+' and either case of the 0x prefix are accepted; one past either limit,
  // surrounding space, suffixes, decimals and a doubled sign are all refused.
  for (const auto& c :
       std::vector<IntCase>{{"0", true, 0},
                            {"+5", true, 5},
                            {"-1", true, -1},
                            {"0x1A", true, 26},
                            {"0X1a", true, 26},
                            {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
                            {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
                            {"9223372036854775808", false, 0},
                            {"-9223372036854775809", false, 0},
                            {"", false, 0},
                            {"-", false, 0},
                            {"0x", false, 0},
                            {"12k", false, 0},
                            {" 1", false, 0},
                            {"1.0", false, 0},
                            {"--1", false, 0}}) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in);
    // ASSERT rather than EXPECT, so *got is never read from an empty optional.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) { EXPECT_EQ(*got, c.want); }
  }
  struct FloatCase {
    const char* in;
    bool ok;
    double want;
  };
  // The float reader refuses infinities, NaN, values that overflow (1e999), hex forms and comma
  // decimals.
  for (const auto& c : std::vector<FloatCase>{{"0", true, 0},
                                              {"0.5", true, 0.5},
                                              {"+2", true, 2},
                                              {"-1.25", true, -1.25},
                                              {"1e-3", true, 0.001},
                                              {"", false, 0},
                                              {"1,5", false, 0},
                                              {"inf", false, 0},
                                              {"-inf", false, 0},
                                              {"nan", false, 0},
                                              {"1e999", false, 0},
                                              {"0x10", false, 0}}) {
    SCOPED_TRACE(c.in);
    auto got = ParseFloat(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    // Exact equality holds because "1e-3" and the literal 0.001 parse to the same double, and the
    // other expected values are exact in binary.
    if (c.ok) { EXPECT_EQ(*got, c.want); }
  }
  // value_or(false) makes a missing value fail the check for true; the mirrored check below uses
  // true.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    EXPECT_EQ(ParseBool(t).value_or(false), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    EXPECT_EQ(ParseBool(f).value_or(true), false) << f;
  // Mixed case such as "tRuE" is refused: only the all-lower, all-upper and capitalised spellings
  // pass.
  for (const char* bad : {"", "yes", "on", "tRuE", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

// --clock-rate: items repeated or in comma lists; every fault names the flag,
// the item and the valid range.
TEST(FlagParsing, ClockRates) {
  // An empty error means the parse must succeed with exactly the rates in want.
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::vector<std::pair<int, uint32_t>> want;  // the rates set
    std::string error;                           // the whole message when it fails
  };
  // Items that are not of the form PT=HZ get the prefix, the quoted item and form; the other
  // failures have their own messages.
  const std::string prefix = "invalid argument ";
  const std::string form =
      " for \"--clock-rate\" flag: want PT=HZ, a payload type 0..127 and a clock rate "
      "1..10000000 Hz";
  // Repeating an identical pair is accepted, but a second rate for the same type fails and names
  // the rate already set; a trailing comma yields an empty item, quoted as "".
  const std::vector<Case> cases = {
      {"none", {}, {}, ""},
      {"one", {"96=48000"}, {{96, 48000}}, ""},
      {"repeated and listed", {"96=48000,101=8000", "0=16000"}, {{96, 48000}, {101, 8000}, {0, 16000}}, ""},
      {"the same rate twice", {"96=48000", "96=48000"}, {{96, 48000}}, ""},
      {"limits", {"0=1,127=10000000"}, {{0, 1}, {127, 10000000}}, ""},
      {"no =", {"96"}, {}, prefix + "\"96\"" + form},
      {"empty item", {"96=48000,"}, {}, prefix + "\"\"" + form},
      {"negative type", {"-1=8000"}, {}, prefix + "\"-1=8000\"" + form},
      {"type 128",
       {"128=8000"},
       {},
       prefix + "\"128=8000\" for \"--clock-rate\" flag: payload type 128 is outside 0..127"},
      {"rate 0",
       {"96=0"},
       {},
       prefix +
           "\"96=0\" for \"--clock-rate\" flag: clock rate \"0\" is not a whole number of Hz in 1..10000000"},
      {"rate above",
       {"96=10000001"},
       {},
       prefix + "\"96=10000001\" for \"--clock-rate\" flag: clock rate \"10000001\" is not a whole number of "
                "Hz in 1..10000000"},
      {"rate in kHz",
       {"96=48k"},
       {},
       prefix + "\"96=48k\" for \"--clock-rate\" flag: clock rate \"48k\" is not a whole number of Hz in "
                "1..10000000"},
      {"two rates for one type",
       {"96=48000", "97=8000,96=16000"},
       {},
       prefix + "\"96=16000\" for \"--clock-rate\" flag: payload type 96 already has clock rate 48000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseClockRateFlag(c.values);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // The whole message is compared, so the wording of the flag, the item and the range is fixed
      // by these cases.
      EXPECT_EQ(got.error().message(), c.error);
      // A failing case has no rates to compare.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Built value-initialised, so every payload type the case does not list keeps its default
    // entry.
    rtp::ClockRates want{};
    // Entries are indexed by payload type, e.g. {96, 48000} sets entry 96 to 48000.
    for (auto [pt, hz] : c.want) want[static_cast<size_t>(pt)] = hz;
    EXPECT_EQ(*got, want);
  }
}

}  // namespace
}  // namespace kvor::cli
