// The HTML report: one self-contained page with the final report's summary
// and stream table and, per stream (the busiest first), plots over time of
// packets per second, bitrate, loss, reordering, duplicates, jitter and the
// largest inter-arrival gap. Plots are inline SVG drawn here; the style sheet
// is inline and follows the browser's light or dark theme. Nothing on the
// page is fetched from anywhere: no script, font, image or link.
#pragma once

#include <string>

#include "output/series.hpp"
#include "output/stats.hpp"

namespace kvor::output {

// Streams that get plots; the others are named in a note.
inline constexpr size_t kMaxPlottedStreams = 12;

// The page. Times of day are local, with the UTC offset stated.
std::string RenderHTMLReport(const RTPStats& stats, const Series& series);

}  // namespace kvor::output
