/*
 * Builds the Prometheus text exposition as one growing string, each metric a HELP and TYPE pair
 * followed by its sample rows. EncodePrometheus writes the run-wide metrics first, then walks the
 * kStreamMetrics table, giving each metric one block with a row per active stream. Every stream's
 * label set is formatted once and reused in all those blocks. Label values pass through
 * PrometheusLabelValue and floating values through number; rows are written as the snapshot holds
 * them.
 */
#include "output/prometheus.hpp"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>

#include "core/format.hpp"

namespace kvor::output {

namespace {

// Shortest text that reads back as v; the exposition's spellings of the
// values that are not finite.
std::string number(double v) {
  // These are handled before to_chars, which would spell them in lowercase ("nan", "inf") rather
  // than as the exposition asks.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // With no format argument, to_chars gives the shortest text that reads back as the same double,
  // e.g. 0.0125 gives "0.0125". 32 bytes holds any such form. r.ptr marks the end, since no
  // terminator is written.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void header(std::string& out, const char* name, const char* type, const char* help) {
  out += core::Format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

std::string streamLabels(const SSRCStats& s) {
  // The SSRC is written as eight uppercase hex digits, e.g. 305419896 gives "0x12345678". The
  // payload type is widened to unsigned to match %u. An address with IPLen 0 becomes the empty
  // label "". The result carries its own braces, so it follows the metric name directly.
  return core::Format("{ssrc=\"0x%08X\",payload_type=\"%u\",sender=", s.SSRC, unsigned{s.PayloadType}) +
         PrometheusLabelValue(s.Sender.IPLen != 0 ? s.Sender.String() : "") +
         ",destination=" + PrometheusLabelValue(s.Destination.IPLen != 0 ? s.Destination.String() : "") + "}";
}

struct StreamMetric {
  const char* Name;
  const char* Type;
  const char* Help;
  // Formats one stream's sample text. Captureless lambdas convert to this function pointer.
  std::string (*Value)(const SSRCStats&);
  bool Jitter = false;  // a jitter figure: no sample for a stream whose clock is unknown
};

// Table order is block order in the exposition. The lost count is clamped so a negative value
// shows as 0. Jitter is divided by 1000 to give seconds, e.g. 12.5 ms gives 0.0125.
const StreamMetric kStreamMetrics[] = {
    {"kvor_stream_packets_received_total", "counter", "RTP packets received on the stream.",
     [](const SSRCStats& s) { return core::Format("%" PRIu64, s.PacketsReceived); }},
    {"kvor_stream_bytes_received_total", "counter", "Bytes of the stream's UDP payloads received.",
     [](const SSRCStats& s) { return core::Format("%" PRIu64, s.BytesReceived); }},
    {"kvor_stream_lost_packets_total", "counter",
     "RTP packets of the stream lost (the highest count so far: a late packet does not lower it).",
     [](const SSRCStats& s) { return core::Format("%" PRId64, s.LostPackets < 0 ? 0 : s.LostPackets); }},
    {"kvor_stream_duplicate_packets_total", "counter", "Duplicate RTP packets received on the stream.",
     [](const SSRCStats& s) { return core::Format("%" PRIu64, s.DuplicatePackets); }},
    {"kvor_stream_out_of_order_packets_total", "counter", "RTP packets of the stream received out of order.",
     [](const SSRCStats& s) { return core::Format("%" PRIu64, s.OutOfOrderPackets); }},
    {"kvor_stream_jitter_seconds", "gauge", "RFC 3550 interarrival jitter estimate of the stream.",
     [](const SSRCStats& s) { return number(s.JitterMs / 1000); }, true},
    {"kvor_stream_max_jitter_seconds", "gauge", "Highest interarrival jitter estimate of the stream so far.",
     [](const SSRCStats& s) { return number(s.MaxJitter / 1000); }, true},
};

}  // namespace

std::string PrometheusLabelValue(std::string_view v) {
  std::string out = "\"";
  // Only backslash, double quote and line feed are escaped; every other byte, tab and CR included,
  // is copied as it is. For example, a"b becomes "a\"b" with its surrounding quotes.
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string EncodePrometheus(const RTPStats& stats) {
  std::string out;
  header(out, "kvor_packets_total", "counter", "Datagrams received, by kind (rtp, rtcp, other).");
  out += core::Format("kvor_packets_total{kind=\"rtp\"} %" PRIu64 "\n", stats.RTPPackets);
  out += core::Format("kvor_packets_total{kind=\"rtcp\"} %" PRIu64 "\n", stats.RTCPPackets);
  out += core::Format("kvor_packets_total{kind=\"other\"} %" PRIu64 "\n", stats.UnknownPkts);
  // An interface capture's kernel drops; other sources cannot tell.
  if (stats.CaptureDrops) {
    header(out, "kvor_capture_drops_total", "counter",
           "Frames the kernel dropped before the capture read them.");
    out += core::Format("kvor_capture_drops_total %" PRIu64 "\n", *stats.CaptureDrops);
  }
  // Run totals: counters over every stream of the run, the retired ones too,
  // so they keep growing while the per-stream series come and go.
  header(out, "kvor_bytes_total", "counter",
         "Bytes of the RTP packets of every tracked stream, ended ones included.");
  out += core::Format("kvor_bytes_total %" PRIu64 "\n", stats.Summary.TotalBytes);
  header(out, "kvor_lost_packets_total", "counter",
         "RTP packets lost over every tracked stream, ended ones included.");
  // A negative run total is shown as 0, as the per-stream lost count is.
  out +=
      core::Format("kvor_lost_packets_total %" PRId64 "\n", std::max<int64_t>(stats.Anomalies.TotalLost, 0));
  header(out, "kvor_duplicate_packets_total", "counter",
         "Duplicate RTP packets over every tracked stream, ended ones included.");
  out += core::Format("kvor_duplicate_packets_total %" PRIu64 "\n", stats.Anomalies.TotalDuplicates);
  header(out, "kvor_streams", "gauge", "RTP streams (SSRC and destination) active now.");
  out += core::Format("kvor_streams %zu\n", stats.Sessions.size());
  header(out, "kvor_streams_started_total", "counter", "RTP streams that started (were first tracked).");
  // Started streams are derived from active plus retired, e.g. 3 active and 5 ended gives 8, so
  // the figure keeps counting retired streams.
  out +=
      core::Format("kvor_streams_started_total %" PRIu64 "\n", stats.Sessions.size() + stats.Ended.Streams);
  header(out, "kvor_streams_ended_total", "counter",
         "RTP streams retired after --stream-timeout of silence.");
  out += core::Format("kvor_streams_ended_total %" PRIu64 "\n", stats.Ended.Streams);
  // Streams beyond --max-streams: counted, not tracked. Shown once there are any.
  if (stats.UntrackedStreams != 0) {
    // Both untracked metrics appear only once UntrackedStreams is nonzero.
    header(out, "kvor_untracked_streams", "gauge", "Streams beyond --max-streams, counted but not tracked.");
    out += core::Format("kvor_untracked_streams %" PRIu64 "\n", stats.UntrackedStreams);
    header(out, "kvor_untracked_packets_total", "counter", "RTP packets of streams beyond --max-streams.");
    out += core::Format("kvor_untracked_packets_total %" PRIu64 "\n", stats.UntrackedPackets);
  }

  // labels[i] belongs to Sessions[i]; building them up front avoids formatting each stream's
  // labels once per metric block.
  std::vector<std::string> labels;
  labels.reserve(stats.Sessions.size());
  for (const SSRCStats& s : stats.Sessions) labels.push_back(streamLabels(s));
  for (const StreamMetric& m : kStreamMetrics) {
    header(out, m.Name, m.Type, m.Help);
    for (size_t i = 0; i < stats.Sessions.size(); ++i) {
      // A stream without a jitter figure has no row in the two jitter blocks, so such a block may
      // hold only its HELP and TYPE lines.
      if (m.Jitter && !stats.Sessions[i].HasJitter()) continue;
      out += m.Name;
      out += labels[i];
      out += ' ';
      out += m.Value(stats.Sessions[i]);
      out += '\n';
    }
  }
  return out;
}

std::string EncodeProcessMetrics(const core::ProcessStats& p) {
  std::string out;
  header(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  // CPU time and start time are doubles and go through number; the other process figures are
  // integer counts.
  out += "process_cpu_seconds_total " + number(p.CPUSeconds) + "\n";
  header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  out += core::Format("process_open_fds %" PRIu64 "\n", p.OpenFDs);
  header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out += core::Format("process_max_fds %" PRIu64 "\n", p.MaxFDs);
  header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out += core::Format("process_virtual_memory_bytes %" PRIu64 "\n", p.VirtualBytes);
  header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out += core::Format("process_resident_memory_bytes %" PRIu64 "\n", p.ResidentBytes);
  header(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  out += "process_start_time_seconds " + number(p.StartTimeSeconds) + "\n";
  return out;
}

}  // namespace kvor::output
