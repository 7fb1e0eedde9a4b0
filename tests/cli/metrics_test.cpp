// inspect --metrics-listen as a monitoring system meets it: the built binary
// fed by a live loopback sender, scraped over HTTP while it runs; checked by
// promtool and by a real Prometheus server where those are installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/live.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;
using testing::UdpSender;

constexpr uint32_t kSSRC = 0x00005151;

bool onPath(const std::string& tool) {
  return testing::RunCommand({"sh", "-c", "command -v " + tool + " >/dev/null"}) == 0;
}

// The body of GET path on 127.0.0.1:port with its status, or none when
// nothing answers.
std::optional<std::pair<int, std::string>> get(uint16_t port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1, 0);
  c.set_read_timeout(2, 0);
  auto r = c.Get(path);
  if (!r) return std::nullopt;
  return std::make_pair(r->status, r->body);
}

// Scrapes until the exposition holds want (the run may not have published
// the last packets yet), for at most limit.
std::string scrapeUntil(uint16_t port, const std::string& want, std::chrono::seconds limit) {
  std::string last;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (auto r = get(port, "/metrics"); r && r->first == 200) {
      last = r->second;
      if (last.find(want) != std::string::npos) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

TEST(Metrics, LiveRunServesItsCountersAndNothingElse) {
  // In every output mode that has no live display, too.
  for (const char* mode : {"--quiet", "json"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const uint16_t udp = testing::FreeUDPPort();
    const uint16_t http = testing::FreeTCPPort();
    std::vector<std::string> args = {"inspect", "udp://127.0.0.1:" + std::to_string(udp), "--metrics-listen",
                                     "127.0.0.1:" + std::to_string(http)};
    if (std::string(mode) == "json") {
      args.insert(args.end(), {"--output", "json"});
    } else {
      args.push_back(mode);
    }
    Child child(dir, args);
    ASSERT_TRUE(child.WaitSignalsTaken(20s)) << child.Stderr();
    // The socket is bound once the source says so; packets sent before would be lost.
    for (int i = 0; i < 200 && child.Stderr().find("Listening on UDP") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    const std::string idle = scrapeUntil(http, "kvor_packets_total{kind=\"rtp\"} 0\n", 10s);
    ASSERT_NE(idle.find("# TYPE kvor_packets_total counter\n"), std::string::npos) << idle;

    UdpSender sender("127.0.0.1", udp, testing::PcmuStream(kSSRC), 5ms, 40);
    while (sender.Running()) std::this_thread::sleep_for(20ms);
    const std::string text = scrapeUntil(http, "kvor_packets_total{kind=\"rtp\"} 40\n", 10s);
    const std::string labels = "{ssrc=\"0x00005151\",payload_type=\"0\",sender=\"127.0.0.1:";
    const std::string dest = "destination=\"127.0.0.1:" + std::to_string(udp) + "\"}";
    EXPECT_NE(text.find("kvor_packets_total{kind=\"rtp\"} 40\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kvor_packets_total{kind=\"other\"} 0\n"), std::string::npos) << text;
    struct Sample {
      const char* name;
      const char* value;  // empty: any
    } samples[] = {
        {"kvor_stream_packets_received_total", " 40"},
        {"kvor_stream_bytes_received_total", " 6880"},  // 40 x (12 + 160)
        {"kvor_stream_lost_packets_total", " 0"},
        {"kvor_stream_jitter_seconds", ""},
    };
    for (const Sample& m : samples) {
      const size_t at = text.find(std::string(m.name) + labels);
      ASSERT_NE(at, std::string::npos) << m.name << "\n" << text;
      const std::string sample = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(sample.find(dest), std::string::npos) << sample;
      EXPECT_TRUE(sample.ends_with(m.value)) << sample;
    }
    for (const char* path : {"/", "/metrics/x", "/metric", "/favicon.ico"}) {
      auto r = get(http, path);
      ASSERT_TRUE(r.has_value()) << path;
      EXPECT_EQ(r->first, 404) << path;
    }

    if (onPath("promtool")) {
      const std::string file = dir.File("scrape.txt");
      std::ofstream(file) << text;
      std::string out;
      EXPECT_EQ(testing::RunCommand({"sh", "-c", "promtool check metrics < " + file}, "", &out), 0) << out;
    }
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(20s), 0) << child.Stderr();
  }
}

TEST(Metrics, AddressInUseIsAnErrorBeforeTheSourceOpens) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    const char* name;
    std::string listen;
    std::string want;
  } cases[] = {
      {"in use", where, "Error: failed to serve metrics on " + where + ": bind: address already in use\n"},
      {"no port", "127.0.0.1", "Error: invalid metrics address 127.0.0.1: missing port in address\n"},
      {"port 0", "127.0.0.1:0", "Error: invalid metrics address 127.0.0.1:0: port must be 1 to 65535\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = testing::RunBinary({"inspect", "udp://127.0.0.1:" + std::to_string(testing::FreeUDPPort()),
                                       "--quiet", "--no-ansi", "--metrics-listen", c.listen},
                                      "", 20);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(r.Stderr.starts_with(c.want)) << r.Stderr;
    EXPECT_EQ(r.Stderr.find("Listening on UDP"), std::string::npos) << r.Stderr;  // the source never opened
    EXPECT_EQ(r.Stdout, "");
  }
  close(fd);
}

// A real Prometheus server scrapes a live inspect every second; its query API
// returns the number of packets the sender sent.
TEST(Metrics, PrometheusScrapesThePacketCount) {
  if (!onPath("prometheus")) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  TempDir dir;
  const uint16_t udp = testing::FreeUDPPort();
  const uint16_t http = testing::FreeTCPPort();
  const uint16_t prom = testing::FreeTCPPort();
  std::ofstream(dir.File("prometheus.yml")) << "global:\n  scrape_interval: 1s\n"
                                            << "scrape_configs:\n  - job_name: kvor\n    static_configs:\n"
                                            << "      - targets: ['127.0.0.1:" << http << "']\n";
  Child probe(dir, {"inspect", "udp://127.0.0.1:" + std::to_string(udp), "--quiet", "--metrics-listen",
                    "127.0.0.1:" + std::to_string(http)});
  ASSERT_TRUE(probe.WaitSignalsTaken(20s)) << probe.Stderr();
  for (int i = 0; i < 200 && probe.Stderr().find("Listening on UDP") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  TempDir promDir;  // its own output files
  const pid_t server = fork();
  if (server == 0) {
    const std::string cfg = "--config.file=" + dir.File("prometheus.yml");
    const std::string data = "--storage.tsdb.path=" + promDir.File("data");
    const std::string web = "--web.listen-address=127.0.0.1:" + std::to_string(prom);
    freopen(promDir.File("log").c_str(), "w", stderr);
    freopen("/dev/null", "w", stdout);
    execlp("prometheus", "prometheus", cfg.c_str(), data.c_str(), web.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  UdpSender sender("127.0.0.1", udp, testing::PcmuStream(kSSRC), 10ms, 120);
  while (sender.Running()) std::this_thread::sleep_for(20ms);

  std::string value, body;
  httplib::Client c("127.0.0.1", prom);
  c.set_read_timeout(2, 0);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end && value != "120";) {
    std::this_thread::sleep_for(500ms);
    auto r = c.Get("/api/v1/query?query=kvor_packets_total%7Bkind%3D%22rtp%22%7D");
    if (!r || r->status != 200) continue;
    body = r->body;
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || j["data"]["result"].empty()) continue;
    value = j["data"]["result"][0]["value"][1].get<std::string>();
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  probe.Signal(SIGINT);
  probe.Wait(20s);
  EXPECT_EQ(value, "120") << body;
}

}  // namespace
}  // namespace kvor::cli
