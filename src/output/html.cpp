/*
 * Builds a self-contained HTML page, with its style, SVG plots and embedded data, from an RTPStats
 * and the time Series kept alongside it. RenderHTMLReport sorts the stream rows busiest first and
 * writes the summary, call and stream tables. It then pairs each row with its series, up to
 * kMaxPlottedStreams, into Shown records whose per-interval rates rates() derives. reportData
 * embeds the same values as JSON, which the plots' data-lines and data-key attributes address by
 * stream position and key name. The overview plots, one section per plotted stream and the page
 * script follow. Every plot shares one TimeFrame measured in seconds from series.Origin.
 */
#include "output/html.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "core/format.hpp"
#include "core/udp_addr.hpp"
#include "output/html_plot.hpp"
#include "output/html_script.hpp"
#include "output/json.hpp"
#include "rtp/clock.hpp"
#include "rtp/payload_types.hpp"

namespace kvor::output {

namespace {

using html::Escape;

// Floors to whole seconds before converting, so the fraction is dropped rather than rounded.
// localtime_r fills the local calendar fields and tm_gmtoff, which dateTime reads for the offset.
std::tm localTm(core::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// "2024-05-01 12:00:00 (UTC+02:00)".
std::string dateTime(core::TimePoint t) {
  const std::tm tm = localTm(t);
  // tm_gmtoff is in seconds east of UTC, turned into whole minutes. For example +7200 gives 120,
  // printed "+02:00"; -19800 gives -330, and labs splits it into 5 and 30, printed "-05:30".
  const long off = tm.tm_gmtoff / 60;
  return core::Format("%04d-%02d-%02d %02d:%02d:%02d (UTC%c%02ld:%02ld)", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', std::labs(off) / 60,
                      std::labs(off) % 60);
}

// Returns HTML, not plain text: every value from the data is escaped here and the separators are
// entities, so callers insert it unescaped. Each optional part appears only when present: a known
// payload type name, a sender or destination with a non-zero IPLen, or a non-empty tunnel.
std::string streamTitle(const SSRCStats& s) {
  std::string t = core::Format("SSRC 0x%08X &middot; PT %u", s.SSRC, unsigned{s.PayloadType});
  const std::string_view name = rtp::PayloadTypeName(s.PayloadType);
  if (!name.empty()) t += " (" + Escape(name) + ")";
  if (s.Sender.IPLen != 0) t += " &middot; from " + Escape(s.Sender.String());
  if (s.Destination.IPLen != 0) t += " to " + Escape(s.Destination.String());
  if (!s.Tunnel.Empty()) t += " &middot; via " + Escape(s.Tunnel.String());
  return t;
}

// The class names styled here are the ones this file writes: rate, partial, lost, mark, the event
// names of kEventNames and the stream classes s0 to s7. The two themes differ only in the
// variables that the prefers-color-scheme block swaps. #tip and #band style the two absolutely
// positioned divs written at the end of the body.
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
svg polyline { fill: none; stroke-width: 1.2; stroke-linejoin: round; }
svg .area * { vector-effect: non-scaling-stroke; }
svg .rate { stroke: var(--line); fill: none; } svg circle.rate { fill: var(--line); }
svg circle.partial { fill: var(--card); stroke: var(--line); stroke-width: 1.5; }
svg .bad { stroke: var(--bad); fill: none; } svg circle.bad { fill: var(--bad); }
svg .warn { stroke: var(--warn); fill: none; } svg circle.warn { fill: var(--warn); }
svg line.lost { stroke: var(--bad); stroke-width: 3; }
svg line.mark { stroke-width: 2; } svg line.duplicate, svg line.restart { stroke: var(--warn); }
svg line.out_of_order { stroke: #8a4fd0; } svg line.pt_change { stroke: var(--fg); }
svg line.dtmf { stroke: #1a9a6a; } svg line.marker { stroke: var(--muted); }
svg .s0 { stroke: #1f62d6; } svg .s1 { stroke: #d6501f; } svg .s2 { stroke: #1a9a6a; } svg .s3 { stroke: #a03cc8; }
svg .s4 { stroke: #c89a00; } svg .s5 { stroke: #0a9ab0; } svg .s6 { stroke: #c8326e; } svg .s7 { stroke: #6a6a6a; }
svg circle.s0, svg circle.s1, svg circle.s2, svg circle.s3 { fill: currentColor; }
.legend span { margin-right: 1.2em; white-space: nowrap; }
.legend i.sw { display: inline-block; width: 1.6em; height: 3px; margin-right: .4em; vertical-align: middle; }
i.s0 { background: #1f62d6; } i.s1 { background: #d6501f; } i.s2 { background: #1a9a6a; } i.s3 { background: #a03cc8; }
i.s4 { background: #c89a00; } i.s5 { background: #0a9ab0; } i.s6 { background: #c8326e; } i.s7 { background: #6a6a6a; }
p.fold { color: var(--muted); margin: .3em 0; } .plots p { grid-column: 1 / -1; }
svg.plot { cursor: crosshair; user-select: none; }
#tip { position: absolute; display: none; white-space: pre; pointer-events: none; padding: .3em .5em;
  background: var(--bg); color: var(--fg); border: 1px solid var(--grid); border-radius: 4px; font-size: 12px; }
#band { position: absolute; display: none; pointer-events: none; background: rgba(31, 98, 214, .15); }
</style>
)";

// Writes the key column unescaped, so keys must be literal text. Each value must already be HTML:
// either escaped here or produced by a formatter.
void summary(std::string& out, const RTPStats& st) {
  auto row = [&](const char* k, const std::string& v) {
    out += core::Format("<tr><td>%s</td><td class=\"l\">%s</td></tr>\n", k, v.c_str());
  };
  out += "<table class=\"summary\">\n";
  row("Source", Escape(st.Source));
  row("Type", Escape(st.InputType));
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
  row("Average jitter", html::Millis(st.Summary.AvgJitterMs));
  const AnomalyStats& a = st.Anomalies;
  row("Lost / duplicate / out of order", core::Format("%" PRId64 " / %" PRIu64 " / %" PRIu64, a.TotalLost,
                                                      a.TotalDuplicates, a.TotalOutOfOrder));
  // This row appears only when some capture records were damaged or had no UDP; a clean capture
  // shows no such line.
  if (st.DamagedRecords != 0 || st.SkippedFrames != 0) {
    row("Capture records read past",
        core::Format("%" PRIu64 " damaged, %" PRIu64 " without UDP", st.DamagedRecords, st.SkippedFrames));
  }
  out += "</table>\n";
}

// A clock as the stream table shows it: its rate and where it came from.
std::string clockCell(const SSRCStats& s) {
  // A stream with no known rate shows only where the clock came from. Otherwise it shows, for
  // example, "8000 Hz (source)". %.*s is needed because a string_view need not end in a null
  // character.
  const std::string_view source = rtp::ClockSourceName(s.ClockSource);
  if (s.ClockRateHz == 0) return std::string(source);
  return core::Format("%u Hz (%.*s)", s.ClockRateHz, static_cast<int>(source.size()), source.data());
}

// Shows "-" instead of a number when the stream has no jitter per HasJitter, so an unmeasured
// jitter is not read as 0 ms.
std::string jitterCell(const SSRCStats& s, double ms) {
  return s.HasJitter() ? html::Millis(ms) : std::string("-");
}

// The cells of each row must follow the header's column order; rows appear in the order given,
// busiest first from the caller. A missing sender, destination, MOS or R leaves its cell empty.
void streamTable(std::string& out, const std::vector<const SSRCStats*>& rows) {
  out +=
      "<table>\n<tr><th class=\"l\">SSRC</th><th>PT</th><th class=\"l\">Clock</th><th "
      "class=\"l\">Sender</th><th "
      "class=\"l\">Destination</th><th>Packets</th><th>Lost</th><th>Loss</th><th>Dup</th><th>Out of "
      "order</th><th>Jitter</th><th>Max jitter</th><th>Max gap</th><th>Packets/s</th><th>Bitrate</th>"
      "<th class=\"l\">Codec</th><th>MOS</th><th>R</th></tr>\n";
  for (const SSRCStats* s : rows) {
    // The tunnel a stream came through goes with where it was sent.
    std::string destination = s->Destination.IPLen ? Escape(s->Destination.String()) : "";
    // With no destination the tunnel reads "via ..." without a leading space.
    if (!s->Tunnel.Empty())
      destination += (destination.empty() ? "via " : " via ") + Escape(s->Tunnel.String());
    // The c_str() pointers of the temporary strings stay valid until the end of this full
    // expression, which is after Format has copied them.
    out += core::Format(
        "<tr><td class=\"l\">0x%08X</td><td>%u</td><td class=\"l\">%s</td><td class=\"l\">%s</td><td "
        "class=\"l\">%s</td><td>%s</td><td>%" PRId64 "</td><td>%.2f%%</td><td>%" PRIu64 "</td><td>%" PRIu64
        "</td><td>%s</td><td>%s</td><td>%s</td><td>%.1f</td><td>%s</td>"
        "<td class=\"l\">%s</td><td>%s</td><td>%s</td></tr>\n",
        s->SSRC, unsigned{s->PayloadType}, clockCell(*s).c_str(),
        s->Sender.IPLen ? Escape(s->Sender.String()).c_str() : "", destination.c_str(),
        FormatNumber(s->PacketsReceived).c_str(), s->LostPackets, s->LossRate, s->DuplicatePackets,
        s->OutOfOrderPackets, jitterCell(*s, s->JitterMs).c_str(), jitterCell(*s, s->MaxJitter).c_str(),
        html::Millis(s->MaxDeltaMs).c_str(), s->PacketsPerSecond, FormatBitrate(s->BitrateKbps).c_str(),
        Escape(s->Codec).c_str(), s->MOS ? core::Format("%.2f", *s->MOS).c_str() : "",
        s->RFactor ? core::Format("%.1f", *s->RFactor).c_str() : "");
  }
  out += "</table>\n";
}

// The call list: one row per call, then a row per stream of it.
void callTable(std::string& out, const RTPStats& st) {
  // Each call gets one row, followed by indented rows for its streams. Those stream rows span the
  // From/To/Start and End/Status/Duration columns.
  out += "<h2>Calls</h2>\n";
  out +=
      "<table>\n<tr><th class=\"l\">Call-ID</th><th class=\"l\">From</th><th class=\"l\">To</th>"
      "<th class=\"l\">Start</th><th>Setup</th><th "
      "class=\"l\">End</th><th>Status</th><th>Duration</th></tr>\n";
  for (const CallStats& c : st.Calls) {
    // Setup is the answer time minus the start: the tick count divided by 1e6, shown as whole
    // milliseconds. It stays empty when the call was never answered. End adds who ended the call,
    // in brackets.
    out += core::Format(
        "<tr><td class=\"l\">%s</td><td class=\"l\">%s</td><td class=\"l\">%s</td><td class=\"l\">%s</td>"
        "<td>%s</td><td class=\"l\">%s</td><td>%s</td><td>%.1f s</td></tr>\n",
        Escape(c.CallID).c_str(), Escape(c.From).c_str(), Escape(c.To).c_str(), dateTime(c.Start).c_str(),
        c.Answer ? core::Format("%.0f ms", static_cast<double>((*c.Answer - c.Start).count()) / 1e6).c_str()
                 : "",
        c.End ? (dateTime(*c.End) + " (" + Escape(c.EndedBy) + ")").c_str() : "",
        c.Status != 0 ? core::Format("%d", c.Status).c_str() : "", c.DurationSec);
    for (const CallStats::Stream& cs : c.Streams) {
      // Streams refer to st.Sessions by index. An index past the end skips that stream instead of
      // reading out of range.
      if (cs.Row >= st.Sessions.size()) continue;
      const SSRCStats& r = st.Sessions[cs.Row];
      out += core::Format(
          "<tr><td></td><td class=\"l\" colspan=\"3\">%s 0x%08X %s, %s packets, %" PRId64
          " lost, jitter %s, max gap %s, %zu events</td><td colspan=\"4\">%s</td></tr>\n",
          cs.ToCaller ? "to caller" : "to callee", r.SSRC, Escape(r.Codec.empty() ? "-" : r.Codec).c_str(),
          FormatNumber(r.PacketsReceived).c_str(), r.LostPackets, jitterCell(r, r.JitterMs).c_str(),
          html::Millis(r.MaxDeltaMs).c_str(), r.Events.size(),
          r.MOS ? core::Format("MOS %.2f, R %.1f", *r.MOS, *r.RFactor).c_str() : "");
    }
  }
  out += "</table>\n";
}

// Matches on both the SSRC and the destination key, so one SSRC sent to two destinations finds two
// different series. The search is linear, and the result is null when nothing matches.
const StreamSeries* seriesOf(const Series& series, const SSRCStats& row) {
  const core::StreamDest key = core::DestKey(row.Destination);
  for (const StreamSeries& s : series.Streams) {
    if (s.SSRC == row.SSRC && core::DestKey(s.Destination) == key) return &s;
  }
  return nullptr;
}

// The SSRCs that reported on the stream, in order of their first report.
std::vector<uint32_t> reporters(const StreamSeries& s) {
  // Keeping first-seen order gives each reporter the same position in the legend, in the stream
  // class, in the JSON rtcp array and in the "index:rtcp:r:key" specs.
  std::vector<uint32_t> out;
  for (const ReceiverReportPoint& r : s.Reports) {
    if (std::find(out.begin(), out.end(), r.Reporter) == out.end()) out.push_back(r.Reporter);
  }
  return out;
}

// A plotted stream: its row, its series and what the page derives from them.
struct Shown {
  // Row and Series point into stats.Sessions and series.Streams, which must outlive the Shown.
  // RateAt, PacketsPerSec, KbitPerSec and Partial always have the same length, one entry per span
  // that rates() keeps.
  const SSRCStats* Row;
  const StreamSeries* Series;
  // The per-second rates: at the middle of the time each bucket covers of
  // the stream's life; a first or last bucket that covers it in part is
  // scaled to the time covered (Partial).
  std::vector<double> RateAt, PacketsPerSec, KbitPerSec;
  std::vector<bool> Partial;
};

// Both arrays are indexed by the numeric value of EventType, so their order must follow that enum;
// index 0 is used as loss in eventPlots. The names double as CSS classes and as the JSON "type"
// strings, while kEventLanes holds the readable lane labels.
constexpr const char* kEventNames[] = {"lost",      "duplicate", "out_of_order", "restart",
                                       "pt_change", "dtmf",      "marker"};
constexpr const char* kEventLanes[] = {"lost",      "duplicate", "late",      "restart",
                                       "PT change", "DTMF",      "talk spurt"};
constexpr size_t kEventTypes = std::size(kEventNames);

// Seconds after origin as a fraction; the result is negative for a time before origin.
double since(core::TimePoint origin, core::TimePoint t) {
  return std::chrono::duration<double>(t - origin).count();
}

// Bucket i covers [i*width, (i+1)*width) seconds from the origin, clipped to the stream's
// FirstSeen..LastSeen. For example, with width 1, first 2.7 and last 5.1, bucket 2 becomes [2.7,
// 3.0] and bucket 5 becomes [5.0, 5.1]. Bucket 0 has no packets and clips to nothing, so it is
// dropped.
void rates(Shown& sh, const Series& series) {
  const double width = static_cast<double>(series.BucketSeconds);
  const double first = since(series.Origin, sh.Row->FirstSeen), last = since(series.Origin, sh.Row->LastSeen);
  struct Span {
    double Start, End;
    uint64_t Packets, Bytes;
  };
  std::vector<Span> spans;
  for (size_t i = 0; i < sh.Series->Buckets.size(); ++i) {
    const SeriesBucket& b = sh.Series->Buckets[i];
    const double start = std::max(static_cast<double>(i) * width, first);
    const double end = std::min(static_cast<double>(i + 1) * width, last);
    if (b.Packets == 0 && end <= start) continue;  // outside the stream's life
    // std::max keeps a span from having a negative width. This matters when a bucket holding
    // packets clips to nothing: the bucket still counts, as a zero-width span.
    spans.push_back({start, std::max(start, end), b.Packets, b.Bytes});
  }
  // A sliver at either end (under a quarter of an interval) gives no rate of
  // its own: it joins its neighbour.
  auto join = [&](size_t from, size_t into) {
    spans[into].Start = std::min(spans[into].Start, spans[from].Start);
    spans[into].End = std::max(spans[into].End, spans[from].End);
    spans[into].Packets += spans[from].Packets;
    spans[into].Bytes += spans[from].Bytes;
    spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(from));
  };
  // The last sliver is joined first. When only two spans exist and the last one joins, a single
  // span remains, so the first-sliver test no longer applies. In the example above, [5.0, 5.1] is
  // 0.1, under 0.25, so it merges into bucket 4 to give [4.0, 5.1]. [2.7, 3.0] is 0.3 and stays.
  if (spans.size() > 1 && spans.back().End - spans.back().Start < width / 4)
    join(spans.size() - 1, spans.size() - 2);
  if (spans.size() > 1 && spans.front().End - spans.front().Start < width / 4) join(0, 1);
  for (const Span& s : spans) {
    // The 1 ms floor keeps a zero-width span from dividing by zero. Its rate is then its count
    // times 1000.
    const double covered = std::max(s.End - s.Start, 1e-3);
    sh.RateAt.push_back((s.Start + s.End) / 2);
    sh.PacketsPerSec.push_back(static_cast<double>(s.Packets) / covered);
    sh.KbitPerSec.push_back(static_cast<double>(s.Bytes) * 8 / 1000 / covered);
    // A span counts as partial when its length differs from the interval by more than 0.1%. Both
    // 0.3 and the joined 1.1 in the example are partial and get hollow marks.
    sh.Partial.push_back(std::fabs(covered - width) > width * 1e-3);
  }
}

// v to a whole number of 10^-decimals, as the double nearest to that decimal
// (so it prints with no more digits).
double rounded(double v, int decimals) {
  // For example, 0.1234567 with 3 decimals becomes 123.4567, rounds to 123 and gives back 0.123.
  const double scale = std::pow(10, decimals);
  return std::round(v * scale) / scale;
}

// A negative value is the "none" mark and becomes JSON null, which keeps the array the same length
// as its time array. Other values are rounded to unit decimals.
void numbers(JSONWriter& w, std::string_view key, const std::vector<double>& v, int unit) {
  w.Key(key);
  w.BeginArray();
  for (double x : v) {
    if (x < 0) {
      w.Null();
    } else {
      w.Number(rounded(x, unit));
    }
  }
  w.EndArray();
}

// The page's data, drawn from by every plot: one object per plotted stream.
std::string reportData(const std::vector<Shown>& shown, const Series& series, const html::TimeFrame& frame) {
  // The top-level keys give the origin as Unix milliseconds and the frame bounds in seconds.
  // Streams appear in the same order as shown, so the index in a plot's "index:key" specs is the
  // position in this array.
  JSONWriter w(0);
  w.BeginObject();
  w.Key("origin_unix_ms");
  w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(series.Origin.time_since_epoch()).count());
  w.Key("start_s");
  w.Number(rounded(frame.From, 6));
  w.Key("end_s");
  w.Number(rounded(frame.To, 6));
  w.Key("streams");
  w.BeginArray();
  for (const Shown& sh : shown) {
    const StreamSeries& s = *sh.Series;
    w.BeginObject();
    w.Key("ssrc");
    w.String(core::Format("0x%08X", s.SSRC));
    if (sh.Row->Destination.IPLen != 0) {
      w.Key("destination");
      w.String(sh.Row->Destination.String());
    }
    const PacketSeries& pp = s.PerPacket;
    w.Key("packets");
    // Without per-packet data, the count comes from the stream's row.
    w.Uint(s.HasPerPacket ? pp.Packets : sh.Row->PacketsReceived);
    if (s.HasPerPacket) {
      w.Key("decimated");
      w.Bool(pp.Decimated);
      // Rounds each per-packet column to its own number of decimals: 6 for arrival times, which is
      // microseconds, and 3 or 4 for the millisecond values.
      auto column = [&](std::string_view key, auto get, int unit) {
        w.Key(key);
        w.BeginArray();
        for (const PacketPoint& p : pp.Points) w.Number(rounded(get(p), unit));
        w.EndArray();
      };
      column(
          "arrival_s", [](const PacketPoint& p) { return p.AtSec; }, 6);
      w.Key("seq");
      w.BeginArray();
      for (const PacketPoint& p : pp.Points) w.Uint(p.Seq);
      w.EndArray();
      column(
          "delta_ms", [](const PacketPoint& p) { return double{p.DeltaMs}; }, 3);
      column(
          "jitter_ms", [](const PacketPoint& p) { return double{p.JitterMs}; }, 4);
      column(
          "skew_ms", [](const PacketPoint& p) { return double{p.SkewMs}; }, 3);
      w.Key("events");
      w.BeginArray();
      for (const StreamEvent& e : pp.Events) {
        w.BeginObject();
        w.Key("type");
        // e.Type must be one of the kEventTypes values, because its number indexes kEventNames
        // directly.
        w.String(kEventNames[static_cast<size_t>(e.Type)]);
        w.Key("at_s");
        w.Number(rounded(e.AtSec, 6));
        w.Key("seq");
        w.Uint(e.Seq);
        // Only the types that carry them get a run length, a new payload type or a DTMF event
        // number.
        if (e.Type == EventType::Lost) {
          w.Key("count");
          w.Uint(e.Count);
        }
        if (e.Type == EventType::PTChange) {
          w.Key("payload_type");
          w.Int(e.Value);
        }
        if (e.Type == EventType::DTMF) {
          w.Key("event");
          w.Int(e.Value);
        }
        w.EndObject();
      }
      w.EndArray();
      if (pp.EventsLeftOut != 0) {
        w.Key("events_left_out");
        w.Uint(pp.EventsLeftOut);
      }
    }
    w.Key("rates");
    w.BeginObject();
    numbers(w, "at_s", sh.RateAt, 6);
    numbers(w, "packets_per_s", sh.PacketsPerSec, 3);
    numbers(w, "kbit_per_s", sh.KbitPerSec, 3);
    w.EndObject();
    if (!s.Reports.empty()) {
      w.Key("rtcp");
      w.BeginArray();
      // Writes one object per reporter, in first-report order, with the reports filtered to that
      // reporter. A negative value for a metric becomes null, so at_s and each metric array stay
      // aligned.
      for (uint32_t reporter : reporters(s)) {
        std::vector<double> at, loss, jitter, rtt;
        for (const ReceiverReportPoint& r : s.Reports) {
          if (r.Reporter != reporter) continue;
          at.push_back(r.AtSec);
          loss.push_back(r.FractionLostPct);
          jitter.push_back(r.JitterMs);
          rtt.push_back(r.RttMs);
        }
        w.BeginObject();
        w.Key("reporter");
        w.String(core::Format("0x%08X", reporter));
        numbers(w, "at_s", at, 6);
        numbers(w, "fraction_lost_pct", loss, 3);
        numbers(w, "jitter_ms", jitter, 4);
        numbers(w, "rtt_ms", rtt, 3);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The writer escapes <, > and & in strings, so nothing inside can end the
  // script element.
  return "<script type=\"application/json\" id=\"report-data\">" + w.Take() + "</script>\n";
}

// The lowest and highest of values, ignoring the negative "none" marks when
// skipNegative.
std::pair<double, double> extent(const std::vector<double>& v, bool skipNegative = false) {
  // Both ends start at 0, so the range always includes 0 and an empty input gives {0, 0}. For
  // example, {3, 7} gives {0, 7}, and {-2, 5} with skipNegative gives {0, 5}.
  double lo = 0, hi = 0;
  for (double x : v) {
    if (skipNegative && x < 0) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return {lo, hi};
}

// Reads one float member of every point through the member pointer and widens it to double for the
// plot code.
std::vector<double> column(const PacketSeries& pp, float PacketPoint::*field) {
  std::vector<double> v;
  v.reserve(pp.Points.size());
  for (const PacketPoint& p : pp.Points) v.push_back(p.*field);
  return v;
}

std::vector<double> arrivals(const PacketSeries& pp) {
  std::vector<double> v;
  v.reserve(pp.Points.size());
  for (const PacketPoint& p : pp.Points) v.push_back(p.AtSec);
  return v;
}

// The hover's keys of a plot: "stream:key" for each line.
std::string linesAttr(const std::vector<std::string>& specs) {
  // The specs are joined with commas and inserted without escaping. Every caller builds them from
  // indexes and fixed key names.
  std::string s;
  for (const std::string& x : specs) s += (s.empty() ? "" : ",") + x;
  return "data-lines=\"" + s + "\"";
}

// Draws packet rate and bitrate over the same RateAt positions. The y axis of each plot runs from
// 0 up to its highest value.
void ratePlots(std::string& out, const Shown& sh, size_t index, const html::TimeFrame& frame) {
  const std::string per = core::Format("%zu:", index);
  struct {
    const char* title;
    const char* unit;
    const char* key;
    const std::vector<double>& v;
  } plots[] = {{"Packets", "packets/s", "packets_per_s", sh.PacketsPerSec},
               {"Bitrate", "kbit/s", "kbit_per_s", sh.KbitPerSec}};
  for (const auto& p : plots) {
    const auto [lo, hi] = extent(p.v);
    html::Plot plot(out, frame, html::MakeAxis(lo, hi, html::Scale::Amount, p.unit), p.title,
                    linesAttr({per + p.key}));
    plot.Line(sh.RateAt, p.v, "rate");
    // A partial interval gets a hollow circle at its point. It is written after the line and
    // before Close, so it sits inside that plot and is drawn over the line.
    for (size_t i = 0; i < sh.RateAt.size(); ++i) {
      if (!sh.Partial[i]) continue;
      out += core::Format("<circle class=\"partial\" cx=\"%.1f\" cy=\"%.1f\" r=\"3\"/>\n",
                          plot.X(sh.RateAt[i]), plot.Y(p.v[i]));
    }
    plot.Close();
  }
}

// Draws the three per-packet plots against the same arrival times. data-stream and data-key name
// the JSON column each plot draws, in addition to data-lines.
void packetPlots(std::string& out, const PacketSeries& pp, size_t index, const html::TimeFrame& frame) {
  const std::vector<double> t = arrivals(pp);
  struct {
    const char* title;
    const char* key;
    float PacketPoint::*field;
  } plots[] = {{"Inter-arrival time per packet", "delta_ms", &PacketPoint::DeltaMs},
               {"Jitter per packet (RFC 3550)", "jitter_ms", &PacketPoint::JitterMs},
               {"Skew: arrival against RTP time", "skew_ms", &PacketPoint::SkewMs}};
  for (const auto& p : plots) {
    const std::vector<double> v = column(pp, p.field);
    const auto [lo, hi] = extent(v);
    html::Plot plot(out, frame, html::MakeAxis(lo, hi, html::Scale::Millis, "ms"), p.title,
                    linesAttr({core::Format("%zu:%s", index, p.key)}) +
                        core::Format(" data-stream=\"%zu\" data-key=\"%s\"", index, p.key));
    plot.Line(t, v, "rate");
    plot.Close();
  }
}

// Loss as bars (one per run of lost numbers, as tall as the run), the
// other events as marks in lanes; what did not happen folds into one line.
void eventPlots(std::string& out, const PacketSeries& pp, const html::TimeFrame& frame) {
  // Counts each event type and finds the longest loss run, which sets the height of the loss axis.
  std::array<size_t, kEventTypes> counts{};
  uint64_t lostMax = 0;
  for (const StreamEvent& e : pp.Events) {
    ++counts[static_cast<size_t>(e.Type)];
    if (e.Type == EventType::Lost) lostMax = std::max(lostMax, e.Count);
  }
  std::vector<std::string> none;
  // Only the first four types are named when absent. A missing PT change, DTMF or talk spurt just
  // leaves no lane.
  if (counts[0] == 0) none.push_back("no loss");
  if (counts[1] == 0) none.push_back("no duplicates");
  if (counts[2] == 0) none.push_back("no out-of-order packets");
  if (counts[3] == 0) none.push_back("no sequence restarts");
  if (!none.empty()) {
    std::string line;
    for (const std::string& n : none) line += (line.empty() ? "" : ", ") + n;
    out += "<p class=\"fold\">" + line + "</p>\n";
  }
  if (counts[0] != 0) {
    html::Plot plot(out, frame,
                    html::MakeAxis(0, static_cast<double>(lostMax), html::Scale::Count, "packets"),
                    "Lost packets (runs of lost numbers)", "data-kind=\"lost\"");
    for (const StreamEvent& e : pp.Events) {
      if (e.Type != EventType::Lost) continue;
      const double x = plot.X(e.AtSec);
      // Each run is a bar from 0 up to its length. For example, Seq 100 with Count 3 gives the
      // title "lost 100–102 (3)", while a single loss shows only its own number.
      out += core::Format(
          "<line class=\"lost\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" data-seq=\"%" PRIu64
          "\" data-count=\"%" PRIu64 "\"><title>lost %" PRIu64 "%s (%" PRIu64 ")</title></line>\n",
          x, plot.Y(0), x, plot.Y(static_cast<double>(e.Count)), e.Seq, e.Count, e.Seq,
          e.Count > 1 ? core::Format("&ndash;%" PRIu64, e.Seq + e.Count - 1).c_str() : "", e.Count);
    }
    plot.Close();
  }
  std::vector<size_t> lanes;  // event types drawn, one lane each
  // Loss is index 0 and is drawn as bars, so the lanes start at 1. A lane exists only for a type
  // that occurred, and lane order follows kEventTypes order.
  for (size_t k = 1; k < kEventTypes; ++k) {
    if (counts[k] != 0) lanes.push_back(k);
  }
  if (lanes.empty()) return;
  html::ValueAxis axis;
  axis.Lo = 0;
  axis.Hi = static_cast<double>(lanes.size());
  axis.Unit = "marks";
  for (size_t k : lanes) axis.Lanes.push_back(kEventLanes[k]);
  // The plot's height grows with the lanes: the top and bottom margins, plus 18 for each lane,
  // plus 8. With 3 lanes that is kTop + kBottom + 62.
  html::Plot plot(out, frame, axis, "Events", "data-kind=\"events\"",
                  html::kTop + html::kBottom + 18 * static_cast<int>(lanes.size()) + 8);
  for (const StreamEvent& e : pp.Events) {
    const auto k = static_cast<size_t>(e.Type);
    const auto lane = std::find(lanes.begin(), lanes.end(), k);
    if (lane == lanes.end()) continue;
    // A mark fills 0.15 to 0.85 of its lane, so marks in neighbouring lanes never touch; lane 2,
    // for example, runs from 2.15 to 2.85.
    const double i = static_cast<double>(lane - lanes.begin());
    const double x = plot.X(e.AtSec);
    std::string what = core::Format("%s, seq %" PRIu64, kEventLanes[k], e.Seq);
    if (e.Type == EventType::PTChange) what += core::Format(", to PT %d", e.Value);
    if (e.Type == EventType::DTMF) what += core::Format(", event %d", e.Value);
    out += core::Format(
        "<line class=\"mark %s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" data-seq=\"%" PRIu64
        "\"><title>%s</title></line>\n",
        kEventNames[k], x, plot.Y(i + 0.15), x, plot.Y(i + 0.85), e.Seq, Escape(what).c_str());
  }
  plot.Close();
}

// What receivers said in RTCP about the stream: one line per reporter.
void rtcpPlots(std::string& out, const StreamSeries& s, size_t index, const html::TimeFrame& frame) {
  // The legend lists the reporters in the same order as the StreamClass(r) passed for their lines,
  // so each colour matches its name.
  const std::vector<uint32_t> who = reporters(s);
  std::vector<std::string> names;
  for (uint32_t r : who) names.push_back(core::Format("reported by 0x%08X", r));
  out += html::Legend(names);
  struct {
    const char* title;
    const char* unit;
    const char* key;
    double ReceiverReportPoint::*field;
    html::Scale scale;
  } plots[] = {{"RTCP: fraction lost (receiver reports)", "%", "fraction_lost_pct",
                &ReceiverReportPoint::FractionLostPct, html::Scale::Amount},
               {"RTCP: jitter (receiver reports)", "ms", "jitter_ms", &ReceiverReportPoint::JitterMs,
                html::Scale::Millis},
               {"RTCP: round-trip time (LSR, DLSR)", "ms", "rtt_ms", &ReceiverReportPoint::RttMs,
                html::Scale::Millis}};
  for (const auto& p : plots) {
    // The axis runs from 0 to the highest value across every reporter, skipping negative values,
    // which mean the metric was not reported. When no report has the metric, a fold line replaces
    // the plot.
    double lo = 0, hi = 0;
    bool any = false;
    for (const ReceiverReportPoint& r : s.Reports) {
      if (r.*p.field < 0) continue;
      any = true;
      hi = std::max(hi, r.*p.field);
    }
    if (!any) {
      out += core::Format("<p class=\"fold\">%s: none reported</p>\n", p.title);
      continue;
    }
    std::vector<std::string> specs;
    // The r in each spec is the reporter's position in the JSON rtcp array written by reportData.
    for (size_t r = 0; r < who.size(); ++r) specs.push_back(core::Format("%zu:rtcp:%zu:%s", index, r, p.key));
    html::Plot plot(out, frame, html::MakeAxis(lo, hi, p.scale, p.unit), p.title, linesAttr(specs));
    for (size_t r = 0; r < who.size(); ++r) {
      std::vector<double> t, v;
      for (const ReceiverReportPoint& x : s.Reports) {
        if (x.Reporter != who[r] || x.*p.field < 0) continue;
        t.push_back(x.AtSec);
        v.push_back(x.*p.field);
      }
      plot.Line(t, v, html::StreamClass(r));
    }
    plot.Close();
  }
}

// Every stream on shared axes: jitter per packet and packet rate.
void overview(std::string& out, const std::vector<Shown>& shown, const html::TimeFrame& frame) {
  // The jitter plot includes only streams with per-packet data, while the rate plot includes every
  // shown stream. Both axes start at 0 and reach the highest value of any stream. Legend position
  // i and StreamClass(i) give each stream the same colour in both plots.
  std::vector<std::string> names, jitterSpecs, rateSpecs;
  double jitterHi = 0, rateHi = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    names.push_back(core::Format("0x%08X", shown[i].Row->SSRC));
    const PacketSeries& pp = shown[i].Series->PerPacket;
    if (shown[i].Series->HasPerPacket) {
      jitterSpecs.push_back(core::Format("%zu:jitter_ms", i));
      jitterHi = std::max(jitterHi, extent(column(pp, &PacketPoint::JitterMs)).second);
    }
    rateSpecs.push_back(core::Format("%zu:packets_per_s", i));
    rateHi = std::max(rateHi, extent(shown[i].PacketsPerSec).second);
  }
  out +=
      "<section id=\"overview\">\n<h2>All streams</h2>\n" + html::Legend(names) + "<div class=\"plots\">\n";
  {
    html::Plot plot(out, frame, html::MakeAxis(0, jitterHi, html::Scale::Millis, "ms"),
                    "Jitter, every stream", linesAttr(jitterSpecs) + " data-kind=\"overview-jitter\"");
    for (size_t i = 0; i < shown.size(); ++i) {
      if (!shown[i].Series->HasPerPacket) continue;
      const PacketSeries& pp = shown[i].Series->PerPacket;
      plot.Line(arrivals(pp), column(pp, &PacketPoint::JitterMs), html::StreamClass(i));
    }
    plot.Close();
  }
  {
    html::Plot plot(out, frame, html::MakeAxis(0, rateHi, html::Scale::Amount, "packets/s"),
                    "Packet rate, every stream", linesAttr(rateSpecs) + " data-kind=\"overview-rate\"");
    for (size_t i = 0; i < shown.size(); ++i)
      plot.Line(shown[i].RateAt, shown[i].PacketsPerSec, html::StreamClass(i));
    plot.Close();
  }
  out += "</div>\n</section>\n";
}

void streamSection(std::string& out, const Shown& sh, size_t index, const html::TimeFrame& frame) {
  const StreamSeries& s = *sh.Series;
  // The section id comes from the SSRC alone. The note then says how the per-packet points were
  // drawn, or that this stream has none.
  out += core::Format("<section class=\"stream\" id=\"stream-%08X\">\n<h2>", s.SSRC) + streamTitle(*sh.Row) +
         "</h2>\n";
  if (s.HasPerPacket) {
    const PacketSeries& pp = s.PerPacket;
    out += core::Format("<p class=\"note\">%s packets, ", FormatNumber(pp.Packets).c_str());
    out += pp.Decimated ? core::Format(
                              "drawn as %zu points: each run of packets gives its lowest and highest "
                              "values (min/max decimation).",
                              pp.Points.size())
                        : std::string("one point per packet.");
    if (pp.EventsLeftOut != 0) {
      out += core::Format(" The first %zu events are marked; %" PRIu64 " more are not.", pp.Events.size(),
                          pp.EventsLeftOut);
    }
    out += "</p>\n";
  } else {
    out += "<p class=\"note\">Per-packet views are kept for the first streams seen only.</p>\n";
  }
  out += "<div class=\"plots\">\n";
  // The plots follow a fixed order: events and per-packet plots when the stream has them, then
  // rates, then RTCP only when reports exist.
  if (s.HasPerPacket) {
    eventPlots(out, s.PerPacket, frame);
    packetPlots(out, s.PerPacket, index, frame);
  }
  ratePlots(out, sh, index, frame);
  if (!s.Reports.empty()) rtcpPlots(out, s, index, frame);
  out += "</div>\n</section>\n";
}

}  // namespace

std::string RenderHTMLReport(const RTPStats& stats, const Series& series) {
  std::vector<const SSRCStats*> rows;
  for (const SSRCStats& s : stats.Sessions) rows.push_back(&s);
  // Sorts in descending order of packets received. Being stable, the sort keeps stats.Sessions
  // order among streams with the same count.
  std::stable_sort(rows.begin(), rows.end(), [](const SSRCStats* a, const SSRCStats* b) {
    return a->PacketsReceived > b->PacketsReceived;
  });

  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>RTP report: " +
      Escape(stats.Source) + "</title>\n" + kStyle + "</head>\n<body>\n<h1>RTP report</h1>\n";
  out += "<p class=\"note\">kvor-rtpdump " + Escape(Version) + ", " + Escape(stats.Source) + "</p>\n";
  summary(out, stats);
  if (!stats.Calls.empty()) callTable(out, stats);
  out += "<h2>Streams</h2>\n";
  if (rows.empty()) {
    out += "<p class=\"note\">No RTP stream was seen.</p>\n";
  } else {
    streamTable(out, rows);
  }

  std::vector<Shown> shown;
  std::vector<std::string> leftOut;
  // Because rows are busiest first, the kMaxPlottedStreams limit keeps the busiest streams. A row
  // with no series or no buckets is listed as not plotted as well.
  for (const SSRCStats* r : rows) {
    const StreamSeries* s = seriesOf(series, *r);
    if (s == nullptr || s->Buckets.empty() || shown.size() >= kMaxPlottedStreams) {
      leftOut.push_back(core::Format("0x%08X", r->SSRC));
      continue;
    }
    shown.push_back(Shown{r, s, {}, {}, {}, {}});
    // Runs after push_back so that it fills the stored Shown in place. Row still points into
    // stats.Sessions, which the loop does not change.
    rates(shown.back(), series);
  }
  html::TimeFrame frame{series.Origin, since(series.Origin, series.First), since(series.Origin, series.Last)};
  // A capture shorter than 1 ms is widened to one second, so the time axis has a non-zero span.
  if (frame.To - frame.From < 1e-3) frame.To = frame.From + 1;
  // The data block is written even when nothing is plotted, with an empty streams array.
  out += reportData(shown, series, frame);

  if (!shown.empty()) {
    out +=
        "<p class=\"note\">Plots over the capture's time, busiest stream first; times of day are local time. "
        "Hover a plot for its values; drag across one to zoom every time axis, double-click to reset. ";
    // The note states the bucket length, so a reader knows how many seconds each rate point
    // averages over.
    out += series.BucketSeconds == 1
               ? std::string("Rates are per second")
               : core::Format("Rates are per %" PRId64
                              " seconds (on a run this long, seconds are merged to keep the report's size "
                              "bounded)",
                              series.BucketSeconds);
    out +=
        "; a first or last interval that the stream covers only in part is scaled to the time it covers "
        "(hollow marks).</p>\n";
    overview(out, shown, frame);
  }
  for (size_t i = 0; i < shown.size(); ++i) streamSection(out, shown[i], i, frame);
  if (!leftOut.empty()) {
    std::string list;
    for (const std::string& s : leftOut) list += (list.empty() ? "" : ", ") + s;
    out += core::Format(
        "<p class=\"note\">Not plotted: %s (plots are drawn for the %zu busiest streams%s).</p>\n",
        list.c_str(), kMaxPlottedStreams,
        series.StreamsLeftOut ? "; series are kept for the first streams seen only" : "");
  }
  // These are the tooltip and zoom-band elements styled as #tip and #band. They come before the
  // script and after all the plots.
  out += "<div id=\"tip\"></div><div id=\"band\"></div>\n";
  out += html::kScript;
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace kvor::output
