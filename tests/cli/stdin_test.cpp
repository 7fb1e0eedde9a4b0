// Standard input as the source ("-"), as users feed it: a capture file piped
// in, a stream written a record at a time, Ctrl-C while it waits, and live
// traffic from `tcpdump -U -w -`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/process.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunBinary;
using testing::TempDir;
using Child = testing::ChildProcess;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;

Bytes Rtp(uint16_t seq, uint32_t ssrc = 0x7A7A) {
  return testing::RtpBuilder().seq(seq).ssrc(ssrc).pt(0).ts(seq * 160u).payloadSize(160).Build();
}

// A capture of two streams with a gap, a duplicate and a swapped pair.
Bytes TwoStreams(bool pcapng) {
  testing::PcapWriter pcap;
  testing::PcapngWriter ng;
  ng.Interface(1);
  int64_t at = kT0;
  auto add = [&](const Bytes& p) {
    at += 20'000'000 + (at / 1000 % 7) * 1'000'000;  // uneven spacing: some jitter
    pcap.Add(at, testing::EthernetUdp(p));
    ng.Packet(static_cast<uint64_t>(at / 1000), testing::EthernetUdp(p));
  };
  for (uint16_t s = 0; s < 100; ++s) {
    if (s == 40) continue;
    add(Rtp(s == 60 ? 61 : s == 61 ? 60 : s));
    if (s == 70) add(Rtp(70));
    add(Rtp(s, 0x0B0B));
  }
  return pcapng ? ng.Data() : pcap.Data();
}

nlohmann::json Parse(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << text;
  return doc;
}

// The same capture piped in and read from its file gives the same streams:
// standard input is read to its end, every kind of capture.
TEST(StdinSource, PipedCaptureGivesTheFileFigures) {
  TempDir dir;
  testing::RTPDumpWriter dump;
  for (uint16_t s = 0; s < 50; ++s) dump.Own(s * 20u, Rtp(s));
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"two.pcap", TwoStreams(false)}, {"two.pcapng", TwoStreams(true)}, {"one.rtpdump", dump.Build()}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    testing::WriteFile(dir.File(name), bytes);
    auto fromFile = RunBinary({"inspect", dir.File(name), "--output", "json"});
    auto fromStdin = RunBinary({"inspect", "-", "--output", "json"}, std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(fromFile.ExitCode, 0) << fromFile.Stderr;
    ASSERT_EQ(fromStdin.ExitCode, 0) << fromStdin.Stderr;
    const auto a = Parse(fromFile.Stdout), b = Parse(fromStdin.Stdout);
    EXPECT_EQ(b["source"], "stdin");
    ASSERT_FALSE(a["sessions"].empty());
    EXPECT_EQ(a["sessions"], b["sessions"]);
    EXPECT_EQ(fromStdin.Stderr, "");
  }
}

// Reads what the child wrote to fd until want bytes came, for at most limit.
std::string ReadUpTo(int fd, size_t want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// pipe - passes each packet on as soon as its record has arrived, while the
// input stays open: a player fed this way plays as the capture comes in.
TEST(StdinSource, PipeWritesEachPacketAsItsRecordArrives) {
  TempDir dir;
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  testing::ChildOptions opts;
  opts.Stdin = in[0];
  opts.Stdout = out[1];
  Child child(dir, {"pipe", "-"}, opts);
  close(in[0]);
  close(out[1]);

  testing::PcapWriter w;
  size_t sent = 0;
  for (uint16_t s = 1; s <= 3; ++s) {
    w.Add(kT0 + s * 20'000'000LL, testing::EthernetUdp(Rtp(s)));
    ASSERT_EQ(write(in[1], w.Data().data() + sent, w.Data().size() - sent),
              static_cast<ssize_t>(w.Data().size() - sent));
    sent = w.Data().size();
    const Bytes want = Rtp(s);
    EXPECT_EQ(ReadUpTo(out[0], want.size(), 5000ms), std::string(want.begin(), want.end())) << "packet " << s;
  }
  close(in[1]);
  EXPECT_EQ(child.Wait(20s), 0) << child.Stderr();
  close(out[0]);
}

// Ctrl-C ends a run on standard input with its final report, also while the
// input has not sent a single byte.
TEST(StdinSource, CtrlCEndsTheRunWithItsReport) {
  struct Case {
    const char* name;
    int packets;
    int wantCode;
  };
  const std::vector<Case> cases = {{"nothing arrived", 0, 5}, {"three packets arrived", 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    testing::ChildOptions opts;
    opts.Stdin = in[0];
    Child child(dir, {"inspect", "-", "--output", "json"}, opts);
    close(in[0]);
    if (c.packets > 0) {
      testing::PcapWriter w;
      for (int s = 0; s < c.packets; ++s)
        w.Add(kT0 + s * 20'000'000LL, testing::EthernetUdp(Rtp(static_cast<uint16_t>(s))));
      ASSERT_EQ(write(in[1], w.Data().data(), w.Data().size()), static_cast<ssize_t>(w.Data().size()));
    }
    ASSERT_TRUE(child.WaitSignalsTaken(20s)) << child.Stderr();
    std::this_thread::sleep_for(200ms);
    child.Signal(SIGINT);
    const int code = child.Wait(20s);
    close(in[1]);
    ASSERT_NE(code, -1) << "the run did not end on SIGINT";
    EXPECT_EQ(code, c.wantCode) << child.Stderr();
    const auto doc = Parse(child.Stdout());
    EXPECT_EQ(doc["summary"]["rtp_packets"], c.packets) << child.Stdout();
  }
}

// Sends 200 PCMU packets with a gap (50), a swapped pair (100, 101) and a
// duplicate (150) to 127.0.0.1:port, 2 ms apart.
void SendPattern(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::vector<uint16_t> seqs;
  for (uint16_t s = 0; s < 200; ++s) {
    if (s == 50) continue;
    seqs.push_back(s == 100 ? 101 : s == 101 ? 100 : s);
    if (s == 150) seqs.push_back(150);
  }
  for (uint16_t s : seqs) {
    const Bytes p = Rtp(s, 0x5EED);
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(2ms);
  }
  close(fd);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Traffic captured by tcpdump and piped in gives the figures of the same
// traffic received on a socket:
//   tcpdump -i lo -U -w - udp port P | kvor-rtpdump inspect - --duration 3s --output json
// (--immediate-mode: tcpdump hands over each packet at once instead of in
// batches of its own, which could end the 3 seconds before the last one).
TEST(StdinSource, TcpdumpPipeGivesTheSocketFigures) {
  if (testing::RunCommand({"tcpdump", "--version"}) != 0)
    GTEST_SKIP() << "tcpdump is not installed (a test dependency: make deps installs it)";
  TempDir dir;
  const uint16_t port = testing::FreeUDPPort();
  const std::string p = std::to_string(port);

  // tcpdump first: once it listens, the pipe holds what it captures until the
  // reader starts.
  int link[2];
  ASSERT_EQ(pipe2(link, O_CLOEXEC), 0);
  testing::ChildOptions dumpOpts;
  dumpOpts.Program = "tcpdump";
  dumpOpts.Name = "tcpdump-";
  dumpOpts.Stdout = link[1];
  Child tcpdump(dir, {"-i", "lo", "-U", "--immediate-mode", "-n", "-w", "-", "udp", "port", p}, dumpOpts);
  close(link[1]);
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    std::this_thread::sleep_for(50ms);
    listening = ReadFileText(dir.File("tcpdump-stderr")).find("listening on") != std::string::npos;
    if (!listening && tcpdump.Wait(0s) != -1) break;  // it gave up
  }
  if (!listening) {
    close(link[0]);
    GTEST_SKIP() << "tcpdump cannot capture on lo here (it needs root or CAP_NET_RAW): "
                 << ReadFileText(dir.File("tcpdump-stderr"));
  }

  testing::ChildOptions pipedOpts;
  pipedOpts.Name = "piped-";
  pipedOpts.Stdin = link[0];
  Child piped(dir, {"inspect", "-", "--output", "json"}, pipedOpts);
  close(link[0]);
  // The socket's run says when it listens (at info level).
  testing::ChildOptions socketOpts;
  socketOpts.Name = "socket-";
  Child onSocket(dir, {"inspect", "udp://127.0.0.1:" + p, "--output", "json", "--log-level", "info"},
                 socketOpts);
  ASSERT_TRUE(piped.WaitSignalsTaken(20s));
  bool bound = false;
  for (int i = 0; i < 2000 && !bound; ++i) {
    bound = onSocket.Stderr().find("Listening on UDP") != std::string::npos;
    if (!bound) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(bound) << onSocket.Stderr();
  SendPattern(port);

  // Both runs end when the traffic is over, however long the sending took on
  // a busy machine: the socket's run by Ctrl-C once its datagrams had time to
  // be read, the pipe's at the end of its input when tcpdump stops.
  std::this_thread::sleep_for(1s);
  onSocket.Signal(SIGINT);
  tcpdump.Signal(SIGTERM);
  tcpdump.Wait(20s);
  EXPECT_EQ(piped.Wait(20s), 0) << piped.Stderr();
  EXPECT_EQ(onSocket.Wait(20s), 0) << onSocket.Stderr();

  const auto viaPipe = Parse(piped.Stdout()), viaSocket = Parse(onSocket.Stdout());
  ASSERT_EQ(viaPipe["sessions"].size(), 1u) << piped.Stdout();
  ASSERT_EQ(viaSocket["sessions"].size(), 1u) << onSocket.Stdout();
  const auto& a = viaPipe["sessions"][0];
  const auto& b = viaSocket["sessions"][0];
  EXPECT_GE(a["packets_received"].get<int>(), 195);  // all of them, as the analysis counts
  for (const char* key : {"ssrc", "packets_received", "bytes_received", "expected_packets", "lost_packets",
                          "duplicate_packets", "out_of_order_packets"}) {
    EXPECT_EQ(a[key], b[key]) << key;
  }
  // Arrival times come from the capture's timestamps on one side and the
  // socket's on the other: the jitter agrees closely, not to the bit.
  EXPECT_NEAR(a["jitter_ms"].get<double>(), b["jitter_ms"].get<double>(), 0.5);
  // JSON mode keeps standard error clean of progress lines.
  EXPECT_EQ(piped.Stderr(), "");
}

}  // namespace
}  // namespace kvor::cli
