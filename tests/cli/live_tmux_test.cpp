// The live dashboard in a real terminal: inspect runs in a detached tmux pane
// against loopback streams sent by the test; the pane is read back while
// frames are drawn, then Ctrl-C is typed into it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/live.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A tmux server of this test alone (its own socket), killed at the end.
class Tmux {
 public:
  Tmux() : socket_("kvor-live-test-" + std::to_string(getpid())) {}
  ~Tmux() { sh(cmd("kill-server") + " 2>/dev/null"); }
  std::string cmd(const std::string& args) const { return "tmux -L " + socket_ + " " + args; }
  std::string run(const std::string& args) const { return sh(cmd(args)); }
  // The visible screen, or with history the whole scroll-back too.
  std::string capture(bool history = false) const {
    return run(std::string("capture-pane -p -t live") + (history ? " -S -2000" : ""));
  }

 private:
  std::string socket_;
};

// Sends a PCMU-sized stream to 127.0.0.1:port every 10 ms until stopped (at
// most 30 s).
class Sender {
 public:
  explicit Sender(uint16_t port) {
    thread_ = std::thread([this, port] {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      for (int i = 0; i < 3000 && !stop_.load(); ++i) {
        const testing::Bytes pkt = testing::RtpBuilder()
                                       .pt(0)
                                       .ssrc(0x7E57)
                                       .seq(static_cast<uint16_t>(i))
                                       .ts(static_cast<uint32_t>(i * 80))
                                       .payloadSize(80)
                                       .element(3, {1, 2, 3})
                                       .Build();
        sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(10ms);
      }
      close(fd);
    });
  }
  ~Sender() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The RTP count of the frame on screen, or -1 when no frame is showing.
long rtpCount(const std::string& screen) {
  std::smatch m;
  static const std::regex re(R"(Elapsed: [0-9.]+s \| RTP: ([0-9,]+) pkts)");
  if (!std::regex_search(screen, m, re)) return -1;
  std::string digits = m[1];
  std::erase(digits, ',');
  return std::stol(digits);
}

TEST(LiveTmux, DashboardRedrawsAndCtrlCGivesFinalReport) {
  if (sh("tmux -V 2>/dev/null").rfind("tmux", 0) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir dir;
  const std::string codeFile = dir.File("code");
  const uint16_t port = testing::FreeUDPPort();
  Sender sender(port);
  Tmux tmux;

  // The shell keeps running after inspect ends (its own Ctrl-C is caught, not
  // ignored, so inspect still receives it) and records the exit code.
  const std::string script = "trap : INT; " + quote(KVOR_BINARY) +
                             " inspect udp://127.0.0.1:" + std::to_string(port) +
                             " --interval 200ms; echo $? > " + quote(codeFile) + "; sleep 60";
  tmux.run("new-session -d -x 120 -y 50 -s live " + quote("sh -c " + quote(script)));

  // Frames: the title at the top of the screen, the stream's row, and an RTP
  // counter that grows from one capture to the next.
  std::string screen;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        screen = tmux.capture();
        return rtpCount(screen) > 0;
      },
      20s))
      << screen;
  EXPECT_EQ(screen.rfind(" KVOR RTP Dump v", 0), 0u) << screen;
  long last = rtpCount(screen);
  int grew = 0;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(500ms);
    screen = tmux.capture();
    const long now = rtpCount(screen);
    if (now > last) ++grew;
    last = now;
  }
  EXPECT_GE(grew, 2) << screen;
  EXPECT_NE(screen.find("0x00007E57 PCMU   8000 active"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Jitter Distribution: ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("  abs-send-time (ID=3): "), std::string::npos) << screen;
  EXPECT_NE(screen.find("Press Ctrl+C to stop"), std::string::npos) << screen;
  EXPECT_EQ(tmux.run("display -p -t live '#{cursor_flag}'"), "0\n");  // hidden while drawing

  tmux.run("send-keys -t live C-c");
  ASSERT_TRUE(testing::WaitFor(
      [&] { return std::filesystem::exists(codeFile) && std::filesystem::file_size(codeFile) > 0; }, 20s))
      << tmux.capture(true);
  std::ifstream f(codeFile);
  int code = -1;
  f >> code;
  EXPECT_EQ(code, 0);

  const std::string all = tmux.capture(true);
  const size_t report = all.find("FINAL STATISTICS");
  ASSERT_NE(report, std::string::npos) << all;
  EXPECT_LT(all.rfind("Press Ctrl+C to stop"), report);  // the report is below the last frame
  EXPECT_NE(all.find("Type: udp", report), std::string::npos) << all;
  EXPECT_NE(all.find("0x00007E57 PCMU", report), std::string::npos) << all;
  EXPECT_EQ(all.find("Exit condition"), std::string::npos) << all;
  EXPECT_EQ(tmux.run("display -p -t live '#{cursor_flag}'"), "1\n");  // shown again
}

// Display columns of a line: UTF-8 continuation bytes take none.
size_t columns(const std::string& line) {
  size_t n = 0;
  for (char c : line)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

// The row of ssrc on screen: its state and packets per second over the last
// interval, or an empty state when the row is not showing.
struct LiveRowView {
  std::string state;
  double ppsNow = -1;
};
LiveRowView rowOf(const std::string& screen, const std::string& ssrc) {
  std::smatch m;
  const std::regex re(ssrc + R"( +PCMU +(?:[0-9]+ +)?(active|stale) +([0-9.]+) )");
  if (!std::regex_search(screen, m, re)) return {};
  return {m[1], std::stod(m[2])};
}

class LiveTmuxSize : public ::testing::TestWithParam<std::pair<int, int>> {};

// Two streams; one stops after a second. The dashboard shows it stale with
// no packets in the interval while the other stays active at its real rate,
// and no line wraps at the pane's width: tmux joins wrapped lines back when
// asked (-J), so every joined line must still fit.
TEST_P(LiveTmuxSize, SilentStreamTurnsStaleAndNothingWraps) {
  if (sh("tmux -V 2>/dev/null").rfind("tmux", 0) != 0) GTEST_SKIP() << "tmux is not installed";
  const auto [width, height] = GetParam();
  const uint16_t port = testing::FreeUDPPort();
  testing::UdpSender steady("127.0.0.1", port, testing::PcmuStream(0xA11CE), 20ms, 1500);
  testing::UdpSender silent("127.0.0.1", port, testing::PcmuStream(0x51E47), 20ms, 50);
  Tmux tmux;
  const std::string script = "trap : INT; " + quote(KVOR_BINARY) +
                             " inspect udp://127.0.0.1:" + std::to_string(port) +
                             " --interval 500ms; sleep 60";
  tmux.run("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " -s live " +
           quote("sh -c " + quote(script)));
  ASSERT_EQ(tmux.run("display -p -t live '#{pane_width}x#{pane_height}'"),
            std::to_string(width) + "x" + std::to_string(height) + "\n");

  // First both rows active, then the silent one stale.
  std::string screen;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        screen = tmux.capture();
        return rowOf(screen, "0x000A11CE").state == "active" && rowOf(screen, "0x00051E47").state == "active";
      },
      20s))
      << screen;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        screen = tmux.capture();
        return rowOf(screen, "0x00051E47").state == "stale";
      },
      20s))
      << screen;
  // The next frame, so that the stale stream's last interval has no packets.
  std::this_thread::sleep_for(700ms);
  screen = tmux.capture();
  const LiveRowView steadyRow = rowOf(screen, "0x000A11CE"), silentRow = rowOf(screen, "0x00051E47");
  EXPECT_EQ(steadyRow.state, "active") << screen;
  EXPECT_GT(steadyRow.ppsNow, 25) << screen;  // 50 packets a second, on a busy machine
  EXPECT_LT(steadyRow.ppsNow, 100) << screen;
  EXPECT_EQ(silentRow.state, "stale") << screen;
  EXPECT_EQ(silentRow.ppsNow, 0) << screen;
  EXPECT_NE(screen.find("Active: 1 SSRCs (1 stale)"), std::string::npos) << screen;

  // The whole frame is on screen, title first, footer last, nothing wrapped.
  EXPECT_EQ(screen.rfind(" KVOR RTP Dump v", 0), 0u) << screen;
  EXPECT_NE(screen.find("KVOR Streaming - "), std::string::npos) << screen;
  const std::string joined = tmux.run("capture-pane -p -J -t live");
  std::string line;
  for (std::istringstream in(joined); std::getline(in, line);)
    EXPECT_LE(columns(line), static_cast<size_t>(width)) << line;
  // The wide terminal shows the columns the narrow one leaves out.
  const bool wide = width >= 160;
  EXPECT_EQ(screen.find("max jitter") != std::string::npos, wide) << screen;
  EXPECT_EQ(screen.find("destination") != std::string::npos, wide) << screen;
  tmux.run("send-keys -t live C-c");
}

// The final report fits the terminal it is written to: on 80 columns no line
// wraps (the stream table splits into two narrower ones that keep every
// figure); to a pipe it keeps its full width.
TEST(FinalReportWidth, FitsAnEightyColumnTerminalAndKeepsFullWidthInAPipe) {
  if (sh("tmux -V 2>/dev/null").rfind("tmux", 0) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir dir;
  const std::string doneFile = dir.File("done");
  const std::string demo = std::string(KVOR_SOURCE_DIR) + "/examples/demo.pcap";
  Tmux tmux;
  const std::string script =
      quote(KVOR_BINARY) + " inspect " + quote(demo) + "; echo $? > " + quote(doneFile) + "; sleep 60";
  tmux.run("new-session -d -x 80 -y 80 -s live " + quote("sh -c " + quote(script)));
  ASSERT_TRUE(testing::WaitFor(
      [&] { return std::filesystem::exists(doneFile) && std::filesystem::file_size(doneFile) > 0; }, 20s))
      << tmux.capture(true);
  const std::string joined = tmux.run("capture-pane -p -J -S -200 -t live");
  ASSERT_NE(joined.find("FINAL STATISTICS"), std::string::npos) << joined;
  std::string line;
  for (std::istringstream in(joined); std::getline(in, line);) EXPECT_LE(columns(line), 80u) << line;
  for (const char* cell :
       {"0x1A2B3C4D PCMU   68 kbps", "max jit", "max delta", "10.0.0.10:40000 10.0.0.20:5004"})
    EXPECT_NE(joined.find(cell), std::string::npos) << cell << "\n" << joined;

  const testing::RunResult piped = testing::RunBinary({"inspect", demo, "--no-ansi"});
  EXPECT_NE(piped.Stdout.find("max jitter   max delta   rtcp sender          destination\n"),
            std::string::npos)
      << piped.Stdout;
}

INSTANTIATE_TEST_SUITE_P(Terminals, LiveTmuxSize, ::testing::Values(std::pair{80, 24}, std::pair{200, 50}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace kvor::cli
