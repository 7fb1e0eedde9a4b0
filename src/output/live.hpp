// The live console: the dashboard of a live analysis. At every interval it
// clears the terminal and draws one frame (source, elapsed time, counters, at
// most ten stream rows, averages, a one-line jitter histogram, the five most
// frequent header extensions, a footer). When the run ends it shows the cursor
// again and writes the plain console's final report below the last frame.
//
// Each frame is built whole and reaches the terminal in one write(2), so a
// half-drawn frame is never on screen.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

  // The bytes of one frame, drawn at the current time.
  std::string Frame(const RTPStats& stats) const;

  // The histogram of the rows' jitter: "[" ten coloured bars "]" then
  // " <label>ms:<share>%" naming the fullest bucket; dim "[no data]" when
  // there are no rows.
  static std::string buildJitterHistogram(const Style& st, const std::vector<SSRCStats>& rows);

  core::TimePoint StartTime() const { return startTime_; }

  // Most stream rows a frame shows.
  static constexpr int64_t kMaxRows = 10;
  // Most extension lines a frame shows.
  static constexpr size_t kMaxExtensions = 5;

 private:
  std::string clear() const;
  std::string hideCursor() const;
  std::string showCursor() const;
  std::string restoreCursor();

  bool noANSI_;
  Style style_;
  int out_;
  int err_;
  std::mutex mu_;
  core::TimePoint startTime_;
  int64_t maxRows_ = kMaxRows;
  bool cursorHidden_ = false;  // a frame hid the cursor and nothing showed it since
};

// A live console whose elapsed time counts from now.
inline std::unique_ptr<LiveConsole> NewLiveConsole(bool noANSI) {
  return std::make_unique<LiveConsole>(noANSI);
}

}  // namespace kvor::output
