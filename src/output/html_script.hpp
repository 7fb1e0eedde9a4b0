// The HTML report's only script, inline: hover and zoom over the static SVG
// plots, reading the values from the page's report-data element. Without it
// the page is complete; with it, hovering a plot shows the time and value of
// the nearest point of each line, dragging across plots zooms every time axis
// of the page to that range (the data groups are scaled along x and the time
// labels redrawn), and a double-click resets.
#pragma once

namespace kvor::output::html {

// Hover finds the time under the pointer by undoing the SVG's screen scale, subtracting LEFT and
// clamping to 0..W. It then binary-searches each listed line for its nearest point, taking the
// earlier point on a tie. A line spec is "stream:field", or "stream:rtcp:index:field". One view
// range is shared by every plot. redraw scales each g.data along x by k, shifts it, and picks the
// first tick step that gives at most six intervals: a 40 s span gets 10 s ticks. The original tick
// markup is saved once in dataset.orig for the reset. A drag of 4 pixels or less does not zoom.
inline constexpr const char* kScript = R"JS(<script>
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("report-data").textContent);
  var W = 646, LEFT = 62, TOP = 24;
  var tip = document.getElementById("tip");
  var plots = Array.prototype.slice.call(document.querySelectorAll("svg.plot"));
  var view = null;  // [from, to] while zoomed
  function lineOf(spec) {
    var p = spec.split(":"), s = data.streams[+p[0]];
    if (p[1] === "rtcp") { var r = s.rtcp[+p[2]]; return { t: r.at_s, v: r[p[3]], name: r.reporter }; }
    var t = p[1] in s.rates ? s.rates.at_s : s.arrival_s;
    var v = p[1] in s.rates ? s.rates[p[1]] : s[p[1]];
    return { t: t, v: v, name: s.ssrc };
  }
  function nearest(t, at) {
    var lo = 0, hi = t.length - 1;
    if (hi < 0) return -1;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (t[mid] < at) lo = mid + 1; else hi = mid; }
    if (lo > 0 && Math.abs(t[lo - 1] - at) <= Math.abs(t[lo] - at)) lo--;
    return lo;
  }
  function range(svg) {
    return view || [+svg.dataset.from, +svg.dataset.to];
  }
  function timeAt(svg, ev) {
    var box = svg.getBoundingClientRect(), k = box.width / svg.viewBox.baseVal.width;
    var x = (ev.clientX - box.left) / k - LEFT, r = range(svg);
    return r[0] + (r[1] - r[0]) * Math.max(0, Math.min(W, x)) / W;
  }
  function clock(sec) {
    var d = new Date(data.origin_unix_ms + Math.round(sec * 1000));
    var p2 = function (n) { return (n < 10 ? "0" : "") + n; };
    var s = p2(d.getHours()) + ":" + p2(d.getMinutes()) + ":" + p2(d.getSeconds());
    var ms = d.getMilliseconds();
    return ms ? s + "." + ("00" + ms).slice(-3) : s;
  }
  function fmt(v) {
    if (v === null || v === undefined) return "none";
    var a = Math.abs(v);
    if (a === 0) return "0";
    var d = Math.max(0, Math.min(3, 2 - Math.floor(Math.log10(a))));
    return String(+v.toFixed(d));
  }
  function hover(svg, ev) {
    if (!svg.dataset.lines) return;
    var at = timeAt(svg, ev), f = +svg.dataset.factor, unit = svg.dataset.unit;
    var text = [clock(at) + " (" + at.toFixed(6) + " s)"];
    svg.dataset.lines.split(",").forEach(function (spec) {
      var l = lineOf(spec), i = nearest(l.t, at);
      if (i < 0) return;
      var v = l.v[i];
      text.push(l.name + ": " + (v === null ? "none" : fmt(v * f) + " " + unit) +
                (l.t === undefined ? "" : " at " + l.t[i].toFixed(6) + " s"));
    });
    tip.textContent = text.join("\n");
    tip.style.display = "block";
    tip.style.left = (ev.pageX + 12) + "px";
    tip.style.top = (ev.pageY + 12) + "px";
  }
  function redraw() {
    plots.forEach(function (svg) {
      var from = +svg.dataset.from, to = +svg.dataset.to, r = view || [from, to];
      var k = (to - from) / (r[1] - r[0]), shift = W * (r[0] - from) / (to - from);
      var g = svg.querySelector("g.data");
      g.setAttribute("transform", view ? "scale(" + k + ",1) translate(" + (-shift) + ",0)" : "");
      var times = svg.querySelector("g.times");
      if (!times.dataset.orig) times.dataset.orig = times.innerHTML;
      if (!view) { times.innerHTML = times.dataset.orig; return; }
      var span = r[1] - r[0], steps = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15,
        30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600, 43200, 86400];
      var step = steps.find(function (s) { return span / s <= 6; }) || 86400;
      var y = +svg.querySelector("line.axis").getAttribute("y1"), html = "";
      for (var t = Math.ceil(r[0] / step) * step; t <= r[1]; t += step) {
        var x = LEFT + W * (t - r[0]) / span;
        if (x > LEFT + W - 24) break;
        html += '<line class="tick" x1="' + x + '" y1="' + y + '" x2="' + x + '" y2="' + (y + 4) + '"/>' +
                '<text class="xlabel" x="' + x + '" y="' + (y + 18) + '">' + clock(t) + "</text>";
      }
      times.innerHTML = html;
    });
  }
  var drag = null, band = document.getElementById("band");
  plots.forEach(function (svg) {
    svg.addEventListener("mousemove", function (ev) {
      hover(svg, ev);
      if (drag && drag.svg === svg) {
        var box = svg.getBoundingClientRect();
        band.style.display = "block";
        band.style.top = (box.top + window.scrollY) + "px";
        band.style.height = box.height + "px";
        band.style.left = Math.min(drag.x, ev.pageX) + "px";
        band.style.width = Math.abs(ev.pageX - drag.x) + "px";
      }
    });
    svg.addEventListener("mouseleave", function () { tip.style.display = "none"; });
    svg.addEventListener("mousedown", function (ev) {
      drag = { svg: svg, at: timeAt(svg, ev), x: ev.pageX };
      ev.preventDefault();
    });
    svg.addEventListener("dblclick", function () { view = null; redraw(); });
  });
  window.addEventListener("mouseup", function (ev) {
    if (!drag) return;
    var to = timeAt(drag.svg, ev), from = drag.at;
    band.style.display = "none";
    if (Math.abs(ev.pageX - drag.x) > 4 && from !== to) {
      view = [Math.min(from, to), Math.max(from, to)];
      redraw();
    }
    drag = null;
  });
})();
</script>
)JS";

}  // namespace kvor::output::html
