// The Prometheus text exposition (format 0.0.4) of a statistics snapshot,
// served by inspect --metrics-listen.
//
// Datagram counts by kind; run totals (bytes, loss, duplicates, streams
// started and ended) that count retired streams too and so only grow; the
// number of streams active now; and, per active stream, counters of packets,
// bytes, loss, duplicates and reordering and gauges of the jitter estimate
// and its peak, all in base units (seconds, bytes). Each stream's series
// carry the labels ssrc, payload_type, sender and destination, and leave the
// exposition when the stream is retired, so the series stay as many as the
// active streams.
#pragma once

#include <string>
#include <string_view>

#include "core/process_stats.hpp"
#include "output/stats.hpp"

namespace kvor::output {

// The content type of the exposition.
inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// The exposition of a snapshot: HELP and TYPE lines for every metric, then its
// samples. Rows are written as they are; keeping counters monotonic and labels
// stable across snapshots is the publisher's job.
std::string EncodePrometheus(const RTPStats& stats);

// The standard process metrics (process_cpu_seconds_total,
// process_resident_memory_bytes, ...) of p, with their HELP and TYPE lines.
std::string EncodeProcessMetrics(const core::ProcessStats& p);

// v as a label value between double quotes: backslash, double quote and line
// feed escaped as the exposition format asks.
std::string PrometheusLabelValue(std::string_view v);

}  // namespace kvor::output
