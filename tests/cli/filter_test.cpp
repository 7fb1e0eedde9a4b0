// Capture filters (--filter, libpcap's syntax) and inspect's stream selection
// (--ssrc, --pt) as users run them: the bundled capture from a file and from
// standard input, datagrams without frames (an rtpdump file, a live UDP
// socket) filtered as the IP packets they travelled in, and the errors of
// expressions libpcap refuses, on every command.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/live.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RunBinary;

// Built on KVOR_SOURCE_DIR, so every test reads the capture from the source tree wherever the
// binary runs.
const std::string kDemo = std::string(KVOR_SOURCE_DIR) + "/examples/demo.pcap";

// The JSON report's streams: packets received by SSRC.
std::map<std::string, uint64_t> Streams(const std::string& json) {
  std::map<std::string, uint64_t> out;
  // Parsed without exceptions: text that is not JSON gives a discarded value, so the failure shows
  // the raw output and the empty map then fails the caller's size checks.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << json;
    return out;
  }
  // Keys are the SSRC strings as the report prints them, such as "0x5E6F7081"; a session repeating
  // an SSRC would overwrite the earlier count.
  for (const auto& s : doc["sessions"])
    out[s["ssrc"].get<std::string>()] = s["packets_received"].get<uint64_t>();
  return out;
}

// The demo capture holds three streams, to ports 5004, 5006 and 5008.
TEST(CaptureFilter, KeepsOnlyTheStreamItSelectsFromAFileAndFromStandardInput) {
  // The unfiltered run gives the baseline count that the filtered stream must match exactly.
  const auto all = RunBinary({"inspect", "--output", "json", kDemo});
  ASSERT_EQ(all.ExitCode, 0) << all.Stderr;
  const auto every = Streams(all.Stdout);
  ASSERT_EQ(every.size(), 3u);
  const std::vector<uint8_t> bytes = testing::ReadFile(kDemo);
  const std::string demo(bytes.begin(), bytes.end());
  // With "-" as the source the same bytes arrive on standard input, so both paths are checked
  // against one expectation.
  for (const bool stdinInput : {false, true}) {
    SCOPED_TRACE(stdinInput ? "standard input" : "file");
    const auto r =
        RunBinary({"inspect", "--output", "json", "--filter", "udp port 5006", stdinInput ? "-" : kDemo},
                  stdinInput ? demo : "");
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const auto kept = Streams(r.Stdout);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->first, "0x5E6F7081");
    // An equal count shows the filter dropped only other streams and no packet of the kept one.
    EXPECT_EQ(kept.begin()->second, every.at("0x5E6F7081"));
    // Frames left out are not read at all: not counted as skipped either.
    const auto doc = nlohmann::json::parse(r.Stdout);
    EXPECT_EQ(doc["summary"]["skipped_frames"], 0);
  }
  // A filter nothing passes: an empty report, not an error.
  const auto none = RunBinary({"inspect", "--output", "json", "--filter", "tcp", kDemo});
  EXPECT_EQ(none.ExitCode, 5) << none.Stderr;
  EXPECT_TRUE(Streams(none.Stdout).empty());
}

TEST(CaptureFilter, AnExpressionLibpcapRefusesIsACommandLineErrorOfEveryCommand) {
  // The message ends with "Usage:" because a bad filter is treated as a command-line mistake;
  // starts_with leaves the rest of the usage unchecked.
  const std::string want =
      "Error: invalid capture filter \"udp prot 5\": can't parse filter expression: syntax error\nUsage:\n";
  const std::vector<std::vector<std::string>> commands = {
      {"inspect", kDemo},
      {"pipe", kDemo},
      {"record", kDemo, "--output-jsonl", "/dev/null"},
      {"replay", kDemo, "--dest", "127.0.0.1:9"},
      {"relay", kDemo, "127.0.0.1:9"},
      {"sdp", kDemo},
  };
  for (auto args : commands) {
    SCOPED_TRACE(args[0]);
    // The filter is appended after the source and each command's own arguments.
    args.insert(args.end(), {"--filter", "udp prot 5"});
    const auto r = RunBinary(args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(r.Stderr.starts_with(want)) << r.Stderr;
    EXPECT_EQ(r.Stdout, "");
  }
}

// Two streams of payload types 0 and 8; the filter reads the RTP header's
// second byte, 9 bytes into the UDP header.
constexpr const char* kPT8 = "udp[9] & 0x7f = 8";

// Sequence and timestamp both follow i, so packet 3 has sequence 3 and timestamp 480.
Bytes Packet(uint32_t ssrc, uint8_t pt, int i) {
  return testing::RtpBuilder()
      .pt(pt)
      .ssrc(ssrc)
      .seq(static_cast<uint16_t>(i))
      .ts(static_cast<uint32_t>(160 * i))
      .payloadSize(160)
      .Build();
}

TEST(CaptureFilter, RtpdumpRecordsAreFilteredAsTheirIPPackets) {
  testing::TempDir dir;
  testing::RTPDumpWriter w;
  for (int i = 0; i < 20; ++i) {
    // Record times 20*i and 20*i+1 interleave the two streams: i=2 gives 40 for SSRC 0x1111 and 41
    // for 0x8888.
    w.Own(static_cast<uint32_t>(20 * i), Packet(0x1111, 0, i));
    w.Own(static_cast<uint32_t>(20 * i + 1), Packet(0x8888, 8, i));
  }
  const std::string path = dir.File("two.rtpdump");
  w.Write(path);
  // The expression and its negation each keep exactly one stream, so the filter must be reading
  // the RTP byte at the offset it names inside the IP packet built for each record.
  for (const auto& [filter, want] : std::vector<std::pair<std::string, std::string>>{
           {kPT8, "0x00008888"}, {"not (" + std::string(kPT8) + ")", "0x00001111"}}) {
    SCOPED_TRACE(filter);
    const auto r = RunBinary({"inspect", "--output", "json", "--filter", filter, path});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const auto kept = Streams(r.Stdout);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->first, want);
    EXPECT_EQ(kept.begin()->second, 20u);  // every packet, the validating ones too
  }
}

TEST(CaptureFilter, LiveUdpDatagramsAreFilteredAsTheirIPPackets) {
  const uint16_t port = testing::FreeUDPPort();
  testing::TempDir dir;
  // Adding dst port keeps the match tied to this socket, on top of the payload-type test.
  testing::Child child(dir, {"inspect", "udp://127.0.0.1:" + std::to_string(port), "--output", "json",
                             "--filter", std::string(kPT8) + " and dst port " + std::to_string(port)});
  // Sending only after the child takes signals ensures the later SIGINT ends the run normally
  // rather than killing it.
  ASSERT_TRUE(child.WaitSignalsTaken(20s)) << child.Stderr();
  {
    // Two senders of 40 packets each, 5 ms apart, run at once so the streams interleave on one
    // socket.
    testing::UdpSender a(
        "127.0.0.1", port, [](int i) { return Packet(0x1111, 0, i); }, 5ms, 40);
    testing::UdpSender b(
        "127.0.0.1", port, [](int i) { return Packet(0x8888, 8, i); }, 5ms, 40);
    ASSERT_TRUE(testing::WaitFor([&] { return !a.Running() && !b.Running(); }, 20000ms));
  }
  // The pause gives the child time to read the last datagrams before the signal stops it.
  std::this_thread::sleep_for(300ms);
  child.Signal(SIGINT);
  // SIGINT ends a live inspect with code 0, and the report is still written to standard output.
  ASSERT_EQ(child.Wait(20s), 0) << child.Stderr();
  const auto kept = Streams(child.Stdout());
  ASSERT_EQ(kept.size(), 1u) << child.Stdout();
  EXPECT_EQ(kept.begin()->first, "0x00008888");
}

TEST(InspectSelection, SsrcAndPayloadTypeLeaveOtherStreamsOut) {
  // 439041101 in decimal is 0x1A2B3C4D, so both spellings select the same stream.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> want;
  } cases[] = {
      {{"--ssrc", "0x1A2B3C4D"}, {"0x1A2B3C4D"}},
      {{"--ssrc", "439041101"}, {"0x1A2B3C4D"}},  // decimal
      {{"--pt", "0"}, {"0x1A2B3C4D"}},
      {{"--ssrc", "0x1A2B3C4D", "--pt", "8"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"inspect", "--output", "json", kDemo};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(args.back());
    const auto r = RunBinary(args);
    // --ssrc and --pt combine: the selected stream has payload type 0, so adding --pt 8 leaves
    // nothing and the run ends with code 5.
    EXPECT_EQ(r.ExitCode, c.want.empty() ? 5 : 0) << r.Stderr;
    std::vector<std::string> got;
    // The map orders keys as strings, so the list is compared in that order.
    for (const auto& [ssrc, packets] : Streams(r.Stdout)) got.push_back(ssrc);
    EXPECT_EQ(got, c.want);
  }
  // An SSRC that is neither hex nor decimal is a command-line error followed by the usage.
  const auto bad = RunBinary({"inspect", kDemo, "--ssrc", "zz"});
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_TRUE(bad.Stderr.starts_with("Error: invalid SSRC filter: zz\nUsage:\n")) << bad.Stderr;
  const auto badPT = RunBinary({"inspect", kDemo, "--pt", "128"});
  EXPECT_EQ(badPT.ExitCode, 1);
  EXPECT_TRUE(badPT.Stderr.starts_with("Error: invalid value 128 for --pt: must be between -1 and 127\n"))
      << badPT.Stderr;
}

}  // namespace
}  // namespace kvor::cli
