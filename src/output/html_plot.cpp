/*
 * Draws the report's plots as static SVG and formats the numbers written on them. MakeAxis rounds
 * a value range out to even steps. The Plot constructor then writes the frame: title, value grid
 * or lane names, and time-of-day ticks. It also opens a clipped data group, which Line fills with
 * polylines in area coordinates. Close must come last, since it ends the group and both svg
 * elements the constructor opened. Num, Millis and Escape produce the text placed in the markup,
 * and Legend and StreamClass tie an overlaid stream's index to a colour class.
 */
#include "output/html_plot.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <ctime>

#include "core/format.hpp"

namespace kvor::output::html {

namespace {

// A step of 1, 2 or 5 times a power of ten that cuts range into at most
// about `ticks` parts.
double niceStep(double range, int ticks) {
  // The negated test also catches NaN, which falls back to a step of 1.
  if (!(range > 0)) return 1;
  const double raw = range / ticks;
  // For example, range 730 in 4 parts gives raw 182.5 and mag 100, so the loop returns 200.
  const double mag = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * mag >= raw) return m * mag;
  }
  return 10 * mag;
}

// Seconds between time labels: a round step that leaves at most 7 labels
// (fractions of a second for a short span or a zoom).
double timeStep(double span) {
  for (double s :
       {0.001, 0.002, 0.005, 0.01,  0.02,  0.05,  0.1,   0.2,    0.5,    1.0,    2.0,     5.0,     10.0,
        15.0,  30.0,  60.0,  120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0, 10800.0, 21600.0, 43200.0}) {
    // For example, a 100 s span skips 15 s (6.7 labels) and takes 30 s (3.3 labels).
    if (span / s <= 6) return s;
  }
  // Past 259200 s, six labels at the largest listed step no longer fit, so the step becomes whole
  // days.
  return std::max(86400.0, std::ceil(span / 6 / 86400) * 86400);
}

// "12:00:05", or "12:00:05.250" for a label between whole seconds.
std::string clockLabel(core::TimePoint origin, double sec) {
  const auto at = origin + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(sec));
  // Flooring to whole seconds lets localtime give the clock fields while the remainder gives the
  // millisecond fraction.
  const auto whole = std::chrono::floor<std::chrono::seconds>(at);
  const std::time_t secs = std::chrono::system_clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto ms = std::chrono::round<std::chrono::milliseconds>(at - whole).count();
  if (ms == 0 || ms == 1000) return core::Format("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return core::Format("%02d:%02d:%02d.%03lld", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
}

}  // namespace

std::string Escape(std::string_view s) {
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

std::string Num(double v) {
  // NaN and infinities print as "0".
  if (v == 0 || !std::isfinite(v)) return "0";
  const double a = std::fabs(v);
  // For example, 12345678 prints as "12.3M".
  if (a >= 1e7) return core::Format("%.3gM", v / 1e6);
  // Three significant digits, at most three decimals, no trailing zeros.
  const int decimals = std::clamp(2 - static_cast<int>(std::floor(std::log10(a))), 0, 3);
  std::string s = core::Format("%.*f", decimals, v);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A tiny negative value that rounds away prints "-0", which becomes "0" here.
  return s == "-0" ? "0" : s;
}

std::string Millis(double ms) {
  // For example, 0.008 ms becomes Num(8) plus " µs".
  if (ms != 0 && std::fabs(ms) < 0.01) return Num(ms * 1000) + " µs";
  return Num(ms) + " ms";
}

ValueAxis MakeAxis(double lo, double hi, Scale scale, std::string_view unit) {
  ValueAxis a;
  a.Unit = unit;
  // In µs the bounds are scaled by Factor below, and Y applies the same factor to every plotted
  // value.
  if (scale == Scale::Millis && std::max(std::fabs(lo), std::fabs(hi)) < 1) {
    a.Factor = 1000;
    a.Unit = "µs";
  }
  // The axis always includes zero.
  lo = std::min(lo * a.Factor, 0.0);
  hi = std::max(hi * a.Factor, 0.0);
  // A zero range uses 1. For example, counts from 0 to 7.3 give raw 1.825 and a step of 2, so the
  // axis runs 0 to 8.
  double step = niceStep(hi - lo > 0 ? hi - lo : 1, 4);
  if (scale == Scale::Count) step = std::max(1.0, std::round(step));
  a.Step = step;
  a.Lo = std::floor(lo / step) * step;
  // Hi stays at least one step above Lo, so Y never divides by zero.
  a.Hi = std::max(a.Lo + step, std::ceil(hi / step) * step);
  return a;
}

Plot::Plot(std::string& out, const TimeFrame& frame, const ValueAxis& axis, std::string_view title,
           std::string_view attrs, int height)
    : out_(out), frame_(frame), axis_(axis), areaH_(height - kTop - kBottom) {
  // An empty or reversed frame is widened to one second so X has a nonzero divisor.
  if (!(frame_.To > frame_.From)) frame_.To = frame_.From + 1;
  // The data-* attributes hand the frame and axis to the page's script for hover and zoom.
  out_ += core::Format(
      "<svg class=\"plot\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"%s\" data-from=\"%.6f\" "
      "data-to=\"%.6f\" data-lo=\"%g\" data-hi=\"%g\" data-factor=\"%g\" data-unit=\"%s\"%s%s>\n"
      "<text class=\"title\" x=\"%d\" y=\"15\">%s <tspan class=\"unit\">(%s)</tspan></text>\n",
      kWidth, height, Escape(title).c_str(), frame_.From, frame_.To, axis_.Lo, axis_.Hi, axis_.Factor,
      Escape(axis_.Unit).c_str(), attrs.empty() ? "" : " ", std::string(attrs).c_str(), kLeft,
      Escape(title).c_str(), Escape(axis_.Unit).c_str());
  for (size_t i = 0; i < axis_.Lanes.size(); ++i) {
    // Lane i is centred at value i + 0.5, and the +4 shifts the text baseline to sit near that
    // centre.
    const double y = kTop + areaH_ * (axis_.Hi - static_cast<double>(i) - 0.5) / (axis_.Hi - axis_.Lo);
    out_ += core::Format("<text class=\"ylabel\" x=\"%d\" y=\"%.1f\">%s</text>\n", kLeft - 6, y + 4,
                         Escape(axis_.Lanes[i]).c_str());
  }
  // The grid is drawn only without lanes. The half-step slack keeps the line at Hi despite
  // floating-point drift.
  for (double v = axis_.Lo; axis_.Lanes.empty() && v <= axis_.Hi + axis_.Step / 2; v += axis_.Step) {
    const double y = kTop + areaH_ * (axis_.Hi - v) / (axis_.Hi - axis_.Lo);
    out_ += core::Format(
        "<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>"
        "<text class=\"ylabel\" x=\"%d\" y=\"%.1f\">%s</text>\n",
        kLeft, y, kWidth - kRight, y, kLeft - 6, y + 4, Num(v).c_str());
  }
  // Time labels on round times of day, in a group the script redraws on zoom.
  out_ += "<g class=\"times\">";
  const double span = frame_.To - frame_.From;
  const double ts = timeStep(span);
  // The origin's seconds into its UTC day, so ticks fall on multiples of the step counted from
  // midnight.
  const double originFrac =
      std::chrono::duration<double>(frame_.Origin.time_since_epoch() % std::chrono::seconds(86400)).count();
  // For example, originFrac 43205.3, From 0 and step 10 give ceil(4320.53) = 4321, so the first
  // tick is at 4.7 s. The -1e-9 keeps a tick lying exactly on From.
  const double first = std::ceil((originFrac + frame_.From) / ts - 1e-9) * ts - originFrac;
  for (double t = first; t <= frame_.To + 1e-9; t += ts) {
    const double x = kLeft + X(t);
    if (x > kWidth - kRight - 24) break;  // a label there would be cut off
    out_ += core::Format(
        "<line class=\"tick\" x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\"/>"
        "<text class=\"xlabel\" x=\"%.1f\" y=\"%.0f\">%s</text>",
        x, kTop + areaH_, x, kTop + areaH_ + 4, x, height - 8.0, clockLabel(frame_.Origin, t).c_str());
  }
  out_ += "</g>\n";
  out_ += core::Format("<line class=\"axis\" x1=\"%d\" y1=\"%.0f\" x2=\"%d\" y2=\"%.0f\"/>\n", kLeft,
                       kTop + areaH_, kWidth - kRight, kTop + areaH_);
  // The inner svg's viewBox matches its size, so area coordinates are pixels, and anything outside
  // it is clipped.
  out_ += core::Format(
      "<svg class=\"area\" x=\"%d\" y=\"%d\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
      "preserveAspectRatio=\"none\"><g class=\"data\">\n",
      kLeft, kTop, kAreaW, areaH_, kAreaW, areaH_);
}

void Plot::Line(const std::vector<double>& t, const std::vector<double>& v, std::string_view cls) {
  if (t.empty()) return;
  // A single point becomes a dot, since a polyline needs two vertices to show.
  if (t.size() == 1) {
    out_ += core::Format("<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"2\"/>\n", std::string(cls).c_str(),
                         X(t[0]), Y(v[0]));
    return;
  }
  std::string pts;
  char buf[48];
  auto point = [&](double x, double y) {
    const int n = std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x, y);
    pts.append(buf, static_cast<size_t>(n));
  };
  if (t.size() <= kMaxDrawnPoints) {
    pts.reserve(t.size() * 12);
    for (size_t i = 0; i < t.size(); ++i) point(X(t[i]), Y(v[i]));
  } else {
    // More points than the plot has pixels to show: per pixel column, the
    // first, lowest, highest and last value, which draws the same picture.
    size_t i = 0;
    while (i < t.size()) {
      // The pixel column is floor(X). The inner loop gathers every following point in that column.
      const double col = std::floor(X(t[i]));
      size_t lo = i, hi = i, j = i;
      for (; j < t.size() && std::floor(X(t[j])) == col; ++j) {
        if (v[j] < v[lo]) lo = j;
        if (v[j] > v[hi]) hi = j;
      }
      const size_t last = j - 1;
      // The indices are already in time order, i ≤ min ≤ max ≤ last, so equal ones are adjacent
      // and the skip below drops them.
      size_t order[4] = {i, std::min(lo, hi), std::max(lo, hi), last};
      for (size_t k = 0; k < 4; ++k) {
        if (k > 0 && order[k] == order[k - 1]) continue;
        point(X(t[order[k]]), Y(v[order[k]]));
      }
      i = j;
    }
  }
  // Drops the trailing space left by the last point.
  pts.pop_back();
  out_ += core::Format("<polyline class=\"%s\" points=\"", std::string(cls).c_str());
  out_ += pts;
  out_ += "\"/>\n";
}

// Ends the data group, the area svg and the outer svg, in that order.
void Plot::Close() { out_ += "</g></svg>\n</svg>\n"; }

// Colours cycle, so the ninth stream (i = 8) shares class s0 with the first.
std::string StreamClass(size_t i) { return core::Format("s%zu", i % kStreamColours); }

std::string Legend(const std::vector<std::string>& names) {
  std::string out = "<p class=\"legend\">";
  // Swatch i uses StreamClass(i), so it matches the line drawn with the same index.
  for (size_t i = 0; i < names.size(); ++i) {
    out += core::Format("<span><i class=\"sw %s\"></i>%s</span> ", StreamClass(i).c_str(),
                        Escape(names[i]).c_str());
  }
  out += "</p>\n";
  return out;
}

}  // namespace kvor::output::html
