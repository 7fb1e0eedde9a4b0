// The live dashboard's frame, histogram and end-of-run output, read back from a
// pipe exactly as the terminal would receive it.
#include "output/live.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "support/testing.hpp"

namespace kvor::output {
namespace {

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::vector<SSRCStats> rowsWithJitter(const std::vector<double>& jitters) {
  std::vector<SSRCStats> rows;
  uint32_t ssrc = 0x1000;
  for (double j : jitters) {
    SSRCStats r;
    r.SSRC = ssrc++;
    r.JitterMs = j;
    rows.push_back(r);
  }
  return rows;
}

RTPStats snapshotWithRows(size_t n) {
  RTPStats s;
  s.Source = "udp://127.0.0.1:5004";
  s.InputType = "udp";
  for (size_t i = 0; i < n; ++i) {
    SSRCStats r;
    r.SSRC = 0xA0000000u + static_cast<uint32_t>(i);
    r.PacketsReceived = 100;
    r.BitrateKbps = 64;
    r.JitterMs = 0.5;
    s.Sessions.push_back(r);
  }
  s.RTPPackets = 100 * n;
  s.TotalPackets = s.RTPPackets;
  s.CalcSummary();
  return s;
}

using testing::Pipe;
using namespace std::chrono_literals;

// The line of f that contains needle, without its line break.
std::string lineWith(const std::string& f, const std::string& needle) {
  const size_t at = f.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = f.rfind('\n', at) + 1;
  return f.substr(start, f.find('\n', at) - start);
}

// The widest line of a frame in terminal columns (the frame starts with
// screen controls, which take none).
size_t widestLine(const std::string& f) {
  size_t widest = 0, start = 0;
  while (start < f.size()) {
    size_t end = f.find('\n', start);
    if (end == std::string::npos) end = f.size();
    widest = std::max(widest, VisibleWidth(std::string_view(f).substr(start, end - start)));
    start = end + 1;
  }
  return widest;
}

// A snapshot taken at end, of one stream with the given counters, last heard
// from at lastSeen.
RTPStats snapshotAt(core::TimePoint start, core::TimePoint end, uint64_t packets, uint64_t bytes,
                    core::TimePoint lastSeen) {
  RTPStats s;
  s.Source = "udp://127.0.0.1:5004";
  s.StartTime = start;
  s.EndTime = end;
  SSRCStats r;
  r.SSRC = 0xBEEF;
  r.PacketsReceived = packets;
  r.BytesReceived = bytes;
  r.LastSeen = lastSeen;
  r.PacketsPerSecond = 12.5;  // the lifetime figure, shown beside the interval's
  r.BitrateKbps = 99;
  s.Sessions.push_back(r);
  s.RTPPackets = packets;
  s.CalcSummary();
  return s;
}

TEST(LiveConsoleHistogram, BucketsBoundariesAndShare) {
  const Style plain(true);
  struct Case {
    const char* name;
    std::vector<double> jitters;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"worked example", {0.5, 0.7, 3, 30}, "[█▁▄▁▁▄▁▁▁▁] <1ms:50%"},
      {"one row fills its bucket", {12}, "[▁▁▁▁█▁▁▁▁▁] 10-20ms:100%"},
      {"1.0 ms is in 1-2", {1.0}, "[▁█▁▁▁▁▁▁▁▁] 1-2ms:100%"},
      {"5.0 ms is in 5-10", {5.0}, "[▁▁▁█▁▁▁▁▁▁] 5-10ms:100%"},
      {"500 ms is in >500", {500}, "[▁▁▁▁▁▁▁▁▁█] >500ms:100%"},
      {"NaN lands in the last bucket", {nan}, "[▁▁▁▁▁▁▁▁▁█] >500ms:100%"},
      {"a tie names the first bucket", {0.1, 0.2, 15, 16}, "[█▁▁▁█▁▁▁▁▁] <1ms:50%"},
      // 1 against a fullest bucket of 8: 1/8*7 = 0.875 truncates to level 0;
      // 1 against 7 reaches level 1.
      {"below a seventh of the fullest shows the lowest bar",
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 60},
       "[█▁▁▁▁▁▁▁▁▁] <1ms:89%"},
      {"a seventh of the fullest shows level 1",
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 60},
       "[█▁▁▁▁▁▂▁▁▁] <1ms:88%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LiveConsole::buildJitterHistogram(plain, rowsWithJitter(c.jitters)), c.want);
  }
  EXPECT_EQ(LiveConsole::buildJitterHistogram(plain, {}), "[no data]");
  EXPECT_EQ(LiveConsole::buildJitterHistogram(Style(false), {}), "\x1b[2m[no data]\x1b[0m");
}

TEST(LiveConsoleHistogram, EachBarColouredByItsBucket) {
  const std::string h = LiveConsole::buildJitterHistogram(Style(false), rowsWithJitter({0.5}));
  EXPECT_EQ(h.substr(0, 1 + 5 + 3 + 4), "[\x1b[32m█\x1b[0m");
  EXPECT_EQ(countOf(h, "\x1b[32m"), 3u);
  EXPECT_EQ(countOf(h, "\x1b[33m"), 3u);
  EXPECT_EQ(countOf(h, "\x1b[31m"), 4u);
}

TEST(LiveConsoleFrame, ShowsAtMostTenRows) {
  LiveConsole live(true);
  const std::string ten = live.Frame(snapshotWithRows(10));
  EXPECT_NE(ten.find("0xA0000009"), std::string::npos);
  EXPECT_EQ(ten.find("more SSRCs"), std::string::npos);

  const std::string twelve = live.Frame(snapshotWithRows(12));
  EXPECT_NE(twelve.find("0xA0000009"), std::string::npos);
  EXPECT_EQ(twelve.find("0xA000000A"), std::string::npos);
  EXPECT_NE(twelve.find("\n... and 2 more SSRCs\n"), std::string::npos);
  EXPECT_NE(twelve.find("Active: 12 SSRCs"), std::string::npos);
}

TEST(LiveConsoleFrame, ShowsTopFiveExtensions) {
  LiveConsole live(true);
  RTPStats s = snapshotWithRows(1);
  for (uint8_t id = 1; id <= 5; ++id) s.ExtensionCounts[id] = 100u * id;
  std::string f = live.Frame(s);
  EXPECT_NE(
      f.find("\nExtensions Seen:\n  twcc (ID=5): 500 packets\n  video-orientation (ID=4): 400 packets\n"),
      std::string::npos)
      << f;
  EXPECT_EQ(f.find("more\n"), std::string::npos);
  EXPECT_EQ(countOf(f, " packets\n"), 5u);

  s.ExtensionCounts[20] = 1;  // the least frequent, not in the catalogue
  f = live.Frame(s);
  EXPECT_EQ(countOf(f, " packets\n"), 5u);
  EXPECT_EQ(f.find("ext-20"), std::string::npos);
  EXPECT_NE(f.find("  audio-level (ID=1): 100 packets\n  ... and 1 more\n"), std::string::npos) << f;
}

TEST(LiveConsoleFrame, PlainFrameLayout) {
  LiveConsole live(true);
  live.SetWidth(80);
  RTPStats s = snapshotWithRows(1);
  s.RTCPPackets = 1234;
  s.Sessions[0].HasRTCP = true;
  const std::string f = live.Frame(s);
  // No escape byte at all without colours, and nothing is cleared.
  EXPECT_EQ(f.find('\x1b'), std::string::npos);
  EXPECT_EQ(f.rfind(" KVOR RTP Dump v" + Version + " \nSource: udp://127.0.0.1:5004\nElapsed: ", 0), 0u) << f;
  EXPECT_NE(f.find("s | RTP: 100 pkts | RTCP: 1,234 pkts | Active: 1 SSRCs\n\nSessions:\n"),
            std::string::npos);
  // At 80 columns: the essential columns only, the header ending in "rtcp?"
  // right-aligned like the row's "yes".
  EXPECT_NE(f.find("\nSSRC         PT state  pps now   rate now    pps    bitrate  loss%  jitter rtcp?\n"),
            std::string::npos)
      << f;
  EXPECT_NE(f.find("\n0xA0000000 PCMU active       -          -    0.0    64 kbps   0.00   0.5ms   yes\n"),
            std::string::npos)
      << f;
  EXPECT_NE(f.find("\n\nSummary: 1 SSRCs | Avg Loss: 0.00% | Avg Jitter: 0.5ms | Total: 64 kbps\n"),
            std::string::npos);
  EXPECT_NE(f.find("\n\nJitter Distribution: [█▁▁▁▁▁▁▁▁▁] <1ms:100%\n"), std::string::npos);
  EXPECT_NE(f.find("\n\nPress Ctrl+C to stop\n" + LightRule(80) + "\nKVOR Streaming - "), std::string::npos);
}

TEST(LiveConsoleFrame, ColouredFrameClearsAndHidesCursorWithAlignedColumns) {
  LiveConsole live(false);
  const std::string f = live.Frame(snapshotWithRows(3));
  EXPECT_EQ(f.rfind("\x1b[2J\x1b[H\x1b[?25l\x1b[7m KVOR RTP Dump v", 0), 0u);
  EXPECT_EQ(f.find("\x1b[?25h"), std::string::npos);  // the cursor stays hidden
  // Header and rows have the same visible width whatever their escapes.
  size_t header = f.find("SSRC", f.find("Sessions:"));
  size_t headerStart = f.rfind('\n', header) + 1;
  std::string headerLine = f.substr(headerStart, f.find('\n', header) - headerStart);
  size_t row = f.find("0xA0000000");
  size_t rowStart = f.rfind('\n', row) + 1;
  std::string rowLine = f.substr(rowStart, f.find('\n', row) - rowStart);
  EXPECT_EQ(VisibleWidth(headerLine), VisibleWidth(rowLine));
}

TEST(LiveConsoleFrame, EmptySnapshotHasNoTableHistogramOrExtensions) {
  LiveConsole live(true);
  RTPStats s;
  s.Source = "x.pcap";
  const std::string f = live.Frame(s);
  EXPECT_NE(f.find("| Active: 0 SSRCs\n\n\nSummary: 0 SSRCs"), std::string::npos) << f;
  EXPECT_EQ(f.find("Sessions:"), std::string::npos);
  EXPECT_EQ(f.find("Jitter Distribution"), std::string::npos);
  EXPECT_EQ(f.find("Extensions Seen"), std::string::npos);
}

TEST(LiveConsoleFrame, ElapsedCountsFromCreation) {
  LiveConsole live(true);
  RTPStats s;
  s.StartTime = core::Now() - std::chrono::hours(1);  // the snapshot's own start is not used
  const std::string f = live.Frame(s);
  EXPECT_NE(f.find("Elapsed: 0.0s |"), std::string::npos) << f;
}

TEST(LiveConsoleFrame, RatesOverTheLastIntervalBesideLifetime) {
  LiveConsole live(true);
  live.SetWidth(80);
  const core::TimePoint t0 = core::Now();
  // The first frame measures from the start of collection: 50 packets of
  // 200 bytes in 1 s.
  std::string f = live.Frame(snapshotAt(t0, t0 + 1s, 50, 10000, t0 + 1s));
  EXPECT_NE(lineWith(f, "0x0000BEEF").find(" active    50.0    80 kbps   12.5    99 kbps "),
            std::string::npos)
      << f;
  // The next from the previous snapshot: 200 packets, 40,000 bytes in 2 s.
  f = live.Frame(snapshotAt(t0, t0 + 3s, 250, 50000, t0 + 3s));
  EXPECT_NE(lineWith(f, "0x0000BEEF").find(" active   100.0   160 kbps   12.5    99 kbps "),
            std::string::npos)
      << f;
  // Nothing new: the interval shows zero while the lifetime figures stay.
  f = live.Frame(snapshotAt(t0, t0 + 4s, 250, 50000, t0 + 3s));
  EXPECT_NE(lineWith(f, "0x0000BEEF").find(" active     0.0     0 kbps   12.5    99 kbps "),
            std::string::npos)
      << f;
  // The same SSRC towards another destination is a stream of its own: all of
  // its packets are new.
  RTPStats two = snapshotAt(t0, t0 + 5s, 250, 50000, t0 + 5s);
  SSRCStats other = two.Sessions[0];
  other.Destination = core::UDPAddr::V4(127, 0, 0, 1, 6000);
  other.PacketsReceived = 10;
  other.BytesReceived = 1250;
  two.Sessions.push_back(other);
  f = live.Frame(two);
  EXPECT_NE(f.find(" active     0.0     0 kbps "), std::string::npos) << f;
  EXPECT_NE(f.find(" active    10.0    10 kbps "), std::string::npos) << f;
  // A snapshot taken no later than the previous one has no interval.
  f = live.Frame(snapshotAt(t0, t0 + 5s, 250, 50000, t0 + 5s));
  EXPECT_NE(lineWith(f, "0x0000BEEF").find(" active       -          -   12.5 "), std::string::npos) << f;
}

TEST(LiveConsoleFrame, StreamSilentForTwoSecondsIsStale) {
  const core::TimePoint t0 = core::Now();
  const core::TimePoint end = t0 + 10s;
  struct Case {
    const char* name;
    core::TimePoint lastSeen;
    const char* state;
    const char* counts;
  };
  const Case cases[] = {
      {"heard just now", end, "active", "Active: 1 SSRCs\n"},
      {"silent 1.5 s", end - 1500ms, "active", "Active: 1 SSRCs\n"},
      {"silent exactly 2 s", end - 2s, "active", "Active: 1 SSRCs\n"},
      {"silent 2.1 s", end - 2100ms, "stale", "Active: 0 SSRCs (1 stale)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveConsole live(true);
    live.SetWidth(80);
    const std::string f = live.Frame(snapshotAt(t0, end, 50, 10000, c.lastSeen));
    EXPECT_NE(lineWith(f, "0x0000BEEF").find(std::string(" ") + c.state + " "), std::string::npos) << f;
    EXPECT_NE(f.find(c.counts), std::string::npos) << f;
  }
  // Coloured: stale in yellow, active in green.
  LiveConsole coloured(false);
  coloured.SetWidth(80);
  EXPECT_NE(coloured.Frame(snapshotAt(t0, end, 50, 10000, end - 3s)).find("\x1b[33mstale\x1b[0m"),
            std::string::npos);
  EXPECT_NE(coloured.Frame(snapshotAt(t0, end, 50, 10000, end)).find("\x1b[32mactive\x1b[0m"),
            std::string::npos);
}

TEST(LiveConsoleFrame, EveryLineFitsTheWidth) {
  RTPStats s = snapshotWithRows(3);
  s.Source =
      "/a/very/long/path/to/a/capture/file/that/alone/is/wider/than/eighty/columns/of/a/terminal.pcapng";
  s.RTPPackets = 123456789012;
  s.RTCPPackets = 123456789;
  for (SSRCStats& r : s.Sessions) {
    r.Sender = core::UDPAddr::V4(10, 0, 0, 1, 40000);
    r.Destination = core::UDPAddr::V4(192, 168, 0, 1, 5004);
    r.ClockRateHz = 8000;
    r.MaxJitter = 123.4;
    r.MaxDeltaMs = 45000;
  }
  s.ExtensionCounts[3] = 1000;
  struct Case {
    size_t width;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {40, {"SSRC"}, {"max jitter"}},
      {80,
       {"pps now", "rate now", "bitrate", "jitter", "rtcp?"},
       {"clock", "max jitter", "sender", "10.0.0.1"}},
      {100, {"clock", "max jitter"}, {"max delta", "sender"}},
      {120, {"max delta", "ooo%"}, {"sender"}},
      {200,
       {"clock", "max jitter", "max delta", "ooo%", "dup%", "sender", "destination", "10.0.0.1:40000",
        "192.168.0.1:5004", "45.0s"},
       {}},
  };
  for (bool noANSI : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "width " << c.width << (noANSI ? " plain" : " coloured"));
      LiveConsole live(noANSI);
      live.SetWidth(c.width);
      const std::string f = live.Frame(s);
      EXPECT_LE(widestLine(f), c.width) << f;
      // The footer is still there: lines are cut, never dropped.
      EXPECT_NE(f.find("KVOR Streaming - "), std::string::npos);
      for (const std::string& w : c.shown) EXPECT_NE(f.find(w), std::string::npos) << w << "\n" << f;
      for (const std::string& w : c.hidden) EXPECT_EQ(f.find(w), std::string::npos) << w << "\n" << f;
      if (!noANSI) {
        // A cut line still resets its attributes.
        EXPECT_EQ(f.substr(f.size() - 5), "\x1b[0m\n");
      }
    }
  }
}

TEST(LiveConsoleFrame, RowsFitTheHeight) {
  RTPStats s = snapshotWithRows(12);
  for (uint8_t id = 1; id <= 6; ++id) s.ExtensionCounts[id] = id;
  struct Case {
    size_t height;
    const char* more;  // the "... and N more SSRCs" line
  };
  // Besides the rows, this snapshot's frame takes 26 lines ("... and N more
  // SSRCs" included); the cursor after the last line break needs one more.
  const Case cases[] = {{0, "... and 2 more SSRCs"},  {60, "... and 2 more SSRCs"},
                        {50, "... and 2 more SSRCs"}, {24, "... and 11 more SSRCs"},
                        {30, "... and 9 more SSRCs"}, {10, "... and 11 more SSRCs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "height " << c.height);
    LiveConsole live(true);
    live.SetWidth(80);
    live.SetHeight(c.height);
    const std::string f = live.Frame(s);
    EXPECT_NE(f.find(std::string("\n") + c.more + "\n"), std::string::npos) << f;
    if (c.height >= 30) { EXPECT_LT(countOf(f, "\n"), c.height) << f; }
  }
  // Exactly the rows that fit: no "more" line.
  RTPStats three = snapshotWithRows(3);
  LiveConsole live(true);
  live.SetWidth(80);
  live.SetHeight(countOf(live.Frame(three), "\n") + 1);
  EXPECT_EQ(live.Frame(three).find("more SSRCs"), std::string::npos);
}

TEST(LiveConsoleFrame, WidthFromColumnsWhenNotATerminal) {
  Pipe out, err;
  const char* saved = std::getenv("COLUMNS");
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* columns;  // nullptr: unset
    size_t want;
  };
  const Case cases[] = {{"132", 132}, {nullptr, 80}, {"", 80}, {"wide", 80}, {"0", 80}, {"-5", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns ? c.columns : "unset");
    if (c.columns)
      setenv("COLUMNS", c.columns, 1);
    else
      unsetenv("COLUMNS");
    LiveConsole live(true, out.fd[1], err.fd[1]);
    EXPECT_EQ(live.Width(), c.want);
    live.SetWidth(40);
    EXPECT_EQ(live.Width(), 40u);
  }
  if (saved)
    setenv("COLUMNS", restore.c_str(), 1);
  else
    unsetenv("COLUMNS");
}

TEST(LiveConsoleOutput, OneWritePerFrameThenCursorAndFinalReport) {
  Pipe out, err;
  LiveConsole live(false, out.fd[1], err.fd[1]);
  const RTPStats s = snapshotWithRows(2);
  live.WriteInterval(s);
  live.WriteInterval(s);
  const std::string frames = out.Drain();
  EXPECT_EQ(countOf(frames, "\x1b[2J\x1b[H"), 2u);
  EXPECT_EQ(countOf(frames, "\x1b[?25h"), 0u);

  live.Cleanup();
  EXPECT_EQ(out.Drain(), "\x1b[?25h");
  EXPECT_EQ(err.Drain(), "\n");

  // The cursor is back already: the report follows the last frame as it is.
  live.WriteFinal(s);
  const std::string final = out.Drain();
  EXPECT_EQ(final, Console(false).FinalReport(s));
  EXPECT_EQ(final.find("\x1b[2J"), std::string::npos);  // the last frame stays above the report
}

// A run that ends before the first frame (a file read in a moment) never hid
// the cursor, so nothing shows it: the output has colours but no cursor code.
TEST(LiveConsoleOutput, NoFrameNoCursorCodes) {
  Pipe out, err;
  LiveConsole live(false, out.fd[1], err.fd[1]);
  const RTPStats s = snapshotWithRows(1);
  live.Cleanup();
  live.WriteFinal(s);
  EXPECT_EQ(out.Drain(), Console(false).FinalReport(s));
  EXPECT_EQ(err.Drain(), "");  // no frame above to end the line of
}

TEST(LiveConsoleOutput, NoANSIWritesNoEscapes) {
  Pipe out, err;
  LiveConsole live(true, out.fd[1], err.fd[1]);
  const RTPStats s = snapshotWithRows(2);
  live.WriteInterval(s);
  live.Cleanup();
  live.WriteFinal(s);
  const std::string all = out.Drain();
  EXPECT_EQ(all.find('\x1b'), std::string::npos);
  EXPECT_NE(all.find("FINAL STATISTICS"), std::string::npos);
  EXPECT_EQ(err.Drain(), "\n");
}

}  // namespace
}  // namespace kvor::output
