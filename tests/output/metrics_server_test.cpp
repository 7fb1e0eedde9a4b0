// The metrics endpoint's HTTP side, over real loopback connections: what each
// request head gets, the limits on the head and on connections, and what a
// scrape shows of the published snapshots.
#include "output/metrics_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/testing.hpp"

namespace kvor::output {
namespace {

using namespace std::chrono_literals;

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreeTCPPort();
    auto s = MetricsServer::Listen("127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(s.has_value()) << s.error().what();
    server_ = std::move(*s);
  }
  uint16_t port_ = 0;
  std::unique_ptr<MetricsServer> server_;
};

// A GET of /metrics whose head, blank line included, is exactly size bytes.
std::string requestOfSize(size_t size) {
  const std::string start = "GET /metrics HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST_F(MetricsServerTest, AnswersEachRequestHead) {
  struct Case {
    const char* name;
    std::string request;
    int want;
    bool body;  // the answer carries the exposition
  } cases[] = {
      {"get", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", 200, true},
      {"http/1.0 with query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200, true},
      {"bare line feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", 200, true},
      {"empty body announced", "GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, true},
      {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", 200, false},
      {"head of exactly the limit", requestOfSize(kMaxRequestHead), 200, true},
      {"root", "GET / HTTP/1.1\r\n\r\n", 404, false},
      {"longer path", "GET /metricsx HTTP/1.1\r\n\r\n", 404, false},
      {"post", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405, false},
      {"lower-case method", "get /metrics HTTP/1.1\r\n\r\n", 405, false},
      {"body", "GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413, false},
      {"400 MiB body announced", "GET /metrics HTTP/1.1\r\ncontent-length: 419430400\r\n\r\n", 413, false},
      {"chunked body", "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413, false},
      {"head one byte over the limit", requestOfSize(kMaxRequestHead + 1), 431, false},
      {"bad length", "GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, false},
      {"no version", "GET /metrics\r\n\r\n", 400, false},
      {"http/2", "GET /metrics HTTP/2.0\r\n\r\n", 400, false},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", 400, false},
      {"field without colon", "GET /metrics HTTP/1.1\r\nHost\r\n\r\n", 400, false},
      {"space before colon", "GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", 400, false},
      {"folded field", "GET /metrics HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::HttpExchange(port_, c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, c.want) << r->Head;
    EXPECT_NE(r->Head.find("\r\nConnection: close"), std::string::npos) << r->Head;
    EXPECT_EQ(r->Head.find("\r\nAllow: GET, HEAD") != std::string::npos, c.want == 405) << r->Head;
    EXPECT_EQ(r->Body.find("# TYPE kvor_packets_total counter\n") != std::string::npos, c.body) << r->Body;
    if (c.want == 200) {
      EXPECT_NE(r->Head.find("\r\nContent-Type: text/plain; version=0.0.4"), std::string::npos) << r->Head;
    }
  }
  // HEAD announces the length of the body it leaves out.
  auto get = testing::HttpGet(port_, "/metrics");
  auto head = testing::HttpExchange(port_, "HEAD /metrics HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(get && head);
  EXPECT_NE(head->Head.find("\r\nContent-Length: " + std::to_string(get->Body.size())), std::string::npos)
      << head->Head;
}

TEST_F(MetricsServerTest, RequestArrivingInPiecesIsAnswered) {
  // One byte per segment, so the blank line is split across reads.
  const int fd = testing::ConnectTCP(port_);
  ASSERT_GE(fd, 0);
  for (char ch : std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) {
    ASSERT_EQ(::send(fd, &ch, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(2ms);
  }
  auto r = testing::ReadReply(fd);
  ::close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, 200);
}

// True when the server has closed fd (the end of input, or a reset), within limit.
bool closedByServer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[64];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

TEST_F(MetricsServerTest, ConnectionBeyondTheCapClosesTheOldestIdleOne) {
  std::vector<int> idle;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    idle.push_back(testing::ConnectTCP(port_));
    ASSERT_GE(idle.back(), 0);
  }
  // The scrape is one connection too many: it is answered, and the oldest
  // idle connection makes room for it.
  auto r = testing::HttpGet(port_, "/metrics");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, 200);
  EXPECT_TRUE(closedByServer(idle[0], 5s));
  EXPECT_FALSE(closedByServer(idle[1], 0ms));
  for (int fd : idle) ::close(fd);
}

TEST_F(MetricsServerTest, IdleConnectionIsClosedAtTheRequestDeadline) {
  const int fd = testing::ConnectTCP(port_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL), 23);
  EXPECT_TRUE(closedByServer(fd, kRequestDeadline + 10s));
  ::close(fd);
}

TEST_F(MetricsServerTest, ScrapeShowsTheLatestSnapshotWithStableLabels) {
  const auto publish = [&](uint8_t pt, int64_t lost, uint64_t rtp) {
    RTPStats st;
    st.RTPPackets = rtp;
    SSRCStats s;
    s.SSRC = 0x5151;
    s.PayloadType = pt;
    s.LostPackets = lost;
    st.Sessions.push_back(s);
    server_->Publish(std::move(st));
  };
  publish(0, 5, 10);
  // A telephone-event packet last, and a late packet lowering the loss: the
  // series keeps its first payload type and its counter does not go down.
  publish(101, 3, 20);
  auto r = testing::HttpGet(port_, "/metrics");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->Body.find("kvor_packets_total{kind=\"rtp\"} 20\n"), std::string::npos) << r->Body;
  EXPECT_NE(r->Body.find("kvor_stream_lost_packets_total{ssrc=\"0x00005151\",payload_type=\"0\","),
            std::string::npos)
      << r->Body;
  EXPECT_EQ(r->Body.find("payload_type=\"101\""), std::string::npos) << r->Body;
  const size_t lost = r->Body.find("kvor_stream_lost_packets_total{");
  ASSERT_NE(lost, std::string::npos);
  EXPECT_EQ(r->Body.substr(r->Body.find('}', lost), 4), "} 5\n") << r->Body;
}

}  // namespace
}  // namespace kvor::output
