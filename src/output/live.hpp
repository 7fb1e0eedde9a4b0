// The live console: the dashboard of a live analysis. At every interval it
// clears the terminal and draws one frame (source, elapsed time, counters, at
// most ten stream rows, averages, a one-line jitter histogram, the five most
// frequent header extensions, a footer). When the run ends it shows the cursor
// again and writes the plain console's final report below the last frame.
//
// The stream table shows the present beside the lifetime: each stream's
// packet and bit rates since the previous frame, and whether it is active or
// stale (nothing received for kStaleAfter). Every line of a frame fits the
// terminal's width: the table keeps its essential columns (which fit 80) and
// adds the others only where they fit; any other line is cut at the width.
//
// Each frame is built whole and reaches the terminal in one write(2), so a
// half-drawn frame is never on screen.
//
// A snapshot with an Overview carries only the first rows (those a frame can
// show); the counts, averages, histogram and column widths over every stream
// come from the overview. Without one, they are drawn from all the rows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "output/console.hpp"
#include "output/stats.hpp"

namespace kvor::output {

class LiveConsole : public Output {
 public:
  // out receives frames and the final report, err the line Cleanup writes
  // (standard output and standard error, or other descriptors in tests).
  explicit LiveConsole(bool noANSI, int out = 1, int err = 2);

  // Draws one frame under the lock.
  core::Status WriteInterval(const RTPStats& stats) override;
  // Shows the cursor if a frame hid it, then writes the final report exactly
  // as Console does.
  core::Status WriteFinal(const RTPStats& stats) override;
  // Shows the cursor if a frame hid it and writes an empty line to standard
  // error.
  void Cleanup();

  // The bytes of one frame, drawn at the current time. Remembers the
  // snapshot's per-stream counters: the next frame's rates are measured
  // against them.
  std::string Frame(const RTPStats& stats);

  // Fixes the width frames are drawn for; 0 (the default): the width of the
  // terminal on out at each frame, else $COLUMNS, else 80.
  void SetWidth(size_t columns) { fixedWidth_ = columns; }
  // The width the next frame is drawn for.
  size_t Width() const;
  // Fixes the height frames are drawn for; 0 (the default): the height of
  // the terminal on out at each frame, no limit when out is not a terminal.
  // Rows beyond those that fit are counted in "... and N more SSRCs".
  void SetHeight(size_t lines) { fixedHeight_ = lines; }
  size_t Height() const;

  // The histogram of the rows' jitter: "[" ten coloured bars "]" then
  // " <label>ms:<share>%" naming the fullest bucket; dim "[no data]" when
  // there are no rows.
  static std::string buildJitterHistogram(const Style& st, const std::vector<SSRCStats>& rows);
  // The same from the count of streams in each bucket.
  static std::string buildBucketHistogram(const Style& st,
                                          const std::array<uint64_t, kJitterBuckets>& counts);

  // The overview of a snapshot's rows, stale against end: what a frame
  // shows of a snapshot that carries every row and no overview.
  static StreamOverview OverviewOf(const std::vector<SSRCStats>& rows, core::TimePoint end);
  // Whether a stream last heard at lastSeen is stale at end.
  static bool IsStale(core::TimePoint lastSeen, core::TimePoint end) { return lastSeen < end - kStaleAfter; }

  core::TimePoint StartTime() const { return startTime_; }

  // Most stream rows a frame shows.
  static constexpr int64_t kMaxRows = 10;
  // Most extension lines a frame shows.
  static constexpr size_t kMaxExtensions = 5;
  // A stream with nothing received for this long before the snapshot is
  // shown as stale.
  static constexpr std::chrono::seconds kStaleAfter{2};

 private:
  std::string clear() const;
  std::string hideCursor() const;
  std::string showCursor() const;
  std::string restoreCursor();

  bool noANSI_;
  Style style_;
  int out_;
  int err_;
  core::TimePoint startTime_;
  int64_t maxRows_ = kMaxRows;
  bool cursorHidden_ = false;  // a frame hid the cursor and nothing showed it since
  bool drewFrame_ = false;     // a frame was written
  size_t fixedWidth_ = 0;
  size_t fixedHeight_ = 0;

  // The counters of the previous frame's snapshot, by stream (SSRC and
  // destination), and when it was taken.
  struct Counters {
    uint64_t Packets = 0;
    uint64_t Bytes = 0;
  };
  std::map<std::string, Counters> previous_;
  core::TimePoint previousEnd_{};
  bool havePrevious_ = false;
};

}  // namespace kvor::output
