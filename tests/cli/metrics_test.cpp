// inspect --metrics-listen as a monitoring system meets it: the built binary
// fed by a live loopback sender, scraped over HTTP while it runs; checked by
// promtool and by a real Prometheus server where those are installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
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
  auto r = testing::HttpGet(port, path, 2s);
  if (!r) return std::nullopt;
  return std::make_pair(r->Status, r->Body);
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
        {"kvor_stream_packets_received_total", " 38"},  // counted from the third packet on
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

// A live inspect with only its metrics endpoint of interest: signals taken
// and the endpoint answering.
std::unique_ptr<Child> startServing(const TempDir& dir, uint16_t http) {
  auto probe = std::make_unique<Child>(
      dir, std::vector<std::string>{"inspect", "udp://127.0.0.1:" + std::to_string(testing::FreeUDPPort()),
                                    "--quiet", "--metrics-listen", "127.0.0.1:" + std::to_string(http)});
  EXPECT_TRUE(probe->WaitSignalsTaken(20s)) << probe->Stderr();
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto r = testing::HttpGet(http, "/metrics", 1s);
        return r && r->Status == 200;
      },
      20s));
  return probe;
}

// Ends a run of startServing: it exits in time and by itself (5: no packet
// arrived), not by a signal's default action.
void stopServing(Child& probe) {
  probe.Signal(SIGINT);
  const int code = probe.Wait(20s);
  EXPECT_TRUE(code >= 0 && code < 128) << code << "\n" << probe.Stderr();
}

// Resident memory of a process, in KiB (VmRSS of /proc/PID/status); -1 when unknown.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Connections held open on an endpoint for the holder's whole life: idle ones
// send nothing, slow ones send a request head two bytes a second (it never
// ends). One the server closes is opened anew at once, so they go on holding.
class Holders {
 public:
  Holders(uint16_t port, int idle, int slow) : port_(port) {
    for (int i = 0; i < idle + slow; ++i) conns_.push_back({testing::ConnectTCP(port_), i >= idle, 0});
    thread_ = std::thread([this] { run(); });
  }
  ~Holders() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) ::close(c.fd);
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  int Closed() const { return closed_; }       // connections the server closed
  long Answered() const { return answered_; }  // bytes the server sent them
  size_t Count() const { return conns_.size(); }

 private:
  struct Conn {
    int fd;
    bool slow;
    size_t sent;
  };
  void run() {
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(1000, 'a');
    for (int tick = 0; !stop_; ++tick) {
      for (Conn& c : conns_) {
        char buf[4096];
        const ssize_t n = c.fd < 0 ? 0 : ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) answered_ += n;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          if (c.fd >= 0) ++closed_;
          ::close(c.fd);
          c = {testing::ConnectTCP(port_), c.slow, 0};
        }
        if (c.slow && tick % 10 == 0 && c.fd >= 0 && c.sent + 2 <= head.size()) {
          if (::send(c.fd, head.data() + c.sent, 2, MSG_NOSIGNAL) == 2) c.sent += 2;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  uint16_t port_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::atomic<long> answered_{0};
  std::thread thread_;
};

// Clients that hold connections without finishing a request (idle, or
// sending two bytes a second) neither delay a scrape nor keep their
// connections: the server closes each at its request deadline, unanswered.
TEST(Metrics, ScrapeIsAnsweredWhileSlowAndIdleClientsHoldConnections) {
  if (!onPath("curl")) GTEST_SKIP() << "curl is not installed (Debian package curl)";
  TempDir dir;
  const uint16_t http = testing::FreeTCPPort();
  auto probe = startServing(dir, http);
  Holders holders(http, 10, 10);
  std::this_thread::sleep_for(1500ms);  // the slow ones have sent a few bytes each

  std::string out;
  ASSERT_EQ(
      testing::RunCommand({"curl", "-s", "-o", dir.File("scrape.txt"), "-w", "%{http_code} %{time_total}",
                           "--max-time", "60", "http://127.0.0.1:" + std::to_string(http) + "/metrics"},
                          "", &out),
      0)
      << out;
  int code = 0;
  double seconds = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %lf", &code, &seconds), 2) << out;
  EXPECT_EQ(code, 200);
  EXPECT_LT(seconds, 1.0) << "a scrape waited behind clients that never finish their request";
  std::ifstream scrape(dir.File("scrape.txt"));
  const std::string body((std::istreambuf_iterator<char>(scrape)), std::istreambuf_iterator<char>());
  EXPECT_NE(body.find("# TYPE kvor_packets_total counter\n"), std::string::npos) << body;

  EXPECT_TRUE(testing::WaitFor([&] { return holders.Closed() >= static_cast<int>(holders.Count()); }, 20s))
      << holders.Closed() << " of " << holders.Count() << " held connections closed by the server";
  EXPECT_EQ(holders.Answered(), 0);
  stopServing(*probe);
}

// Requests too large to serve are refused as soon as their head shows it,
// and what a client keeps sending is read and dropped, never kept: the
// process's memory stays where it was.
TEST(Metrics, OversizedRequestsAreRefusedAndMemoryStaysFlat) {
  TempDir dir;
  const uint16_t http = testing::FreeTCPPort();
  auto probe = startServing(dir, http);
  const long before = residentKiB(probe->Pid());
  ASSERT_GT(before, 0);

  struct Case {
    const char* name;
    std::string request;
    int want;
  } cases[] = {
      {"1 MiB of header fields", "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       431},
      {"400 MiB body announced", "POST /metrics HTTP/1.1\r\nContent-Length: 419430400\r\n\r\n", 405},
      {"400 MiB body announced to a GET", "GET /metrics HTTP/1.1\r\nContent-Length: 419430400\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::HttpExchange(http, c.request, 10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, c.want) << r->Head;
  }

  // The body itself, 400 MiB sent without reading the answer, until the
  // server closes the connection.
  const int fd = testing::ConnectTCP(http);
  ASSERT_GE(fd, 0);
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string head = "GET /metrics HTTP/1.1\r\nContent-Length: 419430400\r\n\r\n";
  const std::string chunk(1 << 20, 'a');
  bool refused = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size());
  for (int i = 0; i < 400 && !refused; ++i) {
    refused = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size());
  }
  ::close(fd);

  const long after = residentKiB(probe->Pid());
  EXPECT_LT(after - before, 16 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
  auto r = testing::HttpGet(http, "/metrics");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, 200);
  stopServing(*probe);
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
  for (auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end && value != "120";) {
    std::this_thread::sleep_for(500ms);
    auto r = testing::HttpGet(prom, "/api/v1/query?query=kvor_packets_total%7Bkind%3D%22rtp%22%7D", 2s);
    if (!r || r->Status != 200) continue;
    body = r->Body;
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
