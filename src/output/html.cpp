#include "output/html.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "core/format.hpp"
#include "core/udp_addr.hpp"
#include "rtp/payload_types.hpp"

namespace kvor::output {

namespace {

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::tm localTm(core::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string clock(core::TimePoint t) {
  const std::tm tm = localTm(t);
  return core::Format("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "2024-05-01 12:00:00 (UTC+02:00)".
std::string dateTime(core::TimePoint t) {
  const std::tm tm = localTm(t);
  const long off = tm.tm_gmtoff / 60;
  return core::Format("%04d-%02d-%02d %02d:%02d:%02d (UTC%c%02ld:%02ld)", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', std::labs(off) / 60,
                      std::labs(off) % 60);
}

std::string streamTitle(const SSRCStats& s) {
  std::string t = core::Format("SSRC 0x%08X &middot; PT %u", s.SSRC, unsigned{s.PayloadType});
  const std::string_view name = rtp::PayloadTypeName(s.PayloadType);
  if (!name.empty()) t += " (" + escape(name) + ")";
  if (s.Sender.IPLen != 0) t += " &middot; from " + escape(s.Sender.String());
  if (s.Destination.IPLen != 0) t += " to " + escape(s.Destination.String());
  if (!s.Tunnel.Empty()) t += " &middot; via " + escape(s.Tunnel.String());
  return t;
}

// A step of 1, 2 or 5 times a power of ten that cuts range into at most
// about `ticks` parts.
double niceStep(double range, int ticks) {
  if (!(range > 0)) return 1;
  const double raw = range / ticks;
  const double mag = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * mag >= raw) return m * mag;
  }
  return 10 * mag;
}

std::string number(double v) {
  if (v == 0) return "0";
  const double a = std::fabs(v);
  if (a >= 1e6) return core::Format("%gM", v / 1e6);
  if (a >= 1e4) return core::Format("%gk", v / 1e3);
  return core::Format("%g", std::round(v * 1000) / 1000);
}

// Seconds between time labels: a round step that leaves at most 7 labels.
int64_t timeStep(int64_t span) {
  for (int64_t s :
       {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400}) {
    if (span / s <= 6) return s;
  }
  return std::max<int64_t>(86400, span / 6 / 86400 * 86400);
}

constexpr int kWidth = 720, kHeight = 170;
constexpr int kLeft = 62, kRight = 12, kTop = 24, kBottom = 26;

// One plot: values[i] is the bucket that starts at origin + i * bucketSec;
// a bucket without a value breaks the line.
std::string plot(const std::string& title, const std::string& unit,
                 const std::vector<std::optional<double>>& values, const Series& series, const char* cls) {
  const int64_t n = static_cast<int64_t>(values.size());
  const int64_t span = std::max<int64_t>(n * series.BucketSeconds, 1);
  double lo = 0, hi = 0;
  for (const auto& v : values) {
    if (!v) continue;
    lo = std::min(lo, *v);
    hi = std::max(hi, *v);
  }
  const double step = niceStep(hi - lo > 0 ? hi - lo : 1, 4);
  lo = std::floor(lo / step) * step;
  hi = std::max(lo + step, std::ceil(hi / step) * step);

  const double w = kWidth - kLeft - kRight, h = kHeight - kTop - kBottom;
  auto xOf = [&](double sec) { return kLeft + w * sec / static_cast<double>(span); };
  auto yOf = [&](double v) { return kTop + h * (hi - v) / (hi - lo); };

  std::string svg = core::Format(
      "<svg class=\"plot\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"%s\">\n"
      "<text class=\"title\" x=\"%d\" y=\"15\">%s <tspan class=\"unit\">(%s)</tspan></text>\n",
      kWidth, kHeight, escape(title).c_str(), kLeft, escape(title).c_str(), escape(unit).c_str());
  for (double v = lo; v <= hi + step / 2; v += step) {
    const double y = yOf(v);
    svg += core::Format(
        "<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>"
        "<text class=\"ylabel\" x=\"%d\" y=\"%.1f\">%s</text>\n",
        kLeft, y, kWidth - kRight, y, kLeft - 6, y + 4, number(v).c_str());
  }
  const int64_t ts = timeStep(span);
  // Labels on round times of day: the first multiple of the step after the origin.
  const int64_t origin =
      std::chrono::duration_cast<std::chrono::seconds>(series.Origin.time_since_epoch()).count();
  for (int64_t t = (origin + ts - 1) / ts * ts - origin; t <= span; t += ts) {
    const double x = xOf(static_cast<double>(t));
    if (x > kWidth - kRight - 24) break;  // a label there would be cut off
    svg += core::Format(
        "<line class=\"tick\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>"
        "<text class=\"xlabel\" x=\"%.1f\" y=\"%d\">%s</text>\n",
        x, kHeight - kBottom, x, kHeight - kBottom + 4, x, kHeight - 8,
        clock(series.Origin + std::chrono::seconds(t)).c_str());
  }
  svg += core::Format("<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n", kLeft,
                      kHeight - kBottom, kWidth - kRight, kHeight - kBottom);

  // Points at the middle of their bucket, in runs without a gap.
  std::string run;
  int points = 0;
  auto flush = [&] {
    if (points == 1) {
      const size_t comma = run.find(',');
      svg +=
          core::Format("<circle class=\"%s\" cx=\"%s\" cy=\"%s\" r=\"2\"/>\n", cls,
                       run.substr(0, comma).c_str(), run.substr(comma + 1, run.size() - comma - 2).c_str());
    } else if (points > 1) {
      svg += core::Format("<polyline class=\"%s\" points=\"%s\"/>\n", cls, run.c_str());
    }
    run.clear();
    points = 0;
  };
  for (int64_t i = 0; i < n; ++i) {
    const auto& v = values[static_cast<size_t>(i)];
    if (!v) {
      flush();
      continue;
    }
    const double sec = (static_cast<double>(i) + 0.5) * static_cast<double>(series.BucketSeconds);
    run += core::Format("%.1f,%.1f ", xOf(sec), yOf(*v));
    ++points;
  }
  flush();
  svg += "</svg>\n";
  return svg;
}

const char* kStyle = R"(<style>
:root { color-scheme: light dark; --fg: #1c2230; --bg: #ffffff; --muted: #5a6374; --grid: #dde1e8;
  --card: #f5f7fa; --line: #1f62d6; --bad: #c4332b; --warn: #b26a00; }
@media (prefers-color-scheme: dark) {
  :root { --fg: #e4e8ef; --bg: #10141b; --muted: #9aa5b6; --grid: #2a3240; --card: #171c25;
    --line: #6aa7ff; --bad: #ff7a70; --warn: #f0b050; }
}
body { margin: 2em auto; max-width: 1200px; padding: 0 1em; color: var(--fg); background: var(--bg);
  font: 14px/1.45 system-ui, sans-serif; }
h1 { font-size: 1.5em; margin-bottom: .2em; } h2 { font-size: 1.15em; margin-top: 2em; }
.note { color: var(--muted); }
table { border-collapse: collapse; margin: .5em 0; }
td, th { padding: .25em .7em; border-bottom: 1px solid var(--grid); text-align: right; white-space: nowrap; }
th { color: var(--muted); font-weight: 600; } td.l, th.l { text-align: left; }
.summary td:first-child { text-align: left; color: var(--muted); }
.plots { display: grid; grid-template-columns: repeat(auto-fill, minmax(520px, 1fr)); gap: .6em; }
svg.plot { width: 100%; height: auto; background: var(--card); border-radius: 6px; }
svg .title { fill: var(--fg); font-size: 13px; font-weight: 600; } svg .unit { fill: var(--muted); font-weight: 400; }
svg .grid { stroke: var(--grid); stroke-width: 1; } svg .axis, svg .tick { stroke: var(--muted); stroke-width: 1; }
svg .ylabel { fill: var(--muted); font-size: 11px; text-anchor: end; }
svg .xlabel { fill: var(--muted); font-size: 11px; text-anchor: middle; }
svg polyline { fill: none; stroke-width: 1.5; stroke-linejoin: round; }
svg .rate { stroke: var(--line); fill: none; } svg circle.rate { fill: var(--line); }
svg .bad { stroke: var(--bad); fill: none; } svg circle.bad { fill: var(--bad); }
svg .warn { stroke: var(--warn); fill: none; } svg circle.warn { fill: var(--warn); }
</style>
)";

void summary(std::string& out, const RTPStats& st) {
  auto row = [&](const char* k, const std::string& v) {
    out += core::Format("<tr><td>%s</td><td class=\"l\">%s</td></tr>\n", k, v.c_str());
  };
  out += "<table class=\"summary\">\n";
  row("Source", escape(st.Source));
  row("Type", escape(st.InputType));
  row("From", dateTime(st.StartTime));
  row("To", dateTime(st.EndTime));
  row("Duration", core::Format("%.1f s", st.DurationSec));
  row("Packets", core::Format("%s (RTP %s, RTCP %s, other %s)", FormatNumber(st.TotalPackets).c_str(),
                              FormatNumber(st.RTPPackets).c_str(), FormatNumber(st.RTCPPackets).c_str(),
                              FormatNumber(st.UnknownPkts).c_str()));
  row("Data", FormatBytes(st.Summary.TotalBytes));
  row("Total bitrate", FormatBitrate(st.Summary.TotalBitrateKbps));
  row("Streams", core::Format("%" PRId64, st.Summary.TotalSSRCs));
  row("Average loss", core::Format("%.2f%%", st.Summary.AvgLossRate));
  row("Average jitter", core::Format("%.1f ms", st.Summary.AvgJitterMs));
  const AnomalyStats& a = st.Anomalies;
  row("Lost / duplicate / out of order", core::Format("%" PRId64 " / %" PRIu64 " / %" PRIu64, a.TotalLost,
                                                      a.TotalDuplicates, a.TotalOutOfOrder));
  if (st.DamagedRecords != 0 || st.SkippedFrames != 0) {
    row("Capture records read past",
        core::Format("%" PRIu64 " damaged, %" PRIu64 " without UDP", st.DamagedRecords, st.SkippedFrames));
  }
  out += "</table>\n";
}

void streamTable(std::string& out, const std::vector<const SSRCStats*>& rows) {
  out +=
      "<table>\n<tr><th class=\"l\">SSRC</th><th>PT</th><th class=\"l\">Sender</th><th "
      "class=\"l\">Destination</th><th>Packets</th><th>Lost</th><th>Loss</th><th>Dup</th><th>Out of "
      "order</th><th>Jitter</th><th>Max jitter</th><th>Max gap</th><th>Packets/s</th><th>Bitrate</th></tr>\n";
  for (const SSRCStats* s : rows) {
    // The tunnel a stream came through goes with where it was sent.
    std::string destination = s->Destination.IPLen ? escape(s->Destination.String()) : "";
    if (!s->Tunnel.Empty())
      destination += (destination.empty() ? "via " : " via ") + escape(s->Tunnel.String());
    out += core::Format(
        "<tr><td class=\"l\">0x%08X</td><td>%u</td><td class=\"l\">%s</td><td class=\"l\">%s</td><td>%s</td>"
        "<td>%" PRId64 "</td><td>%.2f%%</td><td>%" PRIu64 "</td><td>%" PRIu64
        "</td><td>%.1f ms</td><td>%.1f ms</td><td>%.1f ms</td><td>%.1f</td><td>%s</td></tr>\n",
        s->SSRC, unsigned{s->PayloadType}, s->Sender.IPLen ? escape(s->Sender.String()).c_str() : "",
        destination.c_str(), FormatNumber(s->PacketsReceived).c_str(), s->LostPackets, s->LossRate,
        s->DuplicatePackets, s->OutOfOrderPackets, s->JitterMs, s->MaxJitter, s->MaxDeltaMs,
        s->PacketsPerSecond, FormatBitrate(s->BitrateKbps).c_str());
  }
  out += "</table>\n";
}

const StreamSeries* seriesOf(const Series& series, const SSRCStats& row) {
  const core::StreamDest key = core::DestKey(row.Destination);
  for (const StreamSeries& s : series.Streams) {
    if (s.SSRC == row.SSRC && core::DestKey(s.Destination) == key) return &s;
  }
  return nullptr;
}

void streamPlots(std::string& out, const SSRCStats& row, const StreamSeries& s, const Series& series) {
  const double width = static_cast<double>(series.BucketSeconds);
  const std::string per =
      series.BucketSeconds == 1 ? "per second" : core::Format("per %" PRId64 " s", series.BucketSeconds);
  using Get = std::function<std::optional<double>(const SeriesBucket&)>;
  auto values = [&](const Get& get) {
    std::vector<std::optional<double>> v;
    v.reserve(s.Buckets.size());
    for (const SeriesBucket& b : s.Buckets) v.push_back(get(b));
    return v;
  };
  struct Plot {
    std::string title, unit;
    const char* cls;
    Get get;
  } plots[] = {
      {"Packets", "packets/s", "rate",
       [&](const SeriesBucket& b) { return static_cast<double>(b.Packets) / width; }},
      {"Bitrate", "kbit/s", "rate",
       [&](const SeriesBucket& b) { return static_cast<double>(b.Bytes) * 8 / 1000 / width; }},
      {"Packets lost", "packets " + per, "bad",
       [](const SeriesBucket& b) { return static_cast<double>(b.Lost); }},
      {"Out of order", "packets " + per, "warn",
       [](const SeriesBucket& b) { return static_cast<double>(b.OutOfOrder); }},
      {"Duplicates", "packets " + per, "warn",
       [](const SeriesBucket& b) { return static_cast<double>(b.Duplicates); }},
      {"Jitter (RFC 3550)", "ms", "rate",
       [](const SeriesBucket& b) { return b.HasJitter ? std::optional<double>(b.JitterMs) : std::nullopt; }},
      {"Largest inter-arrival gap", "ms", "rate",
       [](const SeriesBucket& b) { return b.HasGap ? std::optional<double>(b.MaxGapMs) : std::nullopt; }},
  };
  out += "<h2>" + streamTitle(row) + "</h2>\n<div class=\"plots\">\n";
  for (const Plot& p : plots) out += plot(p.title, p.unit, values(p.get), series, p.cls);
  out += "</div>\n";
}

}  // namespace

std::string RenderHTMLReport(const RTPStats& stats, const Series& series) {
  std::vector<const SSRCStats*> rows;
  for (const SSRCStats& s : stats.Sessions) rows.push_back(&s);
  std::stable_sort(rows.begin(), rows.end(), [](const SSRCStats* a, const SSRCStats* b) {
    return a->PacketsReceived > b->PacketsReceived;
  });

  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>RTP report: " +
      escape(stats.Source) + "</title>\n" + kStyle + "</head>\n<body>\n<h1>RTP report</h1>\n";
  out += "<p class=\"note\">kvor-rtpdump " + escape(Version) + ", " + escape(stats.Source) + "</p>\n";
  summary(out, stats);
  out += "<h2>Streams</h2>\n";
  if (rows.empty()) {
    out += "<p class=\"note\">No RTP stream was seen.</p>\n";
  } else {
    streamTable(out, rows);
  }

  if (!rows.empty()) {
    out += "<p class=\"note\">Plots over time, busiest stream first; times of day are local time. ";
    out += series.BucketSeconds == 1
               ? std::string("One point per second.")
               : core::Format(
                     "One point per %" PRId64
                     " seconds: on a run this long, seconds are merged to keep the report's size bounded "
                     "(rates are averages over the span; jitter and gaps its highest values).",
                     series.BucketSeconds);
    out += "</p>\n";
  }
  size_t plotted = 0;
  std::vector<std::string> leftOut;
  for (const SSRCStats* r : rows) {
    const StreamSeries* s = seriesOf(series, *r);
    if (s == nullptr || s->Buckets.empty() || plotted >= kMaxPlottedStreams) {
      leftOut.push_back(core::Format("0x%08X", r->SSRC));
      continue;
    }
    streamPlots(out, *r, *s, series);
    ++plotted;
  }
  if (!leftOut.empty()) {
    std::string list;
    for (const std::string& s : leftOut) list += (list.empty() ? "" : ", ") + s;
    out += core::Format(
        "<p class=\"note\">Not plotted: %s (plots are drawn for the %zu busiest streams%s).</p>\n",
        list.c_str(), kMaxPlottedStreams,
        series.StreamsLeftOut ? "; series are kept for the first streams seen only" : "");
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace kvor::output
