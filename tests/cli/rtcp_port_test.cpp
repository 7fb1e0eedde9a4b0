// RTCP on a port of its own beside live RTP (RFC 3550 section 11): inspect
// on udp://127.0.0.1:PORT receives RTCP on PORT+1 for an even PORT, on the
// port --rtcp-port names, or not at all with --rtcp-port 0; a busy RTCP port
// is a warning; and ffmpeg's RTP stream shows its sender reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/fd.hpp"
#include "support/live.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

constexpr uint32_t kSSRC = 0x5151;

// A socket bound to port of 127.0.0.1, or an invalid one when the port is taken.
core::FD Bind(uint16_t port) {
  core::FD fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.Reset();
  return fd;
}

// A port of the parity asked for whose next port is free as well.
uint16_t PortPair(bool even) {
  for (int i = 0; i < 1000; ++i) {
    const uint16_t p = testing::FreeUDPPort();
    if ((p % 2 == 0) == even && p < 65535 && Bind(static_cast<uint16_t>(p + 1)).Valid()) return p;
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

void SendTo(uint16_t port, const Bytes& datagram) {
  core::FD fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(datagram.size()));
}

// Ends the run with Ctrl-C after a moment for the last datagrams; its JSON
// report, which must hold one stream.
nlohmann::json StopAndReport(testing::Child& child) {
  std::this_thread::sleep_for(300ms);
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(20s), 0) << child.Stderr();
  auto report = nlohmann::json::parse(child.Stdout(), nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << child.Stdout();
  if (!report.is_discarded()) {
    EXPECT_EQ(report["sessions"].size(), 1u) << child.Stdout();
  }
  return report;
}

struct Case {
  const char* name;
  bool evenPort;
  // --rtcp-port: empty for none given; "next", "own" and "other" stand for
  // the port above, the source's own, and a free port elsewhere.
  std::string flag;
  bool busy;      // the port above is taken before the run
  int sendTo;     // where the sender report goes: 1 the port above, 0 the source's, 2 the other port
  bool wantRTCP;  // the stream shows it
};

// The case by its name, in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RtcpPort : public ::testing::TestWithParam<Case> {};

TEST_P(RtcpPort, SenderReportIsSeenWhereRTCPIsReceived) {
  const Case& c = GetParam();
  const uint16_t port = PortPair(c.evenPort);
  const uint16_t other = testing::FreeUDPPort();
  // The port above, taken by another program.
  core::FD taken;
  if (c.busy) {
    taken = Bind(static_cast<uint16_t>(port + 1));
    ASSERT_TRUE(taken.Valid());
  }
  std::vector<std::string> args = {
      "inspect", "udp://127.0.0.1:" + std::to_string(port), "--output", "json", "--log-level", "info"};
  if (!c.flag.empty()) {
    const int rtcp = c.flag == "own" ? port : c.flag == "other" ? other : std::stoi(c.flag);
    args.insert(args.end(), {"--rtcp-port", std::to_string(rtcp)});
  }
  testing::TempDir dir;
  testing::Child child(dir, args);
  ASSERT_TRUE(child.WaitSignalsTaken(20s)) << child.Stderr();
  {
    testing::UdpSender rtp("127.0.0.1", port, testing::PcmuStream(kSSRC), 10ms, 30);
    ASSERT_TRUE(testing::WaitFor([&] { return !rtp.Running(); }, 20000ms));
  }
  const uint16_t rtcpTo = c.sendTo == 1 ? static_cast<uint16_t>(port + 1) : c.sendTo == 0 ? port : other;
  if (!c.busy) {
    SendTo(rtcpTo, testing::RtcpSenderReport(kSSRC, 4800, 30, 4800));
    // RTP of another stream on an RTCP port is not taken for a stream.
    if (rtcpTo != port) SendTo(rtcpTo, testing::PcmuStream(0x7777)(0));
  }
  const auto report = StopAndReport(child);
  if (HasFailure()) return;
  const auto& s = report["sessions"][0];
  EXPECT_EQ(s["ssrc"], "0x00005151");
  EXPECT_EQ(s["has_rtcp"], c.wantRTCP) << child.Stderr();
  EXPECT_EQ(report["summary"]["rtcp_packets"], c.wantRTCP ? 1 : 0);
  if (c.busy) {
    EXPECT_TRUE(testing::contains(
        child.Stderr(), "RTCP on port " + std::to_string(port + 1) +
                            " is not received: failed to listen on 127.0.0.1:" + std::to_string(port + 1) +
                            ": bind: address already in use"))
        << child.Stderr();
  } else if (c.wantRTCP && rtcpTo != port) {
    EXPECT_TRUE(testing::contains(child.Stderr(), "Receiving RTCP on UDP port " + std::to_string(rtcpTo)))
        << child.Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, RtcpPort,
                         ::testing::Values(Case{"EvenPortTheNextOne", true, "", false, 1, true},
                                           Case{"RtcpPortZeroNone", true, "0", false, 1, false},
                                           Case{"RtcpPortElsewhere", true, "other", false, 2, true},
                                           Case{"RtcpPortOwnShared", true, "own", false, 0, true},
                                           Case{"OddPortNone", false, "", false, 1, false},
                                           Case{"BusyNextPortWarns", true, "", true, 1, false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

bool HaveFfmpeg() { return testing::RunCommand({"sh", "-c", "ffmpeg -version >/dev/null 2>&1"}) == 0; }

// ffmpeg sends RTP to PORT and its RTCP to PORT+1: the stream shows it.
// ffmpeg's first sender report goes out just before its first RTP packet,
// so a 2 s stream has that one report only, and whichever socket is read
// first, it is the stream's.
TEST(RtcpPortWithFfmpeg, SenderReportsOfFfmpegsStream) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const uint16_t port = PortPair(true);
  testing::TempDir dir;
  testing::Child child(dir, {"inspect", "udp://127.0.0.1:" + std::to_string(port), "--output", "json"});
  ASSERT_TRUE(child.WaitSignalsTaken(20s)) << child.Stderr();
  std::string out;
  const int rc = testing::RunCommand({"ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=8000:duration=2", "-c:a", "pcm_mulaw",
                                      "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)},
                                     "", &out);
  ASSERT_EQ(rc, 0) << out;
  const auto report = StopAndReport(child);
  if (HasFailure()) return;
  EXPECT_EQ(report["sessions"][0]["has_rtcp"], true);
  EXPECT_GE(report["sessions"][0]["rtcp_packets"].get<int>(), 1);
  EXPECT_EQ(report["sessions"][0]["rtcp_packets"], report["summary"]["rtcp_packets"]);
}

}  // namespace
}  // namespace kvor::cli
