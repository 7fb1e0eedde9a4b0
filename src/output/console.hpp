// The plain console report: one summary line per interval and a framed final
// report. Also the pieces the live console shares with it: the colour
// helpers, the rule lines and the stream-table row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "output/stats.hpp"

namespace kvor::output {

// Wraps text in an ANSI attribute and the reset sequence, or returns it
// unchanged when colours are off.
class Style {
 public:
  explicit Style(bool noANSI) : noANSI_(noANSI) {}
  bool NoANSI() const { return noANSI_; }

  std::string bold(std::string_view s) const { return wrap("\x1b[1m", s); }
  std::string dim(std::string_view s) const { return wrap("\x1b[2m", s); }
  std::string reverse(std::string_view s) const { return wrap("\x1b[7m", s); }
  std::string red(std::string_view s) const { return wrap("\x1b[31m", s); }
  std::string green(std::string_view s) const { return wrap("\x1b[32m", s); }
  std::string yellow(std::string_view s) const { return wrap("\x1b[33m", s); }
  std::string cyan(std::string_view s) const { return wrap("\x1b[36m", s); }

  // Loss in percent: red above 1, yellow above 0.1, otherwise green.
  std::string lossColor(double pct, std::string_view s) const;
  // Jitter in milliseconds: red above 20, yellow above 5, otherwise green.
  std::string jitterColor(double ms, std::string_view s) const;

 private:
  std::string wrap(std::string_view seq, std::string_view s) const;
  bool noANSI_;
};

// Columns a text takes on a terminal: ANSI escape sequences take none, and
// a UTF-8 character (of any byte length) takes one.
size_t VisibleWidth(std::string_view s);
// Pads s with spaces to width visible columns, on the right (left-aligned)
// or on the left (right-aligned). Wider texts are returned whole.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

// The stream table: SSRC, payload type, clock rate, bitrate, packet rate,
// loss, reordering and duplicate rates, jitter, its peak, the largest
// arrival gap and RTCP; then, where the width allows, the sender and the
// destination. Its width without the two address columns:
inline constexpr size_t kSessionTableWidth = 113;

// Widths of the two address columns, when the table shows them.
struct AddressColumns {
  size_t Sender = 0;
  size_t Destination = 0;
  // Wide enough for every row's addresses and the titles.
  static AddressColumns For(const std::vector<SSRCStats>& rows);
  size_t Width() const { return 2 + Sender + Destination; }  // with their separators
};

// On a terminal narrower than the table, the final report shows the same
// cells in two narrower tables, each at most this wide, so that nothing
// wraps on an 80-column terminal.
inline constexpr size_t kNarrowTableWidth = 78;

inline constexpr size_t kHeavyRuleWidth = 83;

// The heavy rule (kHeavyRuleWidth x U+2550, or columns when fewer and not 0;
// always bold) and the light rule (width x U+2500, never coloured), without
// line breaks.
std::string HeavyRule(const Style& st, size_t columns = 0);
std::string LightRule(size_t width = kSessionTableWidth);

// The stream table's header line and one row, each ending with a line break.
// rtcpHeader is the RTCP column's title ("rtcp" here, "rtcp?" in the live
// console); addresses, when given, adds the sender and destination columns.
std::string SessionTableHeader(const Style& st, std::string_view rtcpHeader = "rtcp",
                               const AddressColumns* addresses = nullptr);
std::string SessionRow(const Style& st, const SSRCStats& row, const AddressColumns* addresses = nullptr);

// Cells both stream tables share: an address ("-" when empty), a gap
// (milliseconds up to 10 s, seconds beyond) and a payload type (the static
// name, or the number for dynamic and unassigned types).
std::string AddressCell(const core::UDPAddr& a);
std::string GapCell(double ms);
std::string PayloadTypeCell(uint8_t pt);

// The columns of the terminal on fd, or 0 when fd is not a terminal (or
// does not say).
size_t TerminalWidth(int fd);

// "KVOR Streaming - <web address>", cyan, with its line break.
std::string FooterLine(const Style& st);

// The plain console report on standard output.
class Console : public Output {
 public:
  // fd is where the report goes: standard output, or another descriptor in
  // tests. The stream table shows the address columns when fd is not a
  // terminal, or is one wide enough for them.
  explicit Console(bool noANSI, int fd = 1) : noANSI_(noANSI), fd_(fd), width_(TerminalWidth(fd)) {}

  // The columns the report may take; 0: no limit.
  void SetWidth(size_t columns) { width_ = columns; }

  core::Status WriteFinal(const RTPStats& stats) override;
  core::Status WriteInterval(const RTPStats& stats) override;

  // The texts the two operations write.
  std::string FinalReport(const RTPStats& stats) const;
  std::string IntervalLine(const RTPStats& stats) const;

 private:
  bool noANSI_;
  int fd_;
  size_t width_;
};

}  // namespace kvor::output
