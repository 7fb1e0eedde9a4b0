#include "output/live.hpp"

#include <array>
#include <cinttypes>

#include "core/format.hpp"

namespace kvor::output {

namespace {

// Jitter buckets in milliseconds: a row falls in the first bucket whose upper
// bound it is below; everything else (NaN included) in the last.
constexpr std::array<double, 9> kBucketUpper = {1, 2, 5, 10, 20, 50, 100, 200, 500};
constexpr std::array<const char*, 10> kBucketLabels = {"<1",    "1-2",    "2-5",     "5-10",    "10-20",
                                                       "20-50", "50-100", "100-200", "200-500", ">500"};

size_t bucketOf(double jitterMs) {
  for (size_t i = 0; i < kBucketUpper.size(); ++i)
    if (jitterMs < kBucketUpper[i]) return i;
  return kBucketUpper.size();
}

// One of the eight block elements U+2581..U+2588, level 0..7, in UTF-8.
std::string bar(int level) {
  std::string s = "\xe2\x96";
  s += static_cast<char>(0x81 + level);
  return s;
}

}  // namespace

LiveConsole::LiveConsole(bool noANSI, int out, int err)
    : noANSI_(noANSI), style_(noANSI), out_(out), err_(err), startTime_(core::Now()) {}

std::string LiveConsole::clear() const { return noANSI_ ? "" : "\x1b[2J\x1b[H"; }
std::string LiveConsole::hideCursor() const { return noANSI_ ? "" : "\x1b[?25l"; }
std::string LiveConsole::showCursor() const { return noANSI_ ? "" : "\x1b[?25h"; }

std::string LiveConsole::buildJitterHistogram(const Style& st, const std::vector<SSRCStats>& rows) {
  if (rows.empty()) return st.dim("[no data]");
  std::array<uint64_t, 10> counts{};
  for (const SSRCStats& r : rows) ++counts[bucketOf(r.JitterMs)];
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
  out += core::Format(" %sms:%.0f%%", kBucketLabels[fullest], 100 * max / static_cast<double>(rows.size()));
  return out;
}

std::string LiveConsole::Frame(const RTPStats& stats) const {
  const Style& st = style_;
  std::string out = clear() + hideCursor();
  auto line = [&out](const std::string& s) {
    out += s;
    out += '\n';
  };

  line(st.reverse(" KVOR RTP Dump v" + Version + " "));
  line(st.bold("Source:") + " " + stats.Source);
  const double elapsed = core::Seconds(core::Now() - startTime_);
  out += core::Format("%s %.1fs | %s %s pkts | %s %s pkts | %s %zu SSRCs\n", st.bold("Elapsed:").c_str(),
                      elapsed, st.bold("RTP:").c_str(), FormatNumber(stats.RTPPackets).c_str(),
                      st.bold("RTCP:").c_str(), FormatNumber(stats.RTCPPackets).c_str(),
                      st.bold("Active:").c_str(), stats.Sessions.size());
  line("");

  const size_t rows = stats.Sessions.size();
  if (rows > 0) {
    line(st.bold("Sessions:"));
    line(LightRule());
    out += SessionTableHeader(st, "rtcp?");
    line(LightRule());
    const size_t shown = std::min(rows, static_cast<size_t>(maxRows_));
    for (size_t i = 0; i < shown; ++i) out += SessionRow(st, stats.Sessions[i]);
    if (rows > shown) line(st.dim(core::Format("... and %zu more SSRCs", rows - shown)));
    line(LightRule());
  }

  out += core::Format("\n%s %" PRId64 " SSRCs | Avg Loss: %.2f%% | Avg Jitter: %.1fms | Total: %s\n",
                      st.bold("Summary:").c_str(), stats.Summary.TotalSSRCs, stats.Summary.AvgLossRate,
                      stats.Summary.AvgJitterMs, FormatBitrate(stats.Summary.TotalBitrateKbps).c_str());

  if (rows > 0) {
    line("");
    line(st.bold("Jitter Distribution:") + " " + buildJitterHistogram(st, stats.Sessions));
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
  line(LightRule());
  out += FooterLine(st);
  return out;
}

core::Status LiveConsole::WriteInterval(const RTPStats& stats) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string frame = Frame(stats);
  cursorHidden_ = !noANSI_;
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

void LiveConsole::Cleanup() {
  const std::string show = restoreCursor();
  if (!show.empty()) (void)core::WriteAll(out_, show.data(), show.size());
  (void)core::WriteAll(err_, "\n", 1);
}

}  // namespace kvor::output
