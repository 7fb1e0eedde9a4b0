// The Prometheus text exposition (format 0.0.4) of a statistics snapshot,
// served by inspect --metrics-listen.
//
// Datagram counts by kind and, per stream, counters of packets, bytes, loss,
// duplicates and reordering and gauges of the jitter estimate and its peak,
// all in base units (seconds, bytes). Each stream's series carry the labels
// ssrc, payload_type, sender and destination.
#pragma once

#include <string>
#include <string_view>

#include "output/stats.hpp"

namespace kvor::output {

// The content type of the exposition.
inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// The exposition of a snapshot: HELP and TYPE lines for every metric, then its
// samples. Rows are written as they are; keeping counters monotonic and labels
// stable across snapshots is the publisher's job.
std::string EncodePrometheus(const RTPStats& stats);

// v as a label value between double quotes: backslash, double quote and line
// feed escaped as the exposition format asks.
std::string PrometheusLabelValue(std::string_view v);

}  // namespace kvor::output
