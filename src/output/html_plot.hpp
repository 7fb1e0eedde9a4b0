// SVG plots of the HTML report: a time axis shared by every plot of the page,
// value axes that pick their unit (ms or µs) and whole-number steps for
// counts, and the marks drawn inside. Everything here is static SVG: the
// page's script only moves and reads what is drawn (hover, zoom).
//
// A plot's data area is a nested <svg class="area"> (it clips what lies
// outside) holding one <g class="data"> in time-and-pixel coordinates; the
// script zooms by scaling that group along x, so lines and marks keep their
// stroke width (non-scaling-stroke in the style sheet).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace kvor::output::html {

// The capture's time span, in seconds since the series' origin.
struct TimeFrame {
  core::TimePoint Origin{};
  double From = 0, To = 1;
};

enum class Scale {
  Count,   // whole numbers
  Amount,  // any number
  Millis,  // milliseconds, drawn in µs when the range lies below 1 ms
};

// A value axis from lo to hi after rounding to its steps.
struct ValueAxis {
  double Lo = 0, Hi = 1, Step = 1;
  double Factor = 1;  // drawn value = value * Factor
  std::string Unit;
  // Named lanes in place of numbers: lane i spans values i to i + 1.
  std::vector<std::string> Lanes;
};
ValueAxis MakeAxis(double lo, double hi, Scale scale, std::string_view unit);

// A value with the digits that matter: three significant digits, none
// beyond a thousandth ("0.04", "15", "12.3", "1200").
std::string Num(double v);
// Milliseconds as text with their unit: "0.04 ms", "12.3 ms"; µs below
// 0.01 ms ("8 µs").
std::string Millis(double ms);
std::string Escape(std::string_view s);

inline constexpr int kWidth = 720, kHeight = 170;
inline constexpr int kLeft = 62, kRight = 12, kTop = 24, kBottom = 26;
inline constexpr size_t kMaxDrawnPoints = 4000;
inline constexpr double kAreaW = kWidth - kLeft - kRight, kAreaH = kHeight - kTop - kBottom;

// Builds one plot. Open() writes the frame (title, grid, value and time
// labels) and opens the data group; the caller adds marks in area
// coordinates (X, Y); Close() ends it.
class Plot {
 public:
  // attrs: extra attributes of the <svg> element (the hover's data keys).
  Plot(std::string& out, const TimeFrame& frame, const ValueAxis& axis, std::string_view title,
       std::string_view attrs = {}, int height = kHeight);
  double X(double sec) const { return kAreaW * (sec - frame_.From) / (frame_.To - frame_.From); }
  double Y(double v) const { return areaH_ * (axis_.Hi - v * axis_.Factor) / (axis_.Hi - axis_.Lo); }
  double AreaHeight() const { return areaH_; }
  // One line through (t[i], v[i]), broken nowhere: a vertex per point up to
  // kMaxDrawnPoints, beyond that the first, lowest, highest and last point
  // of each pixel column (the page's data keeps every point).
  void Line(const std::vector<double>& t, const std::vector<double>& v, std::string_view cls);
  void Close();

 private:
  std::string& out_;
  TimeFrame frame_;
  ValueAxis axis_;
  double areaH_;
};

// The legend of overlaid lines: a colour swatch and a name each.
std::string Legend(const std::vector<std::string>& names);

// CSS class of the i-th overlaid stream's colour.
std::string StreamClass(size_t i);
inline constexpr size_t kStreamColours = 8;

}  // namespace kvor::output::html
