// inspect --html as a user meets it: the built binary writes one page that
// opens offline, with the report's figures and a plot of every measure for
// each stream; headless Chromium renders a real capture's page where it is
// installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
constexpr int kPlotsPerStream = 7;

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

// Nothing the page could fetch: no address of a web resource, no script,
// no reference to another file.
void expectSelfContained(const std::string& page) {
  for (const char* bad :
       {"http://", "https://", "//cdn", "<script", "src=", "href=", "url(", "@import", "<link"}) {
    EXPECT_EQ(page.find(bad), std::string::npos) << bad;
  }
}

TEST(HTMLReport, PageHoldsTheReportAndSevenPlotsPerStreamInEveryOutputMode) {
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
    EXPECT_EQ(count(page, "<svg "), 2u * kPlotsPerStream);
    EXPECT_EQ(count(page, "</svg>"), 2u * kPlotsPerStream);
    for (const char* text :
         {"0xAAAA0001", "0xBBBB0002", "Packets lost", "Largest inter-arrival gap", "Jitter (RFC 3550)",
          "Out of order", "Duplicates", "kbit/s", "One point per second.", "prefers-color-scheme: dark",
          "from 10.0.0.1:5000 to 10.0.0.2:5004", "<td class=\"l\">8000 Hz (table)</td>"}) {
      EXPECT_NE(page.find(text), std::string::npos) << text;
    }
    // The stream with loss comes first only when it is the busier: here the
    // clean one (150 packets against 145) heads the plots.
    EXPECT_LT(page.find("<h2>SSRC 0xBBBB0002"), page.find("<h2>SSRC 0xAAAA0001"));
    // Three seconds, one point each: the packet-rate line has three points.
    static const std::regex firstLine(R"(<polyline class="rate" points="([^"]*)\")");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, firstLine));
    EXPECT_EQ(count(m[1], ","), 3u) << m[1];
  }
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

// A real capture's page as a browser shows it: the screenshot has the plots
// drawn, and the browser reports no error of the page (no failed load, no
// console message).
TEST(HTMLReport, ChromiumRendersARealCapturesPage) {
  const std::string data = testing::TestdataDir();
  if (data.empty()) GTEST_SKIP() << "shared captures absent";
  if (testing::RunCommand({"sh", "-c", "command -v chromium >/dev/null"}) != 0) {
    GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  }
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
