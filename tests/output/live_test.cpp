// The live dashboard's frame, histogram and end-of-run output, read back from a
// pipe exactly as the terminal would receive it.
#include "output/live.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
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
  const LiveConsole live(true);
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
  const LiveConsole live(true);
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
  const LiveConsole live(true);
  RTPStats s = snapshotWithRows(1);
  s.RTCPPackets = 1234;
  s.Sessions[0].HasRTCP = true;
  const std::string f = live.Frame(s);
  // No escape byte at all without colours, and nothing is cleared.
  EXPECT_EQ(f.find('\x1b'), std::string::npos);
  EXPECT_EQ(f.rfind(" KVOR RTP Dump v" + Version + " \nSource: udp://127.0.0.1:5004\nElapsed: ", 0), 0u) << f;
  EXPECT_NE(f.find("s | RTP: 100 pkts | RTCP: 1,234 pkts | Active: 1 SSRCs\n\nSessions:\n"),
            std::string::npos);
  // The header ends in "rtcp?", right-aligned in six columns like the row's "yes".
  EXPECT_NE(f.find("    jitter  rtcp?\n"), std::string::npos);
  EXPECT_NE(f.find("     0.5ms    yes\n"), std::string::npos);
  EXPECT_NE(f.find("\n\nSummary: 1 SSRCs | Avg Loss: 0.00% | Avg Jitter: 0.5ms | Total: 64 kbps\n"),
            std::string::npos);
  EXPECT_NE(f.find("\n\nJitter Distribution: [█▁▁▁▁▁▁▁▁▁] <1ms:100%\n"), std::string::npos);
  EXPECT_NE(f.find("\n\nPress Ctrl+C to stop\n" + LightRule() + "\nKVOR Streaming - "), std::string::npos);
}

TEST(LiveConsoleFrame, ColouredFrameClearsAndHidesCursorWithAlignedColumns) {
  const LiveConsole live(false);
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
  EXPECT_EQ(VisibleWidth(rowLine), 12u + 4 + 10 + 8 * 4 + 10 + 6 + 8);
}

TEST(LiveConsoleFrame, EmptySnapshotHasNoTableHistogramOrExtensions) {
  const LiveConsole live(true);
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
  EXPECT_EQ(err.Drain(), "\n");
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
