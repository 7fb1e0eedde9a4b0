// record as users meet it: the built binary copying capture files and live
// loopback streams into PCAPNG, rtpdump and JSON-lines files, each file read
// back by this program's own readers (and by tshark where it is installed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/pcap.hpp"
#include "capture/rtpdump.hpp"
#include "capture/source.hpp"
#include "core/format.hpp"
#include "support/capture_writer.hpp"
#include "support/packets.hpp"
#include "support/process.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RtpBuilder;
using testing::RunBinary;
using testing::TempDir;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // 2023-11-14 22:13:20 UTC, ns
constexpr int64_t kMs = 1'000'000;

using testing::contains;

// Every datagram of a file as the run loop delivers it: records that are
// damaged or carry no UDP datagram are passed over.
std::vector<core::Packet> readDatagrams(const std::string& path) {
  auto src = capture::NewSource(capture::SourceConfig{path, "", 0});
  if (!src) {
    ADD_FAILURE() << path << ": " << src.error().message();
    return {};
  }
  core::Context ctx;
  EXPECT_TRUE((*src)->Start(ctx));
  std::vector<core::Packet> out;
  for (int i = 0; i < 1000000; ++i) {
    auto p = (*src)->ReadPacket(ctx);
    if (!p && p.error().is(core::ErrEOF)) break;
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

// Every record of a file this program wrote; any read error fails the test.
template <typename Reader>
std::vector<core::Packet> readAll(const std::string& path, core::Result<std::unique_ptr<Reader>> src) {
  if (!src) {
    ADD_FAILURE() << path << ": " << src.error().message();
    return {};
  }
  return testing::ReadAllPackets(**src);
}
std::vector<core::Packet> readPCAPNG(const std::string& path) {
  return readAll(path, capture::NewPCAPCapture(path));
}
std::vector<core::Packet> readRTPDump(const std::string& path) {
  return readAll(path, capture::NewRTPDumpCapture(path));
}

std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The lines of a JSON-lines log, each with its line feed.
std::vector<std::string> jsonLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

std::string countLine(size_t n) { return core::Format("Recorded %zu packets\n", n); }

// A line of the packet log read back: one JSON object, whose size and sender
// are those of the datagram pkt. The whole text of the lines is pinned where
// the datagrams are known (CopiesEveryDatagramOfEachBuiltCaptureKind).
void expectLogLine(const std::string& line, const core::Packet& pkt) {
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  const auto j = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(j.is_object()) << line;
  EXPECT_EQ(j.value("size", -1), static_cast<int64_t>(pkt.Data.size())) << line;
  EXPECT_EQ(j.value("source_ip", ""), pkt.SourceAddr.IPString()) << line;
  EXPECT_EQ(j.value("source_port", -1), pkt.SourceAddr.Port) << line;
}

// The three files of a recording in dir: out.pcapng, out.rtpdump, out.jsonl.
struct Outputs {
  std::string pcap, rtpdump, jsonl;
  explicit Outputs(const TempDir& dir, const std::string& stem = "out")
      : pcap(dir.File(stem + ".pcapng")),
        rtpdump(dir.File(stem + ".rtpdump")),
        jsonl(dir.File(stem + ".jsonl")) {}
  std::vector<std::string> Flags() const {
    return {"--output-pcap", pcap, "--output-rtpdump", rtpdump, "--output-jsonl", jsonl};
  }
};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Checks the three files against the datagrams want, in order: the PCAPNG
// file keeps bytes, nanosecond times, sender and destination; the rtpdump
// file keeps bytes and times to the millisecond from its start (the first
// datagram's time, to the microsecond) and names the first sender; the log
// has a line for each datagram.
void expectRecorded(const Outputs& out, const std::vector<core::Packet>& want) {
  const auto pcap = readPCAPNG(out.pcap);
  ASSERT_EQ(pcap.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("PCAPNG packet " + std::to_string(i));
    EXPECT_TRUE(std::ranges::equal(pcap[i].Data, want[i].Data));
    EXPECT_EQ(pcap[i].ReceivedAt, want[i].ReceivedAt);
    EXPECT_EQ(pcap[i].SourceAddr.String(), want[i].SourceAddr.String());
    if (want[i].DestAddr.IPLen != 0 && !want[i].DestAddr.IsUnspecified()) {
      EXPECT_EQ(pcap[i].DestAddr.String(), want[i].DestAddr.String());
    }
  }

  const auto rd = readRTPDump(out.rtpdump);
  ASSERT_EQ(rd.size(), want.size());
  if (!want.empty()) {
    const core::UDPAddr& first = want[0].SourceAddr;
    const std::string sender = first.IsV4() ? first.IPString() : "0.0.0.0";
    EXPECT_TRUE(
        readText(out.rtpdump).starts_with(core::Format("#!rtpplay1.0 %s/%d\n", sender.c_str(), first.Port)));
    const auto start = std::chrono::floor<std::chrono::microseconds>(want[0].ReceivedAt);
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("rtpdump record " + std::to_string(i));
      EXPECT_TRUE(std::ranges::equal(rd[i].Data, want[i].Data));
      // Offsets are 32-bit milliseconds: times outside that range get the nearest.
      const auto offset =
          std::clamp(std::chrono::floor<std::chrono::milliseconds>(want[i].ReceivedAt - start),
                     std::chrono::milliseconds(0), std::chrono::milliseconds(UINT32_MAX));
      EXPECT_EQ(rd[i].ReceivedAt, start + offset);
      EXPECT_EQ(rd[i].SourceAddr.IPString(), sender);
      EXPECT_EQ(rd[i].SourceAddr.Port, first.Port);
    }
  }

  const auto lines = jsonLines(out.jsonl);
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("log line " + std::to_string(i));
    expectLogLine(lines[i], want[i]);
  }
}

Bytes rtp(uint16_t seq, uint32_t ssrc = 0x11223344, size_t payload = 160) {
  return RtpBuilder().pt(0).ssrc(ssrc).seq(seq).ts(seq * 160u).payloadSize(payload).Build();
}

// ---- flags and set-up errors --------------------------------------------------

TEST(RecordCommand, RefusesMistakesBeforeCreatingAnyFile) {
  TempDir dir;
  const std::string in = dir.File("in.pcap");
  testing::PcapWriter().Add(kT0, testing::EthernetUdp(rtp(1))).Save(in);
  const Bytes original = testing::ReadFile(in);
  const std::string a = dir.File("a"), b = dir.File("b");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool usage = true;  // a command-line mistake: usage follows
  };
  const Case cases[] = {
      {{"record", "udp://127.0.0.1:0"},
       "at least one output file required (--output-pcap, --output-rtpdump, or --output-jsonl)"},
      {{"record", in, "--output-pcap", a, "--duration", "-1s"},
       "invalid value -1s for --duration: must not be negative"},
      {{"record", in, "--output-pcap", a, "--rotate", "-2s"},
       "invalid value -2s for --rotate: must not be negative"},
      // A flag that did nothing here is gone.
      {{"record", in, "--output-pcap", a, "--output", "json"}, "unknown flag: --output"},
      {{"record", in, "--output-pcap", a, "--output-rtpdump", b, "--output-jsonl", a},
       "--output-pcap and --output-jsonl name the same file: " + a},
      {{"record", in, "--output-rtpdump", a, "--output-jsonl", dir.File("./a")},
       "--output-rtpdump and --output-jsonl name the same file: " + dir.File("./a")},
      {{"record", in, "--output-jsonl", a, "--output-pcap", in}, "--output-pcap names the input file: " + in},
      // A run error: one line, no usage.
      {{"record", dir.File("missing.pcap"), "--output-pcap", a},
       "source not found: " + dir.File("missing.pcap"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    if (c.usage) {
      EXPECT_TRUE(r.Stderr.starts_with("Error: " + c.message + "\nUsage:\n")) << r.Stderr;
    } else {
      EXPECT_EQ(r.Stderr, "Error: " + c.message + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_FALSE(std::filesystem::exists(b));
    EXPECT_EQ(testing::ReadFile(in), original);
  }
  // A device is no file to protect: every output may go to /dev/null.
  auto r = RunBinary({"record", in, "--output-pcap", "/dev/null", "--output-jsonl", "/dev/null"});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
}

// A file that cannot be created stops the command before the source starts;
// the files created before it stay, each a valid empty recording.
TEST(RecordCommand, OutputThatCannotBeCreatedIsNamedInTheError) {
  TempDir dir;
  const std::string in = dir.File("in.pcap");
  testing::PcapWriter().Add(kT0, testing::EthernetUdp(rtp(1))).Save(in);
  const std::string bad = dir.File("no-such-dir/x");
  struct Case {
    std::string flag, format;
  };
  for (const Case& c : {Case{"--output-pcap", "PCAPNG"}, Case{"--output-rtpdump", "rtpdump"},
                        Case{"--output-jsonl", "JSONL"}}) {
    SCOPED_TRACE(c.flag);
    std::filesystem::remove(dir.File("first.pcapng"));
    std::vector<std::string> args = {"record", in, c.flag, bad};
    if (c.flag != "--output-pcap") args = cat(args, {"--output-pcap", dir.File("first.pcapng")});
    auto r = RunBinary(args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(r.Stderr.starts_with("Error: failed to create " + c.format + " file: open " + bad +
                                     ": no such file or directory\n"))
        << r.Stderr;
    EXPECT_FALSE(contains(r.Stderr, "Recording from"));
    if (c.flag != "--output-pcap") { EXPECT_TRUE(readPCAPNG(dir.File("first.pcapng")).empty()); }
  }
}

// A file that cannot take more data (here: over the process's file-size
// limit) ends the recording with the write error, not a success.
TEST(RecordCommand, WriteFailureEndsTheRecordingWithTheError) {
  TempDir dir;
  const std::string in = dir.File("big.pcap");
  testing::PcapWriter w;
  for (uint16_t i = 0; i < 2000; ++i) w.Add(kT0 + i * 20 * kMs, testing::EthernetUdp(rtp(i)));
  w.Save(in);
  const std::string out = dir.File("out.pcapng");
  std::string output;
  const int code = testing::RunCommand(
      {"sh", "-c", "trap '' XFSZ; ulimit -f 100 && exec \"$0\" record \"$1\" --output-pcap \"$2\"",
       KVOR_BINARY, in, out},
      "", &output);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(contains(output, "Error: failed to write PCAPNG file: write " + out + ": file too large\n"))
      << output;
  EXPECT_FALSE(contains(output, "Usage:"));
  EXPECT_FALSE(contains(output, "Recorded"));
}

// ---- capture files ----------------------------------------------------------

// A capture of every kind of datagram: RTP of two streams, RTCP, a UDP
// datagram that is not RTP, and frames without UDP (left out).
std::vector<Bytes> mixedDatagrams() {
  return {rtp(1),
          testing::RtcpSenderReport(0x11223344, 160, 1, 160),
          rtp(2, 0x55667788, 20),
          Bytes{0x00, 0x01, 0x02, 0x03, 0x04},
          rtp(3),
          Bytes{}};
}

TEST(RecordCommand, CopiesEveryDatagramOfEachBuiltCaptureKind) {
  TempDir dir;
  const auto dgs = mixedDatagrams();
  // The log of the three PCAP kinds (the 123 ns past each millisecond fall
  // below the log's microseconds) and of the rtpdump file (its start time and
  // its sender).
  const std::vector<std::string> pcapLog = {
      R"({"timestamp":"2023-11-14T22:13:20.000000Z","type":"rtp","source_ip":"10.0.0.1","source_port":5000,)"
      R"("size":172,"ssrc":"0x11223344","sequence_number":1,"rtp_timestamp":160,"payload_size":160})",
      R"({"timestamp":"2023-11-14T22:13:20.020000Z","type":"rtcp","source_ip":"10.0.0.1","source_port":5001,)"
      R"("size":28,"rtcp_type":"SR"})",
      R"({"timestamp":"2023-11-14T22:13:20.040000Z","type":"rtp","source_ip":"10.0.0.1","source_port":5000,)"
      R"("size":32,"ssrc":"0x55667788","sequence_number":2,"rtp_timestamp":320,"payload_size":20})",
      R"({"timestamp":"2023-11-14T22:13:20.060000Z","type":"unknown","source_ip":"10.0.0.1","source_port":5001,)"
      R"("size":5})",
      R"({"timestamp":"2023-11-14T22:13:20.080000Z","type":"rtp","source_ip":"10.0.0.1","source_port":5000,)"
      R"("size":172,"ssrc":"0x11223344","sequence_number":3,"rtp_timestamp":480,"payload_size":160})",
      R"({"timestamp":"2023-11-14T22:13:20.100000Z","type":"unknown","source_ip":"10.0.0.1","source_port":5001,)"
      R"("size":0})",
  };
  const std::vector<std::string> rtpdumpLog = {
      R"({"timestamp":"2023-11-14T22:13:20.250000Z","type":"rtp","source_ip":"192.0.2.9","source_port":7000,)"
      R"("size":172,"ssrc":"0x11223344","sequence_number":1,"rtp_timestamp":160,"payload_size":160})",
      R"({"timestamp":"2023-11-14T22:13:20.270000Z","type":"rtcp","source_ip":"192.0.2.9","source_port":7000,)"
      R"("size":28,"rtcp_type":"SR"})",
      R"({"timestamp":"2023-11-14T22:13:20.290000Z","type":"rtp","source_ip":"192.0.2.9","source_port":7000,)"
      R"("size":32,"ssrc":"0x55667788","sequence_number":2,"rtp_timestamp":320,"payload_size":20})",
      R"({"timestamp":"2023-11-14T22:13:20.310000Z","type":"unknown","source_ip":"192.0.2.9","source_port":7000,)"
      R"("size":5})",
      R"({"timestamp":"2023-11-14T22:13:20.330000Z","type":"rtp","source_ip":"192.0.2.9","source_port":7000,)"
      R"("size":172,"ssrc":"0x11223344","sequence_number":3,"rtp_timestamp":480,"payload_size":160})",
      R"({"timestamp":"2023-11-14T22:13:20.350000Z","type":"unknown","source_ip":"192.0.2.9","source_port":7000,)"
      R"("size":0})",
  };
  testing::PcapWriter pcap;
  testing::PcapWriter nano(1, testing::PcapMagic::NanoBE);
  testing::PcapngWriter pcapng;
  pcapng.Interface(1, {testing::TsResolOption(9)});
  testing::RTPDumpWriter rd;
  rd.start(1700000000, 250000).source({192, 0, 2, 9}, 7000);
  for (size_t i = 0; i < dgs.size(); ++i) {
    const int64_t t = kT0 + static_cast<int64_t>(i) * 20 * kMs + 123;
    testing::UdpEndpoints e;
    e.SrcPort = static_cast<uint16_t>(5000 + i % 2);  // two senders
    pcap.Add(t, testing::EthernetUdp(dgs[i], e));
    nano.Add(t, testing::EthernetUdp(dgs[i], e));
    pcapng.Packet(static_cast<uint64_t>(t), testing::EthernetUdp(dgs[i], e));
    rd.Tools(static_cast<uint32_t>(i * 20), dgs[i], i == 1);
    if (i == 2) {
      pcap.Add(t + 1, testing::ArpFrame());
      pcapng.Packet(static_cast<uint64_t>(t + 1), testing::ArpFrame());
    }
  }
  pcap.Save(dir.File("in.pcap"));
  nano.Save(dir.File("in-nano.pcap"));
  pcapng.Save(dir.File("in.pcapng"));
  rd.Write(dir.File("in.rtpdump"));

  for (const char* name : {"in.pcap", "in-nano.pcap", "in.pcapng", "in.rtpdump"}) {
    SCOPED_TRACE(name);
    const Outputs out(dir);
    auto r = RunBinary(cat({"record", dir.File(name), "--no-ansi"}, out.Flags()));
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const auto want = readDatagrams(dir.File(name));
    ASSERT_EQ(want.size(), dgs.size());
    // A file names itself by its path, an rtpdump file by the address in its first line.
    const std::string address =
        std::string(name).ends_with(".rtpdump") ? "127.0.0.1:5004 (rtpdump)" : dir.File(name);
    EXPECT_TRUE(contains(r.Stderr, "INFO: Recording from " + address + "\n")) << r.Stderr;
    EXPECT_TRUE(r.Stderr.ends_with(countLine(dgs.size()))) << r.Stderr;
    EXPECT_EQ(r.Stdout, "");
    expectRecorded(out, want);
    std::string log;
    for (const auto& line : std::string(name).ends_with(".rtpdump") ? rtpdumpLog : pcapLog)
      log += line + "\n";
    EXPECT_EQ(readText(out.jsonl), log);
  }
}

// Real captures of every kind the readers take, copied and compared datagram
// for datagram.
TEST(RecordCommand, CopiesEveryDatagramOfTheSharedCaptures) {
  const std::string data = testing::TestdataDir();
  if (data.empty()) GTEST_SKIP() << "shared test captures are absent";
  const char* captures[] = {
      "sipp/g711a.pcap",                                    // Ethernet
      "asterisk-testsuite/40msalaw.pcap",                   // Linux cooked capture
      "asterisk-testsuite/16_bit_48khz_60_fec_rtp.pcapng",  // PCAPNG
      "ndpi/rtp.pcapng",                                    // several interfaces, VLAN
      "real-senders/a_gst_pcmu_rtcp.pcap",                  // RTP and RTCP
      "rohc/ipv6_udp_rtp_video1.pcap",                      // IPv6
      "rtpproxy/rtp_analyze-DLT_NULL.a.pcap",               // BSD loopback link
      "tcpdump/LINKTYPE_RAW_ipv4.pcap",                     // raw IP
      "tsduck/test-176.pcapng",                             // MPEG-TS over RTP
      "rtptools/bark.rtp",                                  // rtpdump from rtptools
      "rtptools-generated/crash-27382.rtpdump",             // rtpdump with RTCP
  };
  TempDir dir;
  for (const char* name : captures) {
    SCOPED_TRACE(name);
    const std::string in = data + "/" + name;
    const Outputs out(dir);
    auto r = RunBinary(cat({"record", in}, out.Flags()));
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const auto want = readDatagrams(in);
    EXPECT_TRUE(contains(r.Stderr, countLine(want.size()))) << r.Stderr;
    expectRecorded(out, want);
  }
}

// ---- live UDP -----------------------------------------------------------------

// A UDP socket on 127.0.0.1 with a port of its own.
struct Sender {
  uint16_t port = 0;
  int fd = testing::OpenLoopbackUDP(&port);
  ~Sender() { close(fd); }
  void Send(uint16_t to, const Bytes& b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(b.size()));
  }
};

bool haveTshark() { return testing::RunCommand({"sh", "-c", "command -v tshark"}) == 0; }

TEST(RecordCommand, LiveStreamReachesAllThreeFilesAsSent) {
  TempDir dir;
  const Outputs out(dir);
  const uint16_t port = testing::FreeUDPPort();
  const std::string source = core::Format("udp://127.0.0.1:%u", port);
  testing::ChildProcess child(dir, cat({"record", source, "--no-ansi"}, out.Flags()));
  ASSERT_TRUE(testing::WaitFor([&] { return contains(child.Stderr(), "Recording from"); }, 10s))
      << child.Stderr();

  Sender sender;
  std::vector<Bytes> sent;
  for (uint16_t i = 0; i < 40; ++i) sent.push_back(rtp(i));
  sent.push_back(testing::RtcpSenderReport(0x11223344, 6400, 40, 6400));
  sent.push_back(Bytes{0xDE, 0xAD, 0xBE, 0xEF});
  const core::TimePoint before = core::Now();
  for (const Bytes& b : sent) {
    sender.Send(port, b);
    std::this_thread::sleep_for(1ms);
  }
  const core::TimePoint after = core::Now();
  ASSERT_TRUE(testing::WaitFor([&] { return jsonLines(out.jsonl).size() == sent.size(); }, 10s));
  child.Signal(SIGINT);
  ASSERT_EQ(child.Wait(10s), 0) << child.Stderr();
  EXPECT_TRUE(child.Stderr().ends_with(countLine(sent.size()))) << child.Stderr();

  // Our reader's view: what was sent, in order, from the sender to the
  // recording's address, at the times it arrived.
  auto got = readPCAPNG(out.pcap);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::ranges::equal(got[i].Data, sent[i]));
    EXPECT_EQ(got[i].SourceAddr.String(), core::Format("127.0.0.1:%u", sender.port));
    EXPECT_EQ(got[i].DestAddr.String(), core::Format("127.0.0.1:%u", port));
    EXPECT_GE(got[i].ReceivedAt, before - 1s);
    EXPECT_LE(got[i].ReceivedAt, after + 1s);
    if (i > 0) { EXPECT_GE(got[i].ReceivedAt, got[i - 1].ReceivedAt); }
  }
  expectRecorded(out, got);

  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
  std::string fields;
  ASSERT_EQ(testing::RunCommand(
                {"sh", "-c",
                 "tshark -r '" + out.pcap +
                     "' -o rtp.heuristic_rtp:TRUE -o ip.check_checksum:TRUE -T fields -E separator=, "
                     "-e frame.time_epoch -e ip.src -e udp.srcport -e ip.dst -e udp.dstport -e rtp.seq "
                     "-e rtcp.pt -e ip.checksum.status 2>/dev/null"},
                "", &fields),
            0)
      << fields;
  std::istringstream lines(fields);
  for (size_t i = 0; i < got.size(); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const int64_t ns = core::UnixNanos(got[i].ReceivedAt);
    const std::string seq = i < 40 ? std::to_string(i) : "";
    const std::string rtcp = i == 40 ? "200" : "";
    EXPECT_EQ(
        line,
        core::Format("%lld.%09lld,127.0.0.1,%u,127.0.0.1,%u,%s,%s,1", static_cast<long long>(ns / 1000000000),
                     static_cast<long long>(ns % 1000000000), sender.port, port, seq.c_str(), rtcp.c_str()));
  }
}

// Datagrams that queue up while the recorder is stopped are read in full
// batches; once the socket is empty every one of them is in all three files,
// in order, while the recording goes on.
TEST(RecordCommand, QueuedBurstReachesEveryFileOnceTheSocketIsEmpty) {
  TempDir dir;
  const Outputs out(dir);
  const uint16_t port = testing::FreeUDPPort();
  testing::ChildProcess child(dir, cat({"record", core::Format("udp://127.0.0.1:%u", port)}, out.Flags()));
  ASSERT_TRUE(testing::WaitFor([&] { return contains(child.Stderr(), "Recording from"); }, 10s))
      << child.Stderr();

  Sender sender;
  constexpr uint16_t kBurst = 320;  // ten full batches: the last one ends the burst
  child.Signal(SIGSTOP);
  for (uint16_t i = 0; i < kBurst; ++i) sender.Send(port, rtp(i));
  child.Signal(SIGCONT);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return jsonLines(out.jsonl).size() == kBurst && readRTPDump(out.rtpdump).size() == kBurst &&
               readPCAPNG(out.pcap).size() == kBurst;
      },
      10s))
      << jsonLines(out.jsonl).size() << " lines";
  const auto got = readPCAPNG(out.pcap);
  for (uint16_t i = 0; i < kBurst; ++i) EXPECT_TRUE(std::ranges::equal(got[i].Data, rtp(i))) << i;

  child.Signal(SIGINT);
  ASSERT_EQ(child.Wait(10s), 0) << child.Stderr();
  expectRecorded(out, got);
}

// A write that fails during a live recording (on the writing thread) ends
// it with the error, as for a capture file, also when no datagram follows.
TEST(RecordCommand, LiveWriteFailureEndsTheRecordingWithTheError) {
  TempDir dir;
  const std::string out = dir.File("out.pcapng");
  const uint16_t port = testing::FreeUDPPort();
  testing::ChildOptions options;
  options.Program = "sh";
  testing::ChildProcess child(
      dir,
      {"-c", "trap '' XFSZ; ulimit -f 100 && exec \"$0\" record \"$1\" --output-pcap \"$2\"", KVOR_BINARY,
       core::Format("udp://127.0.0.1:%u", port), out},
      options);
  ASSERT_TRUE(testing::WaitFor([&] { return contains(child.Stderr(), "Recording from"); }, 10s))
      << child.Stderr();
  // About 400 records fill the 51,200 bytes: 1000 datagrams queued while
  // the recorder is stopped, read at once, then nothing.
  Sender sender;
  child.Signal(SIGSTOP);
  for (uint16_t i = 0; i < 1000; ++i) sender.Send(port, rtp(i));
  child.Signal(SIGCONT);
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_TRUE(
      contains(child.Stderr(), "Error: failed to write PCAPNG file: write " + out + ": file too large\n"))
      << child.Stderr();
  EXPECT_FALSE(contains(child.Stderr(), "Recorded"));
}

// SIGINT, SIGTERM and the end of --duration all stop the recording the same
// way: the count line, and files that hold exactly the counted datagrams.
TEST(RecordCommand, SignalsAndDurationEndTheRecordingCleanly) {
  struct Case {
    const char* name;
    int signal;  // 0: wait for --duration
    bool traffic;
  };
  const Case cases[] = {{"SIGINT", SIGINT, true},
                        {"SIGTERM", SIGTERM, true},
                        {"duration", 0, true},
                        {"duration, no traffic", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Outputs out(dir);
    const uint16_t port = testing::FreeUDPPort();
    std::vector<std::string> args = cat({"record", core::Format("udp://127.0.0.1:%u", port)}, out.Flags());
    if (c.signal == 0) args = cat(args, {"--duration", "1500ms"});
    const auto start = std::chrono::steady_clock::now();
    testing::ChildProcess child(dir, args);
    ASSERT_TRUE(testing::WaitFor([&] { return contains(child.Stderr(), "Recording from"); }, 10s))
        << child.Stderr();
    std::optional<testing::PcmuSender> sender;
    if (c.traffic) sender.emplace(port, 1000);
    if (c.signal != 0) {
      ASSERT_TRUE(testing::WaitFor([&] { return jsonLines(out.jsonl).size() >= 10; }, 10s));
      child.Signal(c.signal);
    }
    ASSERT_EQ(child.Wait(20s), 0) << child.Stderr();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.signal == 0) {
      EXPECT_GE(took, 1.4);
      EXPECT_LT(took, 10.0);
    }
    sender.reset();

    const auto pcap = readPCAPNG(out.pcap);
    if (c.traffic) {
      EXPECT_GT(pcap.size(), 0u);
    } else {
      EXPECT_EQ(readText(out.jsonl), "");
    }
    EXPECT_TRUE(child.Stderr().ends_with(countLine(pcap.size()))) << child.Stderr();
    expectRecorded(out, pcap);
  }
}

// A recording killed outright keeps every record it completed, in all three
// files; at most the datagrams read since the socket last ran empty are
// missing from the files written after the first (at this rate, the one
// datagram being written when the kill came).
TEST(RecordCommand, KilledRecordingLeavesEveryCompletedRecordReadable) {
  TempDir dir;
  const Outputs out(dir);
  const uint16_t port = testing::FreeUDPPort();
  testing::ChildProcess child(dir, cat({"record", core::Format("udp://127.0.0.1:%u", port)}, out.Flags()));
  ASSERT_TRUE(testing::WaitFor([&] { return contains(child.Stderr(), "Recording from"); }, 10s))
      << child.Stderr();
  testing::PcmuSender sender(port, 1000);
  ASSERT_TRUE(testing::WaitFor([&] { return jsonLines(out.jsonl).size() >= 30; }, 10s));
  child.Signal(SIGKILL);
  ASSERT_EQ(child.Wait(10s), 128 + SIGKILL);

  const auto pcap = readPCAPNG(out.pcap);
  const auto rd = readRTPDump(out.rtpdump);
  const std::string log = readText(out.jsonl);
  const auto lines = jsonLines(out.jsonl);
  ASSERT_GE(lines.size(), 30u);
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_GE(pcap.size(), rd.size());
  EXPECT_GE(rd.size(), lines.size());
  EXPECT_LE(pcap.size(), lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal(rd[i].Data, pcap[i].Data));
    expectLogLine(lines[i], pcap[i]);
  }
}

// ---- rotation -----------------------------------------------------------------

// The files of one output of a rotated recording, by the time of their first
// datagram, each read on its own.
std::vector<std::string> rotatedFiles(const TempDir& dir, const std::string& ext) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("out-") && name.ends_with(ext)) names.push_back(name);
  }
  std::ranges::sort(names);
  return names;
}

TEST(RecordCommand, RotationSplitsALiveRecordingIntoCompleteFiles) {
  TempDir dir;
  const Outputs out(dir);
  const uint16_t port = testing::FreeUDPPort();
  testing::ChildProcess child(
      dir, cat({"record", core::Format("udp://127.0.0.1:%u", port), "--rotate", "400ms", "--duration", "2s"},
               out.Flags()));
  ASSERT_TRUE(testing::WaitFor([&] { return contains(child.Stderr(), "Recording from"); }, 10s))
      << child.Stderr();
  testing::PcmuSender sender(port, 1000);
  ASSERT_EQ(child.Wait(20s), 0) << child.Stderr();
  EXPECT_FALSE(std::filesystem::exists(out.pcap));

  // Each output in the same periods; every file readable by itself; together
  // they hold the stream without a gap, in order.
  const std::regex name(R"(out-\d{8}-\d{6}(-\d+)?\.pcapng)");
  const auto pcaps = rotatedFiles(dir, ".pcapng");
  ASSERT_GE(pcaps.size(), 3u);
  std::vector<std::vector<core::Packet>> periods;
  for (const auto& f : pcaps) {
    EXPECT_TRUE(std::regex_match(f, name)) << f;
    periods.push_back(readPCAPNG(dir.File(f)));
    const std::string stem = f.substr(0, f.size() - 7);
    SCOPED_TRACE(stem);
    expectRecorded(Outputs(dir, stem), periods.back());
  }
  std::ranges::sort(periods, {},
                    [](const auto& p) { return p.empty() ? core::TimePoint::max() : p[0].ReceivedAt; });
  std::vector<uint16_t> seqs;
  for (const auto& p : periods)
    for (const auto& pkt : p) seqs.push_back(static_cast<uint16_t>(pkt.Data[2] << 8 | pkt.Data[3]));
  ASSERT_FALSE(seqs.empty());
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[0] + i);
  EXPECT_TRUE(child.Stderr().ends_with(countLine(seqs.size()))) << child.Stderr();
  EXPECT_EQ(rotatedFiles(dir, ".rtpdump").size(), pcaps.size());
  EXPECT_EQ(rotatedFiles(dir, ".jsonl").size(), pcaps.size());
}

// A capture file is split by its capture times, on a grid from its first
// datagram; a period without traffic gets no file, and each name tells when
// its traffic was captured.
TEST(RecordCommand, RotationSplitsACaptureFileByCaptureTime) {
  testing::ScopedTimeZone utc("UTC0");
  TempDir dir;
  const int64_t offsetsMs[] = {0, 500, 999, 1200, 3700, 3999};
  testing::PcapWriter w;
  for (size_t i = 0; i < std::size(offsetsMs); ++i)
    w.Add(kT0 + offsetsMs[i] * kMs, testing::EthernetUdp(rtp(static_cast<uint16_t>(i))));
  w.Save(dir.File("in.pcap"));
  const Outputs out(dir);
  auto r = RunBinary(cat({"record", dir.File("in.pcap"), "--rotate", "1s"}, out.Flags()));
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;

  const auto all = readDatagrams(dir.File("in.pcap"));
  struct Period {
    std::string stem;
    size_t first, count;
  };
  const Period periods[] = {
      {"out-20231114-221320", 0, 3}, {"out-20231114-221321", 3, 1}, {"out-20231114-221323", 4, 2}};
  for (const Period& p : periods) {
    SCOPED_TRACE(p.stem);
    expectRecorded(Outputs(dir, p.stem),
                   std::vector<core::Packet>(all.begin() + static_cast<ptrdiff_t>(p.first),
                                             all.begin() + static_cast<ptrdiff_t>(p.first + p.count)));
  }
  EXPECT_EQ(rotatedFiles(dir, ".pcapng").size(), std::size(periods));
  EXPECT_EQ(rotatedFiles(dir, ".rtpdump").size(), std::size(periods));
  EXPECT_EQ(rotatedFiles(dir, ".jsonl").size(), std::size(periods));
}

}  // namespace
}  // namespace kvor::cli
