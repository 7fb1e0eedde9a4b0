/*
 * Turns an RTPStats snapshot into terminal text: a one-line summary per interval and a final
 * report of many sections, each handed to WriteReport on the console's descriptor. Style wraps
 * text in ANSI colour sequences unless it was built with noANSI. VisibleWidth skips those
 * sequences and UTF-8 continuation bytes, so PadLeft and PadRight align coloured cells. The stream
 * table is laid out from the shared kColumns widths, 122 columns in all. A known terminal width
 * below that switches to two narrower tables, and the sender and destination columns appear only
 * where the width allows.
 */
#include "output/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>

#include "core/format.hpp"
#include "rtp/clock.hpp"
#include "rtp/events.hpp"
#include "rtp/payload_types.hpp"

#ifndef KVOR_HOMEPAGE
// Used only by FooterLine; a build can define the homepage macro beforehand to replace this value.
#define KVOR_HOMEPAGE "https://kvor.example"
#endif

namespace kvor::output {

namespace {

// Appended after every wrapped text, so each colour ends with its own segment and does not run
// into the next.
constexpr std::string_view kReset = "\x1b[0m";

// Reserves the total once. A unit may be several bytes: "═" is three, so 5 repetitions take 15
// bytes but 5 visible columns.
std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The stream table's columns: width and alignment, shared by header and rows.
struct Column {
  // Visible columns the cell is padded to. A longer cell is not cut and pushes the rest of the
  // line to the right.
  size_t width;
  // true pads on the right (text aligned left); false pads on the left.
  bool left;
};
constexpr size_t kColumnCount = 13;
// Widths of SSRC, PT, clock, from, bitrate, pps, loss%, ooo%, dup%, jitter, max jitter, max delta
// and the rtcp column, in that order. sessionCells and SessionTableHeader fill the cells in the
// same order.
constexpr Column kColumns[kColumnCount] = {{12, true},  {4, false},  {6, false}, {8, true},  {10, false},
                                           {8, false},  {8, false},  {8, false}, {8, false}, {10, false},
                                           {11, false}, {11, false}, {6, false}};

// Sum of the widths plus one space between each pair of columns: 110 + 12 = 122.
constexpr size_t tableWidth() {
  size_t w = kColumnCount - 1;  // separators
  for (const Column& c : kColumns) w += c.width;
  return w;
}
// Ties the declared width to the columns: a changed width above also needs a changed
// kSessionTableWidth, or the build fails.
static_assert(tableWidth() == kSessionTableWidth);

// These titles also set the minimum widths of the address columns in AddressColumns::For, so the
// header titles always fit.
constexpr std::string_view kSenderTitle = "sender";
constexpr std::string_view kDestinationTitle = "destination";

// One line of the table: the fixed cells, then the address cells when the
// table has them.
std::string tableLine(const std::array<std::string, kColumnCount>& cells, const AddressColumns* addresses,
                      std::string_view sender, std::string_view destination) {
  // Padding goes by visible width, so colour sequences inside a cell do not shift the columns.
  std::string line;
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (i > 0) line += ' ';
    line += kColumns[i].left ? PadRight(cells[i], kColumns[i].width) : PadLeft(cells[i], kColumns[i].width);
  }
  // A null addresses pointer leaves the address cells off. The header and the rows must get the
  // same choice, or they no longer line up.
  if (addresses) {
    line += ' ';
    line += PadRight(sender, addresses->Sender);
    line += ' ';
    line += destination;  // the last column: no padding
  }
  line += '\n';
  return line;
}

}  // namespace

// With colours off the text comes back unchanged, so callers can wrap without checking the
// setting.
std::string Style::wrap(std::string_view seq, std::string_view s) const {
  if (noANSI_) return std::string(s);
  std::string out;
  out.reserve(seq.size() + s.size() + kReset.size());
  out += seq;
  out += s;
  out += kReset;
  return out;
}

std::string Style::lossColor(double pct, std::string_view s) const {
  if (pct > 1) return red(s);
  if (pct > 0.1) return yellow(s);
  return green(s);
}

// In milliseconds: above 20 is red, above 5 is yellow. 12.3 gives yellow and 5.0 gives green.
std::string Style::jitterColor(double ms, std::string_view s) const {
  if (ms > 20) return red(s);
  if (ms > 5) return yellow(s);
  return green(s);
}

// Counts terminal columns: "\x1b[32mok\x1b[0m" gives 2, and "═" (three UTF-8 bytes) gives 1. Each
// byte that is not a continuation byte counts as one column, so a double-width character also
// counts as one.
size_t VisibleWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      // CSI sequence: ESC '[' parameters and intermediates, then one final
      // byte in 0x40..0x7E. Any other escape is ESC and one byte.
      ++i;
      if (i < s.size() && s[i] == '[') {
        ++i;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      }
      // Steps past the final byte when there is one; a sequence cut off at the end of the string
      // ends the scan without reading past it.
      if (i < s.size()) ++i;
      continue;
    }
    // UTF-8 continuation bytes belong to the character before them.
    if ((c & 0xc0) != 0x80) ++width;
    ++i;
  }
  return width;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t w = VisibleWidth(s);
  // Never truncates: a cell wider than width comes back whole.
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  const size_t w = VisibleWidth(s);
  std::string out;
  if (w < width) out.assign(width - w, ' ');
  out += s;
  return out;
}

// columns is the terminal width, 0 when unknown. At 0 the rule is kHeavyRuleWidth long; otherwise
// it is never wider than the terminal.
std::string HeavyRule(const Style& st, size_t columns) {
  return st.bold(repeat("\u2550", columns == 0 ? kHeavyRuleWidth : std::min(columns, kHeavyRuleWidth)));
}
std::string LightRule(size_t width) { return repeat("\u2500", width); }

// Starts from the title lengths and widens to the longest address cell over the rows; an empty
// rows vector gives just the title widths.
AddressColumns AddressColumns::For(const std::vector<SSRCStats>& rows) {
  AddressColumns a{kSenderTitle.size(), kDestinationTitle.size()};
  for (const SSRCStats& r : rows) {
    a.Sender = std::max(a.Sender, VisibleWidth(AddressCell(r.Sender)));
    a.Destination = std::max(a.Destination, VisibleWidth(AddressCell(r.Destination)));
  }
  return a;
}

// rtcpHeader titles the last fixed column; FinalReport passes "rtcp".
std::string SessionTableHeader(const Style& st, std::string_view rtcpHeader,
                               const AddressColumns* addresses) {
  const std::array<std::string, kColumnCount> cells = {
      st.bold("SSRC"),       st.bold("PT"),        st.bold("clock"),   st.bold("from"), st.bold("bitrate"),
      st.bold("pps"),        st.bold("loss%"),     st.bold("ooo%"),    st.bold("dup%"), st.bold("jitter"),
      st.bold("max jitter"), st.bold("max delta"), st.bold(rtcpHeader)};
  return tableLine(cells, addresses, st.bold(kSenderTitle), st.bold(kDestinationTitle));
}

namespace {

// The stream table's cells of one row, in kColumns order.
using SessionCells = std::array<std::string, kColumnCount>;
// Cells in kColumns order. ooo is formatted once and turns yellow only above 1%. A clock rate of 0
// shows as "-", and the last cell is green "yes" or red "no" for RTCP.
SessionCells sessionCells(const Style& st, const SSRCStats& row) {
  const std::string ooo = core::Format("%.2f", row.OutOfOrderRate);
  return {
      st.cyan(core::Format("0x%08X", row.SSRC)),
      PayloadTypeCell(row.PayloadType),
      row.ClockRateHz == 0 ? std::string("-") : core::Format("%u", row.ClockRateHz),
      std::string(rtp::ClockSourceName(row.ClockSource)),
      FormatBitrate(row.BitrateKbps),
      core::Format("%.1f", row.PacketsPerSecond),
      st.lossColor(row.LossRate, core::Format("%.2f", row.LossRate)),
      row.OutOfOrderRate > 1 ? st.yellow(ooo) : ooo,
      core::Format("%.2f", row.DuplicateRate),
      JitterCell(st, row, row.JitterMs),
      JitterCell(st, row, row.MaxJitter),
      GapCell(row.MaxDeltaMs),
      row.HasRTCP ? st.green("yes") : st.red("no"),
  };
}

// The stream table for a terminal narrower than kSessionTableWidth: the
// same cells in two tables of narrower columns, each within
// kNarrowTableWidth columns: the figures of quality, then the clock, the
// largest gap and (where they fit) the addresses.
struct NarrowColumn {
  // Index picks the cell from SessionCells and the alignment from kColumns; Width replaces the
  // wide table's width, and Title replaces its header.
  size_t Index;  // into kColumns
  size_t Width;
  std::string_view Title;
};
// Ten columns, 68 wide, plus 9 separators: 77.
constexpr NarrowColumn kNarrowFigures[] = {
    {0, 10, "SSRC"}, {1, 4, "PT"},   {4, 9, "bitrate"}, {5, 7, "pps"},      {6, 6, "loss%"},
    {7, 6, "ooo%"},  {8, 6, "dup%"}, {9, 8, "jitter"},  {10, 8, "max jit"}, {12, 4, "rtcp"},
};
// SSRC is repeated so that rows of the two tables can be matched. 33 wide plus 3 separators makes
// 36, and the address columns can follow.
constexpr NarrowColumn kNarrowTiming[] = {
    {0, 10, "SSRC"}, {2, 6, "clock"}, {3, 8, "from"}, {11, 9, "max delta"}};

template <size_t N>
constexpr size_t narrowWidth(const NarrowColumn (&cols)[N]) {
  size_t w = N - 1;
  for (const NarrowColumn& c : cols) w += c.Width;
  return w;
}
// Checks the figures table, which never carries addresses. FinalReport decides whether the timing
// table gets addresses by comparing its width with the terminal.
static_assert(narrowWidth(kNarrowFigures) <= kNarrowTableWidth);

// Same layout as tableLine, but over a chosen subset of cells at narrower widths.
template <size_t N>
std::string narrowLine(const NarrowColumn (&cols)[N], const SessionCells& cells,
                       const AddressColumns* addresses, std::string_view sender,
                       std::string_view destination) {
  std::string line;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) line += ' ';
    const std::string& cell = cells[cols[i].Index];
    line += kColumns[cols[i].Index].left ? PadRight(cell, cols[i].Width) : PadLeft(cell, cols[i].Width);
  }
  if (addresses) {
    line += ' ';
    line += PadRight(sender, addresses->Sender);
    line += ' ';
    line += destination;
  }
  line += '\n';
  return line;
}

template <size_t N>
std::string narrowTable(const Style& st, const NarrowColumn (&cols)[N], const std::vector<SSRCStats>& rows,
                        const AddressColumns* addresses) {
  // Only the indices the table uses get titles. The other entries stay empty, and narrowLine never
  // reads them.
  SessionCells titles;
  for (const NarrowColumn& c : cols) titles[c.Index] = st.bold(c.Title);
  // The rule spans the columns, plus the address columns when they are present: 77 for the figures
  // table.
  const std::string rule = LightRule(narrowWidth(cols) + (addresses ? addresses->Width() : 0)) + "\n";
  std::string out = rule;
  out += narrowLine(cols, titles, addresses, st.bold(kSenderTitle), st.bold(kDestinationTitle));
  out += rule;
  for (const SSRCStats& row : rows)
    out += narrowLine(cols, sessionCells(st, row), addresses, AddressCell(row.Sender),
                      AddressCell(row.Destination));
  out += rule;
  return out;
}

}  // namespace

// One row of the wide table. A null addresses leaves out the sender and destination cells,
// matching a header built with null.
std::string SessionRow(const Style& st, const SSRCStats& row, const AddressColumns* addresses) {
  const SessionCells cells = sessionCells(st, row);
  return tableLine(cells, addresses, AddressCell(row.Sender), AddressCell(row.Destination));
}

// No score gives "-". Below 3.1 is red and below 4.0 is yellow, so 3.5 is yellow and 4.2 is green.
std::string MOSCell(const Style& st, const std::optional<double>& mos) {
  if (!mos) return "-";
  const std::string text = core::Format("%.2f", *mos);
  if (*mos < 3.1) return st.red(text);
  if (*mos < 4.0) return st.yellow(text);
  return st.green(text);
}

// Lists only streams with a known codec. The heading is added with the first such stream, so with
// none the result is an empty string with no heading.
std::string VoiceQualitySection(const Style& st, const std::vector<SSRCStats>& rows) {
  std::string out;
  for (const SSRCStats& r : rows) {
    if (r.Codec.empty()) continue;
    if (out.empty()) out = "\n" + st.bold("Voice Quality:") + "\n";
    out += "  " + st.cyan(core::Format("0x%08X", r.SSRC)) + "  " + PadRight(r.Codec, 16) + "  MOS " +
           PadLeft(MOSCell(st, r.MOS), 4) + "  R " + (r.RFactor ? core::Format("%.1f", *r.RFactor) : "-");
    out += "\n";
    // The loss behind the figure, on a line of its own under the codec (an
    // 80-column terminal), for a stream that lost any.
    if (r.Listener && (r.Listener->Bursts != 0 || r.Listener->GapDensityPct != 0))
      out += core::Format("              late %llu  bursts %llu (%.1f%% lost)  gaps %.1f%% lost\n",
                          static_cast<unsigned long long>(r.Listener->LatePackets),
                          static_cast<unsigned long long>(r.Listener->Bursts), r.Listener->BurstDensityPct,
                          r.Listener->GapDensityPct);
  }
  return out;
}

// A call's streams point into Sessions by row index, and an index past the end is skipped. Setup
// time is Answer minus Start in seconds, shown only when an answer exists; status 0 prints as "no
// final status".
std::string CallsSection(const Style& st, const RTPStats& stats) {
  if (stats.Calls.empty()) return "";
  std::string out = core::Format("\n%s (%zu)\n", st.bold("Calls:").c_str(), stats.Calls.size());
  for (const CallStats& c : stats.Calls) {
    out += "  " + st.cyan(c.CallID) + "  " + c.From + " \u2192 " + c.To + "\n";
    std::string info = c.Status != 0 ? core::Format("status %d", c.Status) : std::string("no final status");
    info += ", start " + core::LocalClock(c.Start);
    if (c.Answer) info += core::Format(", setup %.3fs", core::Seconds(*c.Answer - c.Start));
    if (c.End) {
      info += ", ended by " + c.EndedBy + core::Format(" after %.1fs", c.DurationSec);
    } else {
      info += core::Format(", not ended (%.1fs seen)", c.DurationSec);
    }
    out += "    " + info + "\n";
    for (const CallStats::Stream& cs : c.Streams) {
      if (cs.Row >= stats.Sessions.size()) continue;
      const SSRCStats& r = stats.Sessions[cs.Row];
      out += core::Format(
          "    %s %s  %s  %s pkts  lost %" PRId64 "  jitter %s  max delta %s  events %zu  MOS %s\n",
          cs.ToCaller ? "to caller:" : "to callee:", st.cyan(core::Format("0x%08X", r.SSRC)).c_str(),
          (r.Codec.empty() ? std::string("-") : r.Codec).c_str(), FormatNumber(r.PacketsReceived).c_str(),
          r.LostPackets, JitterCell(st, r, r.JitterMs).c_str(), GapCell(r.MaxDeltaMs).c_str(),
          r.Events.size(), MOSCell(st, r.MOS).c_str());
    }
    if (c.Streams.empty()) out += "    no media seen\n";
  }
  return out;
}

// IPLen 0 marks an unset address, which prints as "-".
std::string AddressCell(const core::UDPAddr& a) { return a.IPLen == 0 ? "-" : a.String(); }

// A stream without a jitter estimate shows "-"; otherwise 12.34 prints as "12.3ms" in yellow.
std::string JitterCell(const Style& st, const SSRCStats& row, double ms) {
  if (!row.HasJitter()) return "-";
  return st.jitterColor(ms, core::Format("%.1fms", ms));
}

// Names each event in the order of Events after a "DTMF:" label; an empty list gives just the
// label.
std::string EventsLine(const SSRCStats& row) {
  std::string line = "DTMF:";
  for (const rtp::StreamEvent& e : row.Events) line += " " + rtp::TelephoneEventName(e.Event);
  return line;
}

// Below 10 s it prints in milliseconds, otherwise in seconds: 9999.9 gives "9999.9ms", and 12345
// gives "12.3s".
std::string GapCell(double ms) {
  if (ms < 10000) return core::Format("%.1fms", ms);
  return core::Format("%.1fs", ms / 1000);
}

// A type whose name comes back as "unknown" or "dynamic" prints as its number instead.
std::string PayloadTypeCell(uint8_t pt) {
  std::string name(rtp::PayloadTypeName(pt));
  if (name == "unknown" || name == "dynamic") return core::Format("%u", unsigned{pt});
  return name;
}

// 0 means unknown: not a terminal, or the size query failed. A terminal that reports 0 columns
// also gives 0. The report then uses the full layout.
size_t TerminalWidth(int fd) {
  if (!::isatty(fd)) return 0;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string FooterLine(const Style& st) { return st.cyan("KVOR Streaming - " KVOR_HOMEPAGE) + "\n"; }

// One uncoloured line per interval; the loss and jitter figures are the summary averages, not per
// stream.
std::string Console::IntervalLine(const RTPStats& stats) const {
  return core::Format("RTP: %s pkts | RTCP: %s pkts | SSRCs: %zu | Loss: %.2f%% | Jitter: %.1fms\n",
                      FormatNumber(stats.RTPPackets).c_str(), FormatNumber(stats.RTCPPackets).c_str(),
                      stats.Sessions.size(), stats.Summary.AvgLossRate, stats.Summary.AvgJitterMs);
}

// Builds the whole report as one string, so it goes out in a single WriteReport call; sections
// with nothing to show are left out.
std::string Console::FinalReport(const RTPStats& stats) const {
  const Style st(noANSI_);
  std::string out;
  // Appends s and a newline. Parts built with core::Format add their own newline.
  auto line = [&out](const std::string& s) {
    out += s;
    out += '\n';
  };

  line("");
  line(HeavyRule(st, width_));
  // The title is indented by a fixed 30 spaces, whatever width_ is.
  line(st.bold(std::string(30, ' ') + "FINAL STATISTICS"));
  line(HeavyRule(st, width_));
  line("");

  line(st.bold("Source:") + " " + stats.Source);
  line(st.bold("Type:") + " " + stats.InputType);
  out += core::Format("%s %s \u2192 %s (%.1fs)\n", st.bold("Duration:").c_str(),
                      core::LocalClock(stats.StartTime).c_str(), core::LocalClock(stats.EndTime).c_str(),
                      stats.DurationSec);

  line("");
  line(st.bold("Packet Summary:"));
  line("  Total Packets:   " + FormatNumber(stats.TotalPackets));
  line("  RTP Packets:     " + FormatNumber(stats.RTPPackets));
  line("  RTCP Packets:    " + FormatNumber(stats.RTCPPackets));
  if (stats.UnknownPkts != 0) line("  Unknown Packets: " + st.yellow(FormatNumber(stats.UnknownPkts)));
  if (stats.SkippedFrames != 0) line("  Non-UDP Frames:  " + FormatNumber(stats.SkippedFrames));
  if (stats.DamagedRecords != 0) line("  Damaged Records: " + st.yellow(FormatNumber(stats.DamagedRecords)));
  // An absent CaptureDrops leaves the line out; a present 0 prints uncoloured, and any other count
  // prints red.
  if (stats.CaptureDrops) {
    const std::string drops = FormatNumber(*stats.CaptureDrops);
    line("  Capture Drops:   " + (*stats.CaptureDrops != 0 ? st.red(drops) : drops));
  }
  if (stats.UntrackedStreams != 0) {
    line("  Untracked:       " + st.yellow(std::string(stats.UntrackedEstimated ? "about " : "") +
                                           FormatNumber(stats.UntrackedStreams) + " streams, " +
                                           FormatNumber(stats.UntrackedPackets) + " packets"));
  }
  if (stats.Signalling) {
    const SignallingStats& sig = *stats.Signalling;
    std::string sip = FormatNumber(sig.Messages);
    if (sig.MalformedSIP != 0) sip += ", " + st.yellow(FormatNumber(sig.MalformedSIP) + " malformed");
    if (sig.MalformedSDP != 0) sip += ", " + st.yellow(FormatNumber(sig.MalformedSDP) + " malformed SDP");
    line("  SIP Messages:    " + sip);
  }
  line("  Total Data:      " + FormatBytes(stats.Summary.TotalBytes));
  line("  Total Bitrate:   " + FormatBitrate(stats.Summary.TotalBitrateKbps));

  // A stream table: on a narrow terminal two tables of narrower columns;
  // otherwise one, with the sender and destination columns where the width
  // allows them.
  const auto table = [&](const std::string& title, const std::vector<SSRCStats>& rows) {
    // The address widths are worked out per table, so the ended-streams table can differ from the
    // sessions table.
    const AddressColumns columns = AddressColumns::For(rows);
    out += core::Format("\n%s\n", title.c_str());
    // The narrow layout is used only for a known width under 122 columns.
    if (width_ != 0 && width_ < kSessionTableWidth) {
      // The timing table gets the addresses only if its 36 columns plus Width() fit. For example,
      // Width() 40 fits an 80-column terminal (76) but not a 70-column one.
      const bool fit = narrowWidth(kNarrowTiming) + columns.Width() <= width_;
      out += narrowTable(st, kNarrowFigures, rows, nullptr);
      out += narrowTable(st, kNarrowTiming, rows, fit ? &columns : nullptr);
    } else {
      const size_t full = kSessionTableWidth + columns.Width();
      // Width 0 (no terminal) always gets the addresses. A known width gets them only if the whole
      // line fits: at 140 with Width() 40, the full 162 does not fit, so the 122-column table is
      // used.
      const AddressColumns* addresses = width_ == 0 || width_ >= full ? &columns : nullptr;
      const std::string rule = LightRule(addresses ? full : kSessionTableWidth);
      line(rule);
      out += SessionTableHeader(st, "rtcp", addresses);
      line(rule);
      for (const SSRCStats& row : rows) out += SessionRow(st, row, addresses);
      line(rule);
    }
    // The tunnels streams came through, below the table so that it keeps
    // its width.
    bool tunnels = false;
    for (const SSRCStats& row : rows) {
      if (row.Tunnel.Empty()) continue;
      // The heading goes out once, before the first stream that has a tunnel.
      if (!tunnels) line(st.bold("Tunnels:"));
      tunnels = true;
      out += core::Format("  %s  %s\n", st.cyan(core::Format("0x%08X", row.SSRC)).c_str(),
                          row.Tunnel.String().c_str());
    }
  };
  if (!stats.Sessions.empty())
    table(core::Format("%s (%zu)", st.bold("Sessions:").c_str(), stats.Sessions.size()), stats.Sessions);
  if (!stats.EndedStreams.empty()) {
    // The parenthesis closes only after the optional count of omitted streams, e.g. "Ended
    // Streams: (3, 12 earlier not listed)".
    std::string title = core::Format("%s (%zu", st.bold("Ended Streams:").c_str(), stats.EndedStreams.size());
    if (stats.EndedStreamsOmitted != 0)
      title += ", " + FormatNumber(stats.EndedStreamsOmitted) + " earlier not listed";
    table(title + ")", stats.EndedStreams);
  }
  // The telephone events, one line per stream that carried any.
  bool events = false;
  // Walks the active streams and then the ended ones, so one heading covers both lists.
  for (const std::vector<SSRCStats>* rows : {&stats.Sessions, &stats.EndedStreams}) {
    for (const SSRCStats& row : *rows) {
      if (row.Events.empty()) continue;
      if (!events) {
        line("");
        line(st.bold("Telephone Events:"));
      }
      events = true;
      line("  " + st.cyan(core::Format("0x%08X", row.SSRC)) + " " + EventsLine(row));
    }
  }

  // Voice quality is listed for the active sessions only; the ended streams are not scored here.
  out += VoiceQualitySection(st, stats.Sessions);
  out += CallsSection(st, stats);

  const Summary& sum = stats.Summary;
  line("");
  // The active count is TotalSSRCs minus the ended streams: 10 in total with 3 ended prints 7.
  line(st.bold("Summary:"));
  // Streams still active at the end; the ended ones are counted apart.
  out += core::Format("  Active SSRCs:    %" PRId64 "\n",
                      sum.TotalSSRCs - static_cast<int64_t>(stats.Ended.Streams));
  if (stats.Ended.Streams != 0) line("  Ended Streams:   " + FormatNumber(stats.Ended.Streams));
  line("  Avg Loss Rate:   " + st.lossColor(sum.AvgLossRate, core::Format("%.2f%%", sum.AvgLossRate)));
  line("  Avg Jitter:      " + st.jitterColor(sum.AvgJitterMs, core::Format("%.1fms", sum.AvgJitterMs)));

  const AnomalyStats& an = stats.Anomalies;
  // Each anomaly line appears only when its count is positive.
  if (HasAnomalies(an)) {
    line("");
    line(st.bold("Anomalies:"));
    if (an.TotalLost > 0)
      line("  Lost Packets:       " + st.red(FormatNumber(static_cast<uint64_t>(an.TotalLost))));
    if (an.TotalDuplicates > 0) line("  Duplicate Packets:  " + st.yellow(FormatNumber(an.TotalDuplicates)));
    if (an.TotalOutOfOrder > 0) line("  Out-of-Order:       " + st.yellow(FormatNumber(an.TotalOutOfOrder)));
    if (an.SequenceRestarts > 0)
      line("  Sequence Restarts:  " + st.yellow(FormatNumber(an.SequenceRestarts)));
    if (an.SourceIPChanges > 0)
      line("  Source IP Changes:  " + st.yellow(core::Format("%" PRId64, an.SourceIPChanges)));
    if (an.PTChanges > 0) line("  PT Changes:         " + st.yellow(core::Format("%" PRId64, an.PTChanges)));
  }

  // A stream of header extension IDs, each named with its packet count.
  const std::vector<ExtensionStat> exts = stats.GetExtensionStats();
  if (!exts.empty()) {
    line("");
    line(st.bold("Header Extensions Seen:"));
    for (const ExtensionStat& e : exts)
      out += core::Format("  %s (ID=%u): %s packets\n", e.Name.c_str(), unsigned{e.ID},
                          FormatNumber(e.Count).c_str());
  }

  // Added latency is shown as its p50 and p95 values in milliseconds, after the reorder and queue
  // figures.
  if (stats.Relay) {
    const RelayStats& r = *stats.Relay;
    line("");
    line(st.bold("Relay Statistics:"));
    out += core::Format("  Input OOO:       %.2f%%\n", r.InputOOOPercent);
    out += core::Format("  Output OOO:      %.2f%%\n", r.OutputOOOPercent);
    out += core::Format("  Fix Rate:        %.1f%%\n", r.ReorderingFixRate);
    line("  Late Drops:      " + FormatNumber(r.LateDrops));
    out += core::Format("  Queue Depth:     avg %.1f, max %" PRId64 "\n", r.QueueDepthAvg, r.QueueDepthMax);
    out +=
        core::Format("  Added Latency:   p50=%.1fms, p95=%.1fms\n", r.AddedLatencyP50Ms, r.AddedLatencyP95Ms);
  }

  line("");
  // The closing rule follows the same width rule as the opening ones.
  line(HeavyRule(st, width_));
  out += FooterLine(st);
  return out;
}

// Returns WriteReport's status for fd_ unchanged, leaving the handling of a failed write to the
// caller.
core::Status Console::WriteInterval(const RTPStats& stats) { return WriteReport(fd_, IntervalLine(stats)); }

core::Status Console::WriteFinal(const RTPStats& stats) { return WriteReport(fd_, FinalReport(stats)); }

}  // namespace kvor::output
