// inspect --html as a user meets it: the built binary writes one page that
// opens offline, with the report's figures, the report-data element that
// people extract figures from, per-packet views, event timelines, an
// overview of every stream and RTCP lines; headless Chromium renders the
// page, where it is installed, and a script run in the page checks what it
// draws and that hovering shows a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using testing::Bytes;
using testing::RtpBuilder;
using testing::TempDir;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // ns, a whole second
constexpr int64_t kMs = 1'000'000;
constexpr int kPlotsPerStream = 5;  // 3 per-packet views, packets and bitrate

using nlohmann::json;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Two PCMU streams over 3 s; the first loses packets 60 to 64.
std::string writeCapture(const TempDir& dir) {
  struct Frame {
    int64_t at;
    Bytes frame;
  };
  std::vector<Frame> frames;
  for (uint32_t ssrc : {0xAAAA0001u, 0xBBBB0002u}) {
    testing::UdpEndpoints ep;
    ep.SrcPort = ssrc == 0xAAAA0001u ? 5000 : 6000;
    for (int i = 0; i < 150; ++i) {
      if (ssrc == 0xAAAA0001u && i >= 60 && i < 65) continue;
      const Bytes rtp =
          RtpBuilder().pt(0).ssrc(ssrc).seq(static_cast<uint16_t>(i)).ts(i * 160u).payloadSize(160).Build();
      frames.push_back({kT0 + i * 20 * kMs + (ssrc & 1 ? 0 : 3 * kMs), testing::EthernetUdp(rtp, ep)});
    }
  }
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.at < b.at; });
  testing::PcapWriter w;
  for (const Frame& f : frames) w.Add(f.at, f.frame);
  const std::string path = dir.File("two.pcap");
  w.Save(path);
  return path;
}

// The first tag of the page that is not closed in order, or empty when every
// element closes where it should (void and self-closed elements aside).
std::string unbalancedTag(const std::string& page) {
  static const std::regex tag(R"(<(/?)([a-zA-Z][a-zA-Z0-9]*)[^>]*?(/?)>)");
  std::vector<std::string> open;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    if ((*it)[3] == "/" || name == "meta") continue;
    if ((*it)[1] == "/") {
      if (open.empty() || open.back() != name) return "</" + name + ">";
      open.pop_back();
    } else {
      open.push_back(name);
    }
  }
  return open.empty() ? "" : "<" + open.back() + ">";
}

// Nothing the page could fetch: no address of a web resource, no reference
// to another file; its two scripts are the inline data and the inline code.
void expectSelfContained(const std::string& page) {
  for (const char* bad : {"http://", "https://", "//cdn", "src=", "href=", "url(", "@import", "<link",
                          "fetch(", "XMLHttpRequest", "import("}) {
    EXPECT_EQ(page.find(bad), std::string::npos) << bad;
  }
  EXPECT_EQ(count(page, "<script"), 2u);
}

// The page's report-data element, parsed.
json reportData(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  const size_t at = page.find(open);
  if (at == std::string::npos) return {};
  const size_t from = at + open.size();
  return json::parse(page.substr(from, page.find("</script>", from) - from));
}

std::string inspectToHTML(const TempDir& dir, const std::string& capture, const std::string& name) {
  const std::string html = dir.File(name);
  const auto r = testing::RunBinary({"inspect", capture, "--quiet", "--no-ansi", "--html", html}, "", 60);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  return readText(html);
}

TEST(HTMLReport, PageHoldsTheReportDataAndPlotsInEveryOutputMode) {
  for (const char* mode : {"--quiet", "json"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string cap = writeCapture(dir);
    const std::string html = dir.File("report.html");
    std::vector<std::string> args = {"inspect", cap, "--no-ansi", "--html", html};
    if (std::string(mode) == "json") {
      args.insert(args.end(), {"--output", "json"});
    } else {
      args.push_back(mode);
    }
    const auto r = testing::RunBinary(args, "", 30);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const std::string page = readText(html);
    ASSERT_TRUE(page.starts_with("<!DOCTYPE html>\n")) << page.substr(0, 100);
    expectSelfContained(page);
    EXPECT_EQ(unbalancedTag(page), "");
    // Per stream its plots, the lossy one its loss bars; the overview two.
    EXPECT_EQ(count(page, "<svg class=\"plot\""), 2u * kPlotsPerStream + 1 + 2);
    for (const char* text :
         {"0xAAAA0001", "0xBBBB0002", "Lost packets", "Inter-arrival time per packet", "Jitter per packet",
          "Skew: arrival against RTP time", "kbit/s", "All streams", "prefers-color-scheme: dark",
          "from 10.0.0.1:5000 to 10.0.0.2:5004", "one point per packet", "<td class=\"l\">8000 Hz (table)</td>",
          // the clean stream's empty panels fold into one line
          "<p class=\"fold\">no loss, no duplicates, no out-of-order packets, no sequence restarts</p>"}) {
      EXPECT_NE(page.find(text), std::string::npos) << text;
    }
    // The stream with loss comes first only when it is the busier: here the
    // clean one (150 packets against 145) heads the plots.
    EXPECT_LT(page.find("<h2>SSRC 0xBBBB0002"), page.find("<h2>SSRC 0xAAAA0001"));

    const json data = reportData(page);
    ASSERT_EQ(data["streams"].size(), 2u) << page.substr(0, 2000);
    const json& clean = data["streams"][0];
    const json& lossy = data["streams"][1];
    EXPECT_EQ(clean["ssrc"], "0xBBBB0002");
    EXPECT_EQ(lossy["ssrc"], "0xAAAA0001");
    EXPECT_EQ(lossy["destination"], "10.0.0.2:5004");
    EXPECT_EQ(lossy["decimated"], false);
    for (const char* key : {"arrival_s", "seq", "delta_ms", "jitter_ms", "skew_ms"}) {
      EXPECT_EQ(clean[key].size(), 150u) << key;
      EXPECT_EQ(lossy[key].size(), 145u) << key;
    }
    // Packets every 20 ms, 3 ms after the whole second: exact arrivals and
    // spacing, steady timestamps (no jitter, no skew).
    EXPECT_EQ(lossy["arrival_s"][0], 0);
    EXPECT_EQ(lossy["arrival_s"][60], 1.3);
    EXPECT_EQ(lossy["seq"][60], 65);
    EXPECT_EQ(lossy["delta_ms"][59], 20);
    EXPECT_EQ(lossy["delta_ms"][60], 120);
    EXPECT_EQ(lossy["skew_ms"][149 - 5], 0);
    EXPECT_EQ(lossy["jitter_ms"][144], 0);
    // One loss event for the run of five, at the packet that showed it.
    EXPECT_EQ(lossy["events"], json::parse(R"([{"type":"lost","at_s":1.3,"seq":60,"count":5}])"));
    EXPECT_EQ(clean["events"], json::array());
    // The rates: 50 packets a second; the clean stream starts 3 ms into
    // the first second and ends 17 ms before the end of the third, and those
    // seconds count the time the stream covers.
    EXPECT_EQ(clean["rates"]["packets_per_s"], json::parse("[50.15,50,50.865]"));
    EXPECT_EQ(clean["rates"]["at_s"], json::parse("[0.5015,1.5,2.4915]"));
  }
}

// One arriving packet, one entry: duplicates and late packets too, each
// marked as an event; a late packet takes its number out of the loss run;
// a restart of the numbering and a telephone event are marked.
TEST(HTMLReport, EveryArrivalIsAnEntryAndEveryAnomalyAnEvent) {
  TempDir dir;
  testing::PcapWriter w;
  const uint16_t order[] = {0, 1, 2, 3, 3, 6, 4, 7, 8, 9};  // 3 twice; 4 and 5 missing, then 4 late
  int64_t at = kT0;
  for (uint16_t seq : order) {
    const Bytes rtp = RtpBuilder().pt(0).ssrc(0xC0DE).seq(seq).ts(seq * 160u).payloadSize(160).Build();
    w.Add(at, testing::EthernetUdp(rtp));
    at += 20 * kMs;
  }
  // A telephone event (PT 101, 4-byte payload, digit 5) in three packets of one event.
  for (int i = 0; i < 3; ++i) {
    const Bytes rtp = RtpBuilder()
                          .pt(101)
                          .ssrc(0xC0DE)
                          .seq(static_cast<uint16_t>(10 + i))
                          .ts(1600)
                          .payload({5, 0x0A, 0, static_cast<uint8_t>(160 * (i + 1))})
                          .Build();
    w.Add(at, testing::EthernetUdp(rtp));
    at += 20 * kMs;
  }
  // The sender restarts its numbering at 30000, its timestamps going on.
  for (uint16_t seq = 30000; seq < 30005; ++seq) {
    const Bytes rtp =
        RtpBuilder().pt(0).ssrc(0xC0DE).seq(seq).ts(2080u + (seq - 30000u) * 160u).payloadSize(160).Build();
    w.Add(at, testing::EthernetUdp(rtp));
    at += 20 * kMs;
  }
  const std::string cap = dir.File("events.pcap");
  w.Save(cap);
  const json s = reportData(inspectToHTML(dir, cap, "events.html"))["streams"][0];
  EXPECT_EQ(s["seq"].size(), 18u);
  EXPECT_EQ(s["seq"][4], 3);  // the duplicate
  EXPECT_EQ(s["seq"][6], 4);  // the late one
  std::vector<std::string> types;
  for (const json& e : s["events"]) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"duplicate", "lost", "out_of_order", "dtmf", "restart"}))
      << s["events"].dump();
  EXPECT_EQ(s["events"][1]["seq"], 5);  // 4 and 5 were missing; 4 came late
  EXPECT_EQ(s["events"][1]["count"], 1);
  EXPECT_EQ(s["events"][3]["event"], 5);
}

// Past 20,000 packets a stream's views are min/max-decimated to at most
// that many points, the extremes kept; the extended sequence number goes on
// past a wrap.
TEST(HTMLReport, LongStreamsAreDecimatedKeepingTheirExtremes) {
  TempDir dir;
  testing::PcapWriter w;
  constexpr int kPackets = 70'000;
  for (int i = 0; i < kPackets; ++i) {
    // One packet late by 45 ms: its gap must survive decimation.
    const int64_t late = i == 50'000 ? 45 * kMs : 0;
    const Bytes rtp =
        RtpBuilder().pt(0).ssrc(0xD0D0).seq(static_cast<uint16_t>(i)).ts(i * 160u).payloadSize(8).Build();
    w.Add(kT0 + i * 20 * kMs + late, testing::EthernetUdp(rtp));
  }
  const std::string cap = dir.File("long.pcap");
  w.Save(cap);
  const std::string page = inspectToHTML(dir, cap, "long.html");
  const json s = reportData(page)["streams"][0];
  EXPECT_EQ(s["packets"], kPackets);
  EXPECT_EQ(s["decimated"], true);
  const size_t n = s["arrival_s"].size();
  EXPECT_LE(n, 20'000u);
  EXPECT_GE(n, 10'000u);
  for (const char* key : {"seq", "delta_ms", "jitter_ms", "skew_ms"}) EXPECT_EQ(s[key].size(), n) << key;
  EXPECT_EQ(s["seq"][n - 1], kPackets - 1);  // extended past 65535
  double maxDelta = 0, maxSkew = 0;
  for (const json& d : s["delta_ms"]) maxDelta = std::max(maxDelta, d.get<double>());
  for (const json& d : s["skew_ms"]) maxSkew = std::max(maxSkew, d.get<double>());
  EXPECT_EQ(maxDelta, 65);
  EXPECT_EQ(maxSkew, 45);
  EXPECT_NE(page.find("(min/max decimation)"), std::string::npos);
}

// RTCP on the capture's time axis: the receiver's loss fraction and jitter,
// and the round trip from its LSR and DLSR against the sender report seen.
TEST(HTMLReport, ReceiverReportsGiveLossJitterAndRoundTrip) {
  TempDir dir;
  testing::PcapWriter w;
  testing::UdpEndpoints rtcpFrom{{10, 0, 0, 1}, 5001, {10, 0, 0, 2}, 5005};
  testing::UdpEndpoints rtcpBack{{10, 0, 0, 2}, 5005, {10, 0, 0, 1}, 5001};
  for (int i = 0; i < 100; ++i) {
    const Bytes rtp =
        RtpBuilder().pt(0).ssrc(0xAB).seq(static_cast<uint16_t>(i)).ts(i * 160u).payloadSize(160).Build();
    w.Add(kT0 + i * 20 * kMs, testing::EthernetUdp(rtp));
  }
  // A sender report at 0.5 s (NTP middle bits 0x12345678), answered at 0.9 s
  // after a hold of 0.25 s (16384/65536): a round trip of 150 ms.
  w.Add(kT0 + 500 * kMs,
        testing::EthernetUdp(testing::RtcpSenderReport(0xAB, 4000, 25, 4000, 0xE000123456780000), rtcpFrom));
  w.Add(
      kT0 + 900 * kMs,
      testing::EthernetUdp(testing::RtcpReceiverReport(0xCD, 0xAB, 64, 2, 80, 0x12345678, 16384), rtcpBack));
  const std::string cap = dir.File("rtcp.pcap");
  w.Save(cap);
  const std::string page = inspectToHTML(dir, cap, "rtcp.html");
  const json s = reportData(page)["streams"][0];
  ASSERT_EQ(s["rtcp"].size(), 1u) << s.dump().substr(0, 300);
  const json& r = s["rtcp"][0];
  EXPECT_EQ(r["reporter"], "0x000000CD");
  EXPECT_EQ(r["at_s"], json::parse("[0.9]"));
  EXPECT_EQ(r["fraction_lost_pct"], json::parse("[25]"));  // 64/256
  EXPECT_EQ(r["jitter_ms"], json::parse("[10]"));          // 80 units at 8000 Hz
  EXPECT_EQ(r["rtt_ms"], json::parse("[150]"));
  EXPECT_NE(page.find("RTCP: round-trip time"), std::string::npos);
}

TEST(HTMLReport, UnwritablePathIsAnErrorBeforeTheRun) {
  TempDir dir;
  const std::string path = dir.File("missing/report.html");
  const auto r = testing::RunBinary({"inspect", "udp://127.0.0.1:" + std::to_string(testing::FreeUDPPort()),
                                     "--quiet", "--no-ansi", "--duration", "5s", "--html", path},
                                    "", 20);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(r.Stderr.starts_with("Error: failed to create HTML report: open " + path +
                                   ": no such file or directory\n"))
      << r.Stderr;
  EXPECT_EQ(r.Stderr.find("Listening on UDP"), std::string::npos) << r.Stderr;

  // A run that fails writes no report and leaves no empty file behind.
  const std::string html = dir.File("report.html");
  const auto failed =
      testing::RunBinary({"inspect", dir.File("none.pcap"), "--quiet", "--html", html}, "", 20);
  EXPECT_EQ(failed.ExitCode, 7) << failed.Stderr;
  EXPECT_FALSE(std::filesystem::exists(html));
}

// Checks run inside the page as Chromium renders it (a copy with this
// script added at the end of its body); their answers come back as JSON in a
// <pre id="probe"> of the dumped DOM.
constexpr const char* kProbe = R"JS(<script>
(function () {
  var out = {}, data = JSON.parse(document.getElementById("report-data").textContent);
  var all = function (root, sel) { return Array.prototype.slice.call(root.querySelectorAll(sel)); };
  out.streams = data.streams.map(function (s, i) {
    var r = { ssrc: s.ssrc, entries: s.arrival_s.length, points: {}, lost: [] };
    ["delta_ms", "jitter_ms", "skew_ms"].forEach(function (k) {
      var line = document.querySelector('svg[data-stream="' + i + '"][data-key="' + k + '"] polyline');
      r.points[k] = line ? line.points.numberOfItems : -1;
    });
    var section = document.querySelectorAll("section.stream")[i];
    r.section = "0x" + section.id.slice(7);
    r.lost = all(section, "line.lost").map(function (l) { return [+l.dataset.seq, +l.dataset.count]; });
    return r;
  });
  out.legend = all(document, "#overview .legend span").map(function (e) { return e.textContent.trim(); });
  out.overviewJitterLines = all(document, '#overview svg[data-kind="overview-jitter"] .data > *').length;
  out.overviewRateLines = all(document, '#overview svg[data-kind="overview-rate"] .data > *').length;
  out.resources = performance.getEntriesByType("resource").length;
  var svg = document.querySelector('svg[data-key="jitter_ms"]'), box = svg.getBoundingClientRect();
  var at = function (type, fx, target) {
    (target || svg).dispatchEvent(new MouseEvent(type, { clientX: box.left + box.width * fx,
      clientY: box.top + box.height / 2, bubbles: true }));
  };
  at("mousemove", 0.5);
  out.tip = document.getElementById("tip").textContent;
  at("mousedown", 0.25);
  at("mousemove", 0.75);
  at("mouseup", 0.75, window);
  out.zoomed = svg.querySelector("g.data").getAttribute("transform") || "";
  at("dblclick", 0.5);
  out.reset = svg.querySelector("g.data").getAttribute("transform") || "";
  var pre = document.createElement("pre");
  pre.id = "probe";
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();
</script>
)JS";

bool haveChromium() { return testing::RunCommand({"sh", "-c", "command -v chromium >/dev/null"}) == 0; }

// The probe's answers for a page, or null when Chromium gave none.
json probePage(const TempDir& dir, const std::string& page, const std::string& name) {
  std::string probed = page;
  probed.insert(probed.rfind("</body>"), kProbe);
  const std::string path = dir.File(name);
  std::ofstream(path) << probed;
  std::string dom;
  testing::RunCommand(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-dev-shm-usage", "--no-first-run", "--user-data-dir=" + dir.File("profile"),
       "--window-size=1280,1600", "--dump-dom", "file://" + path},
      "", &dom);
  const size_t from = dom.find("<pre id=\"probe\">");
  if (from == std::string::npos) return json();
  const size_t start = from + 16;
  std::string text = dom.substr(start, dom.find("</pre>", start) - start);
  for (const auto& [ent, ch] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at = text.find(ent); at != std::string::npos; at = text.find(ent, at + 1))
      text.replace(at, std::string(ent).size(), ch);
  }
  return json::parse(text);
}

// A minute of two PCMU streams; the first loses the numbers the test names.
std::string writeMinuteWithLoss(const TempDir& dir, const std::vector<uint16_t>& lost) {
  struct Frame {
    int64_t at;
    Bytes frame;
  };
  std::vector<Frame> frames;
  for (uint32_t ssrc : {0x11110001u, 0x22220002u}) {
    testing::UdpEndpoints ep;
    ep.DstPort = ssrc == 0x11110001u ? 5004 : 6004;
    for (int i = 0; i < 3000; ++i) {
      const auto seq = static_cast<uint16_t>(i);
      if (ssrc == 0x11110001u && std::find(lost.begin(), lost.end(), seq) != lost.end()) continue;
      // Arrival wobbles by up to 3 ms, so jitter and skew have values.
      const int64_t wobble = (i * 7919 % 7) * 500'000;
      const Bytes rtp = RtpBuilder().pt(0).ssrc(ssrc).seq(seq).ts(i * 160u).payloadSize(160).Build();
      frames.push_back({kT0 + i * 20 * kMs + wobble, testing::EthernetUdp(rtp, ep)});
    }
  }
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.at < b.at; });
  testing::PcapWriter w;
  for (const Frame& f : frames) w.Add(f.at, f.frame);
  const std::string path = dir.File("minute.pcap");
  w.Save(path);
  return path;
}

TEST(HTMLReport, ChromiumDrawsEveryPacketMarksTheLossAndShowsValuesOnHover) {
  if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  TempDir dir;
  const std::vector<uint16_t> lost = {100, 1000, 1001, 1002, 2500};
  const std::string minute = inspectToHTML(dir, writeMinuteWithLoss(dir, lost), "minute.html");
  const std::string demo =
      inspectToHTML(dir, std::string(KVOR_SOURCE_DIR) + "/examples/demo.pcap", "demo.html");
  for (const auto& [name, page] : {std::pair{"minute", minute}, {"demo", demo}}) {
    SCOPED_TRACE(name);
    expectSelfContained(page);
    const json p = probePage(dir, page, std::string(name) + "-probe.html");
    ASSERT_TRUE(p.is_object()) << "no answer from the page";
    const json data = reportData(page);
    ASSERT_EQ(p["streams"].size(), data["streams"].size());
    ASSERT_GE(p["streams"].size(), 2u);
    for (const json& s : p["streams"]) {
      SCOPED_TRACE(s["ssrc"].get<std::string>());
      EXPECT_EQ(s["section"], s["ssrc"]);
      for (const char* k : {"delta_ms", "jitter_ms", "skew_ms"}) EXPECT_EQ(s["points"][k], s["entries"]) << k;
    }
    // The overview holds every stream: a legend entry and a line each.
    EXPECT_EQ(p["legend"].size(), data["streams"].size());
    EXPECT_EQ(p["overviewJitterLines"], data["streams"].size());
    EXPECT_EQ(p["overviewRateLines"], data["streams"].size());
    EXPECT_EQ(p["resources"], 0) << "the page fetched something";
    // Hover: the time and each line's value with its unit.
    const std::string tip = p["tip"];
    EXPECT_TRUE(std::regex_search(
        tip, std::regex(R"(^\d\d:\d\d:\d\d[.\d]* \([\d.]+ s\)\n0x[0-9A-F]{8}: [\d.]+ (ms|µs) at [\d.]+ s$)")))
        << tip;
    EXPECT_NE(p["zoomed"].get<std::string>().find("scale("), std::string::npos) << p["zoomed"];
    EXPECT_EQ(p["reset"], "");
    if (std::string(name) == "minute") {
      // The clean stream is the busier, so it comes first.
      EXPECT_EQ(p["streams"][1]["entries"], 2995);
      EXPECT_EQ(p["streams"][1]["lost"], json::parse("[[100,1],[1000,3],[2500,1]]"));
      EXPECT_EQ(p["streams"][0]["lost"], json::array());
    }
  }
}

// A real capture's page as a browser shows it: the screenshot has the plots
// drawn, and the browser reports no error of the page (no failed load, no
// console message).
TEST(HTMLReport, ChromiumRendersARealCapturesPage) {
  const std::string data = testing::TestdataDir();
  if (data.empty()) GTEST_SKIP() << "shared captures absent";
  if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  TempDir dir;
  const std::string html = dir.File("vp8.html");
  const auto r = testing::RunBinary(
      {"inspect", data + "/real-senders/b_gst_vp8_hdrext.pcapng", "--quiet", "--no-ansi", "--html", html}, "",
      60);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  const std::string page = readText(html);
  expectSelfContained(page);
  EXPECT_EQ(unbalancedTag(page), "");
  ASSERT_GE(count(page, "<svg "), static_cast<size_t>(kPlotsPerStream));

  const std::string png = dir.File("shot.png");
  std::string log;
  const int code = testing::RunCommand(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-dev-shm-usage", "--no-first-run", "--hide-scrollbars", "--enable-logging=stderr", "--v=0",
       "--user-data-dir=" + dir.File("profile"), "--window-size=1280,1600", "--screenshot=" + png,
       "file://" + html},
      "", &log);
  ASSERT_EQ(code, 0) << log;
  for (const char* bad : {"CONSOLE", "Uncaught", "net::ERR", "Failed to load", "Refused"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
  }
  // The plots are drawn: the screenshot has lines in the plots' colour
  // (#1f62d6 in the light theme), which nothing else on the page uses.
  ASSERT_TRUE(std::filesystem::exists(png));
  if (testing::RunCommand({"sh", "-c", "command -v ffmpeg >/dev/null"}) != 0) return;
  const std::string rgb = dir.File("shot.rgb");
  ASSERT_EQ(
      testing::RunCommand(
          {"ffmpeg", "-loglevel", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", rgb}, "", &log),
      0)
      << log;
  const std::string pixels = readText(rgb);
  size_t line = 0;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
    const int r = static_cast<uint8_t>(pixels[i]), g = static_cast<uint8_t>(pixels[i + 1]),
              b = static_cast<uint8_t>(pixels[i + 2]);
    if (std::abs(r - 0x1f) < 40 && std::abs(g - 0x62) < 40 && std::abs(b - 0xd6) < 40) ++line;
  }
  EXPECT_GT(line, 500u) << "pixels of the plot lines";  // a page of text alone has none
}

}  // namespace
}  // namespace kvor::cli
