/*
 * Tests the console report: the exact plain-text final report, the optional sections and when they
 * appear, dropping the address columns on a narrow terminal, and colour codes that leave alignment
 * unchanged. It also covers the colour thresholds of each row cell, the payload type column, the
 * one-line interval summary, writing to a descriptor, and the width and padding helpers. Each
 * Console gets its width set explicitly (0 for no limit), and the fixture fixes the time zone at
 * UTC, so results do not depend on where the tests run. fullSnapshot builds two streams that fill
 * every optional section, and most tests start from it and change single fields.
 */
#include "output/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "core/time.hpp"
#include "core/udp_addr.hpp"
#include "support/testing.hpp"

namespace kvor::output {
namespace {

std::string stripANSI(const std::string& s) {
  // Removes SGR sequences (ESC, "[", digits or semicolons, "m"), the only escapes these tests
  // expect in the report.
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Each box-drawing character takes three bytes in UTF-8 but one column, so widths here count
// characters, not bytes.
const std::string kHeavy = repeat("\u2550", 83);
// The stream table with its address columns (155 wide for the addresses of
// fullSnapshot) and without them (122 wide).
const std::string kLight = repeat("\u2500", 155);
const std::string kLightNarrow = repeat("\u2500", 122);
// The header with both address columns, compared as one whole string.
const std::string kHeader =
    "SSRC           PT  clock from        bitrate      pps    loss%     ooo%     dup%     jitter  max jitter "
    "  max "
    "delta"
    "   rtcp sender             destination\n";

// The console report with the given width (0: not a terminal, no limit), so
// the tests do not depend on where they run.
Console report(bool noANSI, size_t width = 0) {
  Console c(noANSI);
  // Setting the width after construction overrides whatever the Console detected from its
  // descriptor.
  c.SetWidth(width);
  return c;
}

// Local times print in UTC so the expected clock texts are fixed.
class ConsoleTest : public ::testing::Test {
 private:
  // Held for the fixture's whole life, so every test in it formats local times as UTC.
  testing::ScopedTimeZone tz_{"UTC"};
};

// Two streams, every optional section present.
RTPStats fullSnapshot() {
  RTPStats s;
  s.Source = "udp://0.0.0.0:5004";
  s.InputType = "udp";
  s.StartTime = core::FromUnix(1700000000, 0);  // 22:13:20 UTC
  s.EndTime = core::FromUnix(1700000065, 0);
  s.DurationSec = 65;
  s.RTPPackets = 3400;
  s.RTCPPackets = 10;
  s.UnknownPkts = 2;
  // 3400 RTP + 10 RTCP + 2 unknown.
  s.TotalPackets = 3412;

  SSRCStats a;
  a.SSRC = 0xDEADBEEF;
  a.PayloadType = 0;
  a.BytesReceived = 520000;
  a.BitrateKbps = 64;
  a.PacketsPerSecond = 50;
  // Rates are percentages: 0.05 prints as "0.05" in the loss% column.
  a.LossRate = 0.05;
  a.OutOfOrderRate = 0.5;
  a.OutOfOrderPackets = 5;
  a.JitterMs = 1.234;
  a.HasRTCP = true;
  a.ClockRateHz = 8000;
  a.ClockSource = rtp::ClockSource::Table;
  a.MaxJitter = 3.5;
  a.MaxDeltaMs = 40.3;
  a.Sender = core::UDPAddr::V4(10, 0, 0, 1, 5000);
  a.Destination = core::UDPAddr::V4(10, 0, 0, 2, 5004);
  // Event code 11 prints as "#" and 1 to 3 as their digits in the Telephone Events section.
  for (const uint8_t e : {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{11}})
    a.Events.push_back({e, core::FromUnix(1700000001, 0), 100});

  SSRCStats b;
  b.SSRC = 1;
  b.PayloadType = 96;
  b.BytesReceived = 1000000;
  // 1234.56 kbps prints as "1.2 Mbps", and with stream a's 64 kbps the total 1298.56 prints as
  // "1.3 Mbps".
  b.BitrateKbps = 1234.56;
  b.PacketsPerSecond = 120.5;
  b.LossRate = 1.01;
  b.LostPackets = 1234;
  b.OutOfOrderRate = 1.5;
  b.OutOfOrderPackets = 30;
  b.DuplicateRate = 0.25;
  b.DuplicatePackets = 4;
  b.JitterMs = 25;
  b.ClockRateHz = 90000;
  b.ClockSource = rtp::ClockSource::Measured;
  b.MaxJitter = 31.5;
  // 12345 ms is over 10 s, so it prints as "12.3s".
  b.MaxDeltaMs = 12345;
  // An IPv6 sender prints in brackets. This stream has no destination, which prints as "-".
  b.Sender = *core::ResolveUDPAddr("[2001:db8::1]:6000");
  b.SourceIPChanges = 2;
  b.SequenceRestarts = 1;
  b.PTChanges = 3;

  s.Sessions = {a, b};
  // CalcSummary derives Summary and Anomalies from the rows. For example, average loss (0.05 +
  // 1.01) / 2 = 0.53, average jitter (1.234 + 25) / 2 prints as 13.1ms, and out-of-order 5 + 30 =
  // 35.
  s.CalcSummary();
  // Extensions are listed by count, highest first, so ID 3 (50) comes before ID 1 (10).
  s.ExtensionCounts = {{1, 10}, {3, 50}};
  RelayStats r;
  r.InputOOOPercent = 3.5;
  r.OutputOOOPercent = 0.25;
  r.ReorderingFixRate = 92.86;
  r.LateDrops = 12345;
  r.QueueDepthAvg = 2.25;
  r.QueueDepthMax = 9;
  r.AddedLatencyP50Ms = 12.5;
  r.AddedLatencyP95Ms = 40.04;
  s.Relay = r;
  return s;
}

TEST_F(ConsoleTest, FinalReportPlainText) {
  const std::string want =
      "\n" + kHeavy + "\n" + std::string(30, ' ') + "FINAL STATISTICS\n" + kHeavy +
      "\n"
      "\n"
      "Source: udp://0.0.0.0:5004\n"
      "Type: udp\n"
      "Duration: 22:13:20 \u2192 22:14:25 (65.0s)\n"
      "\n"
      "Packet Summary:\n"
      "  Total Packets:   3,412\n"
      "  RTP Packets:     3,400\n"
      "  RTCP Packets:    10\n"
      "  Unknown Packets: 2\n"
      "  Total Data:      1.4 MB\n"
      "  Total Bitrate:   1.3 Mbps\n"
      "\n"
      "Sessions: (2)\n" +
      kLight + "\n" + kHeader + kLight +
      "\n"
      "0xDEADBEEF   PCMU   8000 table       64 kbps     50.0     0.05     0.50     0.00      "
      "1.2ms       3.5ms      40.3ms"
      "    yes 10.0.0.1:5000      10.0.0.2:5004\n"
      "0x00000001     96  90000 measured   1.2 Mbps    120.5     1.01     1.50     0.25     "
      "25.0ms      31.5ms       12.3s"
      "     no [2001:db8::1]:6000 -\n" +
      kLight +
      "\n"
      "\n"
      "Telephone Events:\n"
      "  0xDEADBEEF DTMF: 1 2 3 #\n"
      "\n"
      "Summary:\n"
      "  Active SSRCs:    2\n"
      "  Avg Loss Rate:   0.53%\n"
      "  Avg Jitter:      13.1ms\n"
      "\n"
      "Anomalies:\n"
      "  Lost Packets:       1,234\n"
      "  Duplicate Packets:  4\n"
      "  Out-of-Order:       35\n"
      "  Sequence Restarts:  1\n"
      "  Source IP Changes:  2\n"
      "  PT Changes:         3\n"
      "\n"
      "Header Extensions Seen:\n"
      "  abs-send-time (ID=3): 50 packets\n"
      "  audio-level (ID=1): 10 packets\n"
      "\n"
      "Relay Statistics:\n"
      "  Input OOO:       3.50%\n"
      "  Output OOO:      0.25%\n"
      "  Fix Rate:        92.9%\n"
      "  Late Drops:      12,345\n"
      "  Queue Depth:     avg 2.2, max 9\n"
      "  Added Latency:   p50=12.5ms, p95=40.0ms\n"
      "\n" +
      kHeavy + "\nKVOR Streaming - " KVOR_HOMEPAGE "\n";
  // No ANSI and width 0, so the full table with address columns is drawn.
  const std::string got = report(true).FinalReport(fullSnapshot());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
}

// What a capture adds: the kernel's drops of an interface capture, and the
// tunnels streams came through, listed below the table.
TEST_F(ConsoleTest, CaptureDropsAndTunnels) {
  // Without drops or tunnels, neither line appears.
  RTPStats s = fullSnapshot();
  std::string plain = report(true).FinalReport(s);
  EXPECT_EQ(plain.find("Capture Drops"), std::string::npos);
  EXPECT_EQ(plain.find("Tunnels:"), std::string::npos);
  s.CaptureDrops = 1234;
  // Tunnel layers print in the order added, joined by " / ". The Tunnels section follows the
  // table's closing rule.
  s.Sessions[1].Tunnel.Add({core::TunnelKind::GTP, 0, true, 0x1a2b});
  s.Sessions[1].Tunnel.Add({core::TunnelKind::VXLAN, 0, true, 42});
  plain = report(true).FinalReport(s);
  // The drop count sits between Unknown Packets and Total Data and gets thousands separators.
  EXPECT_NE(plain.find("  Unknown Packets: 2\n  Capture Drops:   1,234\n  Total Data:"), std::string::npos)
      << plain;
  EXPECT_NE(plain.find(kLight + "\nTunnels:\n  0x00000001  gtp teid 0x1a2b / vxlan vni 42\n\n"),
            std::string::npos)
      << plain;
}

// On a terminal too narrow for the address columns the table leaves them
// out; one exactly wide enough shows them.
TEST_F(ConsoleTest, AddressColumnsWhereTheWidthAllows) {
  const RTPStats s = fullSnapshot();
  // 155 is exactly the full table's width, so the address columns fit.
  const std::string wide = report(true, 155).FinalReport(s);
  EXPECT_NE(wide.find(kHeader), std::string::npos);
  EXPECT_NE(wide.find("\n" + kLight + "\n"), std::string::npos);

  // One column less drops both address columns and shortens the rule to 122, and each row then
  // ends after the rtcp cell.
  const std::string narrow = report(true, 154).FinalReport(s);
  EXPECT_EQ(narrow.find("sender"), std::string::npos);
  EXPECT_EQ(narrow.find("10.0.0.1:5000"), std::string::npos);
  EXPECT_NE(narrow.find("\n" + kLightNarrow + "\n"), std::string::npos);
  EXPECT_NE(
      narrow.find(
          "\n0xDEADBEEF   PCMU   8000 table       64 kbps     50.0     0.05     0.50     0.00      1.2ms"
          "       3.5ms      40.3ms    yes\n"),
      std::string::npos);
}

TEST_F(ConsoleTest, ColouredReportAlignsLikePlain) {
  const RTPStats s = fullSnapshot();
  const std::string coloured = report(false).FinalReport(s);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  // Escape sequences add no columns: without them the text is the plain report.
  EXPECT_EQ(stripANSI(coloured), report(true).FinalReport(s));

  // Cells padded by their visible width, colour inside the padding.
  EXPECT_NE(coloured.find("\x1b[36m0x00000001\x1b[0m     96"), std::string::npos);
  EXPECT_NE(coloured.find("     \x1b[32m0.05\x1b[0m"), std::string::npos);
  // Stream b's row: loss 1.01, jitter 25.0 and max jitter 31.5 are red, out-of-order 1.50 is
  // yellow, duplicates and max delta are never coloured, and a missing RTCP "no" is red.
  EXPECT_NE(
      coloured.find("    \x1b[31m1.01\x1b[0m     \x1b[33m1.50\x1b[0m     0.25     \x1b[31m25.0ms\x1b[0m"
                    "      \x1b[31m31.5ms\x1b[0m       12.3s     \x1b[31mno\x1b[0m [2001:db8::1]:6000 -\n"),
      std::string::npos);
  EXPECT_NE(coloured.find("\x1b[1m" + std::string(30, ' ') + "FINAL STATISTICS\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[1m" + kHeavy + "\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("\n" + kLight + "\n"), std::string::npos);  // light rule never coloured
  // Nonzero averages (0.53% loss, 13.1ms jitter) show in yellow here, while the zero averages of
  // RunWithoutRTP show in green.
  EXPECT_NE(coloured.find("  Avg Loss Rate:   \x1b[33m0.53%\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("  Avg Jitter:      \x1b[33m13.1ms\x1b[0m\n"), std::string::npos);
  // A nonzero unknown-packet count is yellow, while lost packets below are red.
  EXPECT_NE(coloured.find("  Unknown Packets: \x1b[33m2\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("  Lost Packets:       \x1b[31m1,234\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("  Source IP Changes:  \x1b[33m2\x1b[0m\n"), std::string::npos);
  EXPECT_TRUE(coloured.ends_with("\x1b[36mKVOR Streaming - " KVOR_HOMEPAGE "\x1b[0m\n"));
}

TEST_F(ConsoleTest, RunWithoutRTP) {
  // Without sessions the table, events, anomalies, extensions and relay sections are all left out,
  // and so is the Unknown Packets line at zero.
  RTPStats s;
  s.Source = "capture.pcap";
  s.InputType = "pcap";
  s.StartTime = core::FromUnix(1700000000, 0);
  s.EndTime = core::FromUnix(1700000000, 500000000);
  s.DurationSec = 0.5;
  s.TotalPackets = 3;
  s.RTCPPackets = 3;
  s.CalcSummary();

  const std::string want = "\n" + kHeavy + "\n" + std::string(30, ' ') + "FINAL STATISTICS\n" + kHeavy +
                           "\n"
                           "\n"
                           "Source: capture.pcap\n"
                           "Type: pcap\n"
                           "Duration: 22:13:20 \u2192 22:13:20 (0.5s)\n"
                           "\n"
                           "Packet Summary:\n"
                           "  Total Packets:   3\n"
                           "  RTP Packets:     0\n"
                           "  RTCP Packets:    3\n"
                           "  Total Data:      0 B\n"
                           "  Total Bitrate:   0 kbps\n"
                           "\n"
                           "Summary:\n"
                           "  Active SSRCs:    0\n"
                           "  Avg Loss Rate:   0.00%\n"
                           "  Avg Jitter:      0.0ms\n"
                           "\n" +
                           kHeavy + "\nKVOR Streaming - " KVOR_HOMEPAGE "\n";
  EXPECT_EQ(report(true).FinalReport(s), want);

  const std::string coloured = report(false).FinalReport(s);
  EXPECT_NE(coloured.find("  Avg Loss Rate:   \x1b[32m0.00%\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("  Avg Jitter:      \x1b[32m0.0ms\x1b[0m\n"), std::string::npos);
}

TEST_F(ConsoleTest, AnomalySectionOpensOnLossDuplicatesReorderingOrRestarts) {
  RTPStats s;
  // Address and payload type changes alone do not open the Anomalies section.
  s.Anomalies.SourceIPChanges = 2;
  s.Anomalies.PTChanges = 7;
  EXPECT_EQ(report(true).FinalReport(s).find("Anomalies:"), std::string::npos);
  EXPECT_EQ(report(true).FinalReport(s).find("Source IP Changes"), std::string::npos);

  s.Anomalies.TotalLost = -4;  // negative loss (duplicates) is not an anomaly line
  EXPECT_EQ(report(true).FinalReport(s).find("Anomalies:"), std::string::npos);

  // Once positive loss opens the section, the address and PT change lines appear with it, while
  // zero duplicates stay out.
  s.Anomalies.TotalLost = 5;
  std::string got = report(true).FinalReport(s);
  EXPECT_NE(got.find("\nAnomalies:\n"
                     "  Lost Packets:       5\n"
                     "  Source IP Changes:  2\n"
                     "  PT Changes:         7\n\n"),
            std::string::npos);
  EXPECT_EQ(got.find("Duplicate Packets"), std::string::npos);

  // A restart of the sequence numbers alone is worth the section.
  s.Anomalies = {};
  // The count is formatted with thousands separators, like the others.
  s.Anomalies.SequenceRestarts = 1234;
  got = report(true).FinalReport(s);
  EXPECT_NE(got.find("\nAnomalies:\n"
                     "  Sequence Restarts:  1,234\n\n"),
            std::string::npos);
}

TEST_F(ConsoleTest, RowCellColoursAtThresholds) {
  // false gives a coloured style, as the expected cells show.
  const Style st(false);
  auto cell = [&](void (*set)(SSRCStats&)) {
    SSRCStats r;
    set(r);
    // SessionRow renders one full table row, so each case looks for its cell within the row.
    return SessionRow(st, r);
  };
  struct Case {
    const char* name;
    void (*set)(SSRCStats&);
    std::string want;  // the coloured cell with its padding
  } cases[] = {
      {"loss 1.00 yellow", [](SSRCStats& r) { r.LossRate = 1.0; }, "    \x1b[33m1.00\x1b[0m "},
      {"loss 1.01 red", [](SSRCStats& r) { r.LossRate = 1.01; }, "    \x1b[31m1.01\x1b[0m "},
      {"loss 0.10 green", [](SSRCStats& r) { r.LossRate = 0.1; }, "    \x1b[32m0.10\x1b[0m "},
      {"loss 0.1000001 yellow though printed 0.10", [](SSRCStats& r) { r.LossRate = 0.1000001; },
       "    \x1b[33m0.10\x1b[0m "},
      {"jitter 20.0 yellow",
       [](SSRCStats& r) {
         // A known clock rate is needed at all, since without one both jitter cells print "-".
         r.ClockRateHz = 8000;
         r.JitterMs = 20;
       },
       "    \x1b[33m20.0ms\x1b[0m "},
      {"jitter 20.01 red",
       [](SSRCStats& r) {
         r.ClockRateHz = 8000;
         r.JitterMs = 20.01;
       },
       "    \x1b[31m20.0ms\x1b[0m "},
      {"jitter 5.0 green",
       [](SSRCStats& r) {
         r.ClockRateHz = 8000;
         r.JitterMs = 5;
       },
       "     \x1b[32m5.0ms\x1b[0m "},
      {"no jitter without a clock",
       [](SSRCStats& r) {
         r.JitterMs = 5;
         r.MaxJitter = 6;
       },
       "      -           - "},
      {"ooo 1.5 yellow", [](SSRCStats& r) { r.OutOfOrderRate = 1.5; }, "    \x1b[33m1.50\x1b[0m "},
      {"ooo 0.5 plain", [](SSRCStats& r) { r.OutOfOrderRate = 0.5; }, "     0.50     0.00 "},
      {"dup never coloured", [](SSRCStats& r) { r.DuplicateRate = 50; }, "    50.00 "},
      {"rtcp yes green", [](SSRCStats& r) { r.HasRTCP = true; }, "   \x1b[32myes\x1b[0m\n"},
      {"max jitter by the jitter rule",
       [](SSRCStats& r) {
         r.ClockRateHz = 8000;
         r.MaxJitter = 5.01;
       },
       "      \x1b[33m5.0ms\x1b[0m "},
      {"max delta in ms below 10 s", [](SSRCStats& r) { r.MaxDeltaMs = 9999.94; }, "    9999.9ms "},
      {"max delta in s from 10 s", [](SSRCStats& r) { r.MaxDeltaMs = 10000; }, "       10.0s "},
      {"clock unknown", [](SSRCStats&) {}, "      - unknown  "},
      {"clock",
       [](SSRCStats& r) {
         r.ClockRateHz = 48000;
         r.ClockSource = rtp::ClockSource::SDP;
       },
       "  48000 sdp      "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = cell(c.set);
    EXPECT_NE(row.find(c.want), std::string::npos) << row;
    // Whatever it contains, a row is kSessionTableWidth visible columns plus its line break.
    EXPECT_EQ(VisibleWidth(row), kSessionTableWidth + 1);  // with its line break
  }
}

TEST_F(ConsoleTest, PayloadTypeColumn) {
  struct Case {
    uint8_t pt;
    const char* want;
  } cases[] = {{0, "PCMU"},  {8, "PCMA"}, {96, "  96"},      {127, " 127"},
               {40, "  40"}, {2, "   2"}, {10, "L16/stereo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SSRCStats r;
    r.SSRC = 0x12;
    r.PayloadType = c.pt;
    EXPECT_TRUE(SessionRow(Style(true), r).starts_with(std::string("0x00000012   ") + c.want + " "));
  }
}

TEST_F(ConsoleTest, IntervalLine) {
  RTPStats s = fullSnapshot();
  s.RTPPackets = 1234567;
  // The interval line has no escapes even with colour on. It counts RTP packets with separators
  // and takes loss and jitter from the summary.
  EXPECT_EQ(Console(false).IntervalLine(s),
            "RTP: 1,234,567 pkts | RTCP: 10 pkts | SSRCs: 2 | Loss: 0.53% | Jitter: 13.1ms\n");
  EXPECT_EQ(Console(true).IntervalLine(RTPStats{}),
            "RTP: 0 pkts | RTCP: 0 pkts | SSRCs: 0 | Loss: 0.00% | Jitter: 0.0ms\n");
}

TEST_F(ConsoleTest, WritesToItsDescriptor) {
  testing::Pipe p;
  const RTPStats s = fullSnapshot();
  // The second argument is the descriptor to write to.
  Console c(true, p.fd[1]);  // a pipe: no width limit
  c.WriteInterval(s);
  c.WriteFinal(s);
  // Each Write call emits exactly the text of its matching string method, in call order.
  EXPECT_EQ(p.Drain(), c.IntervalLine(s) + c.FinalReport(s));
}

// Counts code points, not bytes, and escape sequences count as nothing. The cut escape at the end
// adds no width either.
TEST(VisibleWidthTest, CountsCharactersNotBytesOrEscapes) {
  struct Case {
    const char* name;
    std::string in;
    size_t want;
  } cases[] = {
      {"ascii", "abc", 3},
      {"empty", "", 0},
      {"colour", "\x1b[31mred\x1b[0m", 3},
      {"two-byte utf-8", "\u00b5s", 2},
      {"three-byte utf-8", "\u2192\u2550", 2},
      {"four-byte utf-8", "\U0001F600!", 2},
      {"cut escape at end", "ab\x1b[3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VisibleWidth(c.in), c.want);
  }
  // Padding goes by visible width, so one arrow (three bytes) gets two spaces, and text already
  // wider than the target is returned unchanged, not cut.
  EXPECT_EQ(PadLeft("\u2192", 3), "  \u2192");
  EXPECT_EQ(PadRight("\x1b[1mab\x1b[0m", 4), "\x1b[1mab\x1b[0m  ");
  EXPECT_EQ(PadLeft("toolong", 3), "toolong");
}

}  // namespace
}  // namespace kvor::output
