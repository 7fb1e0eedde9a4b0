#include "output/live.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "core/fd.hpp"
#include "core/format.hpp"

namespace kvor::output {

namespace {

// The names of the jitter buckets (output/stats.hpp), in milliseconds.
constexpr std::array<const char*, kJitterBuckets> kBucketLabels = {
    "<1", "1-2", "2-5", "5-10", "10-20", "20-50", "50-100", "100-200", "200-500", ">500"};

// One of the eight block elements U+2581..U+2588, level 0..7, in UTF-8.
std::string bar(int level) {
  std::string s = "\xe2\x96";
  s += static_cast<char>(0x81 + level);
  return s;
}

// One stream row of a frame: the snapshot's figures and those of the last
// interval (NaN when the interval has no length).
struct LiveRow {
  const SSRCStats& Stats;
  double PacketsPerSecond;
  double BitrateKbps;
  bool Stale;
};

struct LiveColumn {
  const char* Title;
  size_t Width;
  bool Left;
  // Essential columns are always shown; they fit 80 columns together.
  bool Essential;
  std::function<std::string(const Style&, const LiveRow&)> Cell;
};

std::string rateCell(double v, const char* fmt) { return std::isnan(v) ? "-" : core::Format(fmt, v); }

// The live table's columns in display order.
const std::vector<LiveColumn>& liveColumns() {
  static const std::vector<LiveColumn> columns = {
      {"SSRC", 10, true, true,
       [](const Style& st, const LiveRow& r) { return st.cyan(core::Format("0x%08X", r.Stats.SSRC)); }},
      {"PT", 4, false, true,
       [](const Style&, const LiveRow& r) { return PayloadTypeCell(r.Stats.PayloadType); }},
      {"clock", 6, false, false,
       [](const Style&, const LiveRow& r) {
         return r.Stats.ClockRateHz == 0 ? std::string("-") : core::Format("%u", r.Stats.ClockRateHz);
       }},
      {"state", 6, true, true,
       [](const Style& st, const LiveRow& r) { return r.Stale ? st.yellow("stale") : st.green("active"); }},
      {"pps now", 7, false, true,
       [](const Style&, const LiveRow& r) { return rateCell(r.PacketsPerSecond, "%.1f"); }},
      {"rate now", 10, false, true,
       [](const Style&, const LiveRow& r) {
         return std::isnan(r.BitrateKbps) ? std::string("-") : FormatBitrate(r.BitrateKbps);
       }},
      {"pps", 6, false, true,
       [](const Style&, const LiveRow& r) { return core::Format("%.1f", r.Stats.PacketsPerSecond); }},
      {"bitrate", 10, false, true,
       [](const Style&, const LiveRow& r) { return FormatBitrate(r.Stats.BitrateKbps); }},
      {"loss%", 6, false, true,
       [](const Style& st, const LiveRow& r) {
         return st.lossColor(r.Stats.LossRate, core::Format("%.2f", r.Stats.LossRate));
       }},
      {"ooo%", 6, false, false,
       [](const Style& st, const LiveRow& r) {
         const std::string ooo = core::Format("%.2f", r.Stats.OutOfOrderRate);
         return r.Stats.OutOfOrderRate > 1 ? st.yellow(ooo) : ooo;
       }},
      {"dup%", 6, false, false,
       [](const Style&, const LiveRow& r) { return core::Format("%.2f", r.Stats.DuplicateRate); }},
      {"jitter", 7, false, true,
       [](const Style& st, const LiveRow& r) {
         return st.jitterColor(r.Stats.JitterMs, core::Format("%.1fms", r.Stats.JitterMs));
       }},
      {"max jitter", 10, false, false,
       [](const Style& st, const LiveRow& r) {
         return st.jitterColor(r.Stats.MaxJitter, core::Format("%.1fms", r.Stats.MaxJitter));
       }},
      {"max delta", 9, false, false,
       [](const Style&, const LiveRow& r) { return GapCell(r.Stats.MaxDeltaMs); }},
      {"rtcp?", 5, false, true,
       [](const Style& st, const LiveRow& r) { return r.Stats.HasRTCP ? st.green("yes") : st.red("no"); }},
  };
  return columns;
}

// The optional columns in the order they are added as the width allows.
constexpr std::array<const char*, 5> kOptionalOrder = {"clock", "max jitter", "max delta", "ooo%", "dup%"};

// The columns (indices into liveColumns) that fit width, and the width the
// table then takes.
std::vector<size_t> fittingColumns(size_t width, size_t& tableWidth) {
  const std::vector<LiveColumn>& all = liveColumns();
  std::vector<bool> shown(all.size());
  tableWidth = 0;
  auto add = [&](size_t i) {
    tableWidth += (tableWidth == 0 ? 0 : 1) + all[i].Width;
    shown[i] = true;
  };
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].Essential) add(i);
  for (const char* title : kOptionalOrder)
    for (size_t i = 0; i < all.size(); ++i)
      if (std::string_view(all[i].Title) == title && tableWidth + 1 + all[i].Width <= width) add(i);
  std::vector<size_t> out;
  for (size_t i = 0; i < all.size(); ++i)
    if (shown[i]) out.push_back(i);
  return out;
}

std::string tableLine(const std::vector<size_t>& columns, const std::function<std::string(size_t)>& cell,
                      const AddressColumns* addresses, std::string_view sender,
                      std::string_view destination) {
  const std::vector<LiveColumn>& all = liveColumns();
  std::string line;
  for (size_t i : columns) {
    if (!line.empty()) line += ' ';
    line += all[i].Left ? PadRight(cell(i), all[i].Width) : PadLeft(cell(i), all[i].Width);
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

// The line cut after width visible columns. Escape sequences are all kept,
// so an attribute opened before the cut is still reset after it.
std::string clipLine(std::string_view s, size_t width) {
  if (VisibleWidth(s) <= width) return std::string(s);
  std::string out;
  size_t visible = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      const size_t start = i++;
      if (i < s.size() && s[i] == '[') {
        ++i;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      }
      if (i < s.size()) ++i;
      out.append(s.substr(start, i - start));
      continue;
    }
    size_t end = i + 1;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) ++end;
    if (visible < width) out.append(s.substr(i, end - i));
    ++visible;
    i = end;
  }
  return out;
}

// Every line of text cut at width.
std::string clipLines(const std::string& text, size_t width) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += clipLine(std::string_view(text).substr(start, end - start), width);
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

std::string streamKey(const SSRCStats& r) {
  return core::Format("%08X ", r.SSRC) + AddressCell(r.Destination);
}

}  // namespace

size_t LiveConsole::Width() const {
  if (fixedWidth_ != 0) return fixedWidth_;
  if (const size_t w = TerminalWidth(out_); w != 0) return w;
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return static_cast<size_t>(v);
  }
  return 80;
}

size_t LiveConsole::Height() const {
  if (fixedHeight_ != 0) return fixedHeight_;
  winsize ws{};
  if (!::isatty(out_) || ::ioctl(out_, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}

LiveConsole::LiveConsole(bool noANSI, int out, int err)
    : noANSI_(noANSI), style_(noANSI), out_(out), err_(err), startTime_(core::SteadyNow()) {}

std::string LiveConsole::clear() const { return noANSI_ ? "" : "\x1b[2J\x1b[H"; }
std::string LiveConsole::hideCursor() const { return noANSI_ ? "" : "\x1b[?25l"; }
std::string LiveConsole::showCursor() const { return noANSI_ ? "" : "\x1b[?25h"; }

std::string LiveConsole::buildJitterHistogram(const Style& st, const std::vector<SSRCStats>& rows) {
  std::array<uint64_t, kJitterBuckets> counts{};
  for (const SSRCStats& r : rows) ++counts[JitterBucket(r.JitterMs)];
  return buildBucketHistogram(st, counts);
}

std::string LiveConsole::buildBucketHistogram(const Style& st,
                                              const std::array<uint64_t, kJitterBuckets>& counts) {
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  if (total == 0) return st.dim("[no data]");
  size_t fullest = 0;
  for (size_t i = 1; i < counts.size(); ++i)
    if (counts[i] > counts[fullest]) fullest = i;
  const double max = static_cast<double>(counts[fullest]);

  std::string out = "[";
  for (size_t i = 0; i < counts.size(); ++i) {
    int level = static_cast<int>(static_cast<double>(counts[i]) / max * 7);
    if (level > 7) level = 7;
    const std::string b = bar(level);
    out += i < 3 ? st.green(b) : i < 6 ? st.yellow(b) : st.red(b);
  }
  out += "]";
  out += core::Format(" %sms:%.0f%%", kBucketLabels[fullest], 100 * max / static_cast<double>(total));
  return out;
}

StreamOverview LiveConsole::OverviewOf(const std::vector<SSRCStats>& rows, core::TimePoint end) {
  StreamOverview o;
  for (const SSRCStats& r : rows) {
    o.Add(r.LossRate, r.JitterMs, r.BitrateKbps, IsStale(r.LastSeen, end),
          VisibleWidth(AddressCell(r.Sender)), VisibleWidth(AddressCell(r.Destination)));
  }
  return o;
}

std::string LiveConsole::Frame(const RTPStats& stats) {
  const Style& st = style_;
  const size_t width = Width();

  // Every stream's figures, from the snapshot's overview or from its rows.
  const StreamOverview overview =
      stats.Overview ? *stats.Overview : OverviewOf(stats.Sessions, stats.EndTime);
  const size_t rows = stats.Overview ? static_cast<size_t>(stats.Summary.TotalSSRCs) : stats.Sessions.size();
  const size_t stale = static_cast<size_t>(overview.Stale);

  // The rows a frame may show, with their interval rates (the counters of
  // these rows only are kept for the next frame).
  const core::TimePoint since = havePrevious_ ? previousEnd_ : stats.StartTime;
  const double interval = core::Seconds(stats.EndTime - since);
  std::vector<LiveRow> liveRows;
  std::map<std::string, Counters> current;
  const size_t candidates = std::min(stats.Sessions.size(), static_cast<size_t>(maxRows_));
  for (size_t i = 0; i < candidates; ++i) {
    const SSRCStats& r = stats.Sessions[i];
    const std::string key = streamKey(r);
    Counters before;
    if (auto it = previous_.find(key); it != previous_.end()) before = it->second;
    current[key] = {r.PacketsReceived, r.BytesReceived};
    double pps = std::nan(""), kbps = std::nan("");
    if (interval > 0) {
      // Counters only grow; a smaller figure means the stream started over.
      const uint64_t packets = r.PacketsReceived >= before.Packets ? r.PacketsReceived - before.Packets : 0;
      const uint64_t bytes = r.BytesReceived >= before.Bytes ? r.BytesReceived - before.Bytes : 0;
      pps = static_cast<double>(packets) / interval;
      kbps = static_cast<double>(bytes) * 8 / 1000 / interval;
    }
    liveRows.push_back({r, pps, kbps, IsStale(r.LastSeen, stats.EndTime)});
  }
  previous_ = std::move(current);
  previousEnd_ = stats.EndTime;
  havePrevious_ = true;

  // Every frame's rows when the terminal is tall enough; fewer when the frame
  // would not fit its height (the last line break takes a line of its own).
  auto draw = [&](size_t rowsShown) {
    std::string out = clear() + hideCursor();
    auto line = [&out](const std::string& s) {
      out += s;
      out += '\n';
    };

    line(st.reverse(" KVOR RTP Dump v" + Version + " "));
    line(st.bold("Source:") + " " + stats.Source);
    const double elapsed = core::Seconds(core::SteadyNow() - startTime_);
    out += core::Format("%s %.1fs | %s %s pkts | %s %s pkts | %s %zu SSRCs", st.bold("Elapsed:").c_str(),
                        elapsed, st.bold("RTP:").c_str(), FormatNumber(stats.RTPPackets).c_str(),
                        st.bold("RTCP:").c_str(), FormatNumber(stats.RTCPPackets).c_str(),
                        st.bold("Active:").c_str(), rows - stale);
    line(stale == 0 ? "" : core::Format(" (%zu stale)", stale));
    line("");

    // The rules are as wide as the table, or as the widest table would be.
    size_t ruleWidth = std::min(width, kSessionTableWidth);
    if (rows > 0) {
      size_t tableWidth = 0;
      const std::vector<size_t> columns = fittingColumns(width, tableWidth);
      // The sender and destination after the other columns, where they fit.
      AddressColumns addressColumns = AddressColumns::For({});  // the titles' widths
      addressColumns.Sender = std::max(addressColumns.Sender, overview.SenderWidth);
      addressColumns.Destination = std::max(addressColumns.Destination, overview.DestinationWidth);
      const AddressColumns* addresses =
          tableWidth + addressColumns.Width() + 1 <= width ? &addressColumns : nullptr;
      if (addresses) tableWidth += addressColumns.Width();
      ruleWidth = tableWidth;
      const std::string rule = LightRule(tableWidth);
      const std::vector<LiveColumn>& all = liveColumns();

      line(st.bold("Sessions:"));
      line(rule);
      out += tableLine(
          columns, [&](size_t i) { return st.bold(all[i].Title); }, addresses, st.bold("sender"),
          st.bold("destination"));
      line(rule);
      for (size_t r = 0; r < rowsShown; ++r) {
        const LiveRow& row = liveRows[r];
        out += tableLine(
            columns, [&](size_t i) { return all[i].Cell(st, row); }, addresses, AddressCell(row.Stats.Sender),
            AddressCell(row.Stats.Destination));
      }
      if (rows > rowsShown) line(st.dim(core::Format("... and %zu more SSRCs", rows - rowsShown)));
      line(rule);
    }

    out += core::Format("\n%s %" PRId64 " SSRCs | Avg Loss: %.2f%% | Avg Jitter: %.1fms | Total: %s\n",
                        st.bold("Summary:").c_str(), stats.Summary.TotalSSRCs, stats.Summary.AvgLossRate,
                        stats.Summary.AvgJitterMs, FormatBitrate(stats.Summary.TotalBitrateKbps).c_str());

    if (rows > 0) {
      line("");
      line(st.bold("Jitter Distribution:") + " " + buildBucketHistogram(st, overview.JitterBuckets));
    }

    const std::vector<ExtensionStat> exts = stats.GetExtensionStats();
    if (!exts.empty()) {
      line("");
      line(st.bold("Extensions Seen:"));
      const size_t shown = std::min(exts.size(), kMaxExtensions);
      for (size_t i = 0; i < shown; ++i)
        out += core::Format("  %s (ID=%u): %s packets\n", exts[i].Name.c_str(), unsigned{exts[i].ID},
                            FormatNumber(exts[i].Count).c_str());
      if (exts.size() > shown) line("  " + st.dim(core::Format("... and %zu more", exts.size() - shown)));
    }

    line("");
    line(st.dim("Press Ctrl+C to stop"));
    line(LightRule(ruleWidth));
    out += FooterLine(st);
    return clipLines(out, width);
  };
  size_t shown = std::min(liveRows.size(), static_cast<size_t>(maxRows_));
  std::string frame = draw(shown);
  const size_t height = Height();
  const auto lines = static_cast<size_t>(std::count(frame.begin(), frame.end(), '\n'));
  if (height > 0 && lines >= height && shown > 1) {
    // One more line for "... and N more SSRCs" when it was not there yet.
    const size_t excess = lines - height + 1 + (shown == rows ? 1 : 0);
    shown = excess < shown ? shown - excess : 1;
    frame = draw(shown);
  }
  return frame;
}

core::Status LiveConsole::WriteInterval(const RTPStats& stats) {
  const std::string frame = Frame(stats);
  cursorHidden_ = !noANSI_;
  drewFrame_ = true;
  return WriteReport(out_, frame);
}

// The cursor is shown again only where a frame hid it: a run that drew no
// frame (a file read before the first interval) writes no cursor code.
std::string LiveConsole::restoreCursor() {
  if (!cursorHidden_) return "";
  cursorHidden_ = false;
  return showCursor();
}

core::Status LiveConsole::WriteFinal(const RTPStats& stats) {
  const std::string text = restoreCursor() + Console(noANSI_, out_).FinalReport(stats);
  return WriteReport(out_, text);
}

// After frames, the next line (a "^C" the terminal echoed, the exit
// condition) starts on a line of its own; a run that drew none (a source
// that could not be opened) leaves standard error to its one error line.
void LiveConsole::Cleanup() {
  const std::string show = restoreCursor();
  if (!show.empty()) (void)core::WriteAll(out_, show.data(), show.size());
  if (drewFrame_) (void)core::WriteAll(err_, "\n", 1);
}

}  // namespace kvor::output
