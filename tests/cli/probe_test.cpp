// inspect as a probe left running on a live source: streams that end are
// retired (their slot and memory freed, their figures kept in the totals and
// the ended list). The built binary against a loopback sender that starts and
// stops many short streams in turn.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/live.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChurnSender;
using testing::TempDir;

// Waits until the run has taken its signals and its UDP socket is bound.
void waitListening(Child& probe) {
  ASSERT_TRUE(probe.WaitSignalsTaken(20s)) << probe.Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::contains(probe.Stderr(), "Listening on UDP"); }, 20s))
      << probe.Stderr();
}

// 3,000 streams of 20 packets, 400 starting a second and about 160 alive at
// once, against a cap of 1,000 streams and a 1 s timeout: every stream is
// tracked (the retired ones free their slots in time), and at the end every
// one of them has ended, with its figures in the totals and the most recent
// 1,000 listed.
TEST(Probe, ChurnOfShortStreamsIsRetiredWithNoStreamUntracked) {
  TempDir dir;
  const uint16_t udp = testing::FreeUDPPort();
  Child probe(dir, {"inspect", "udp://127.0.0.1:" + std::to_string(udp), "--output", "json", "--max-streams",
                    "1000", "--stream-timeout", "1s"});
  waitListening(probe);

  constexpr int kStreams = 3000;
  constexpr int kPackets = 20;
  ChurnSender sender("127.0.0.1", udp,
                     {.Total = kStreams, .PerRound = 8, .Packets = kPackets, .Period = 20ms});
  ASSERT_TRUE(testing::WaitFor([&] { return !sender.Running(); }, 60s));
  ASSERT_EQ(sender.Started(), kStreams);
  std::this_thread::sleep_for(2500ms);  // the last streams time out and are retired
  probe.Signal(SIGINT);
  ASSERT_EQ(probe.Wait(20s), 0) << probe.Stderr();

  const auto doc = nlohmann::json::parse(probe.Stdout(), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << probe.Stdout().substr(0, 2000);
  const auto& sum = doc["summary"];
  EXPECT_FALSE(sum.contains("untracked_streams")) << sum.dump();
  EXPECT_EQ(sum["total_ssrcs"], kStreams);
  EXPECT_EQ(sum["streams_ended"], kStreams);
  EXPECT_EQ(sum["streams_active"], 0);
  EXPECT_EQ(doc["sessions"].size(), 0u);
  ASSERT_EQ(doc["ended_streams"].size(), 1000u);
  EXPECT_EQ(doc["ended_streams_omitted"], kStreams - 1000);
  // The most recent last: the list ends with the last streams sent.
  EXPECT_EQ(doc["ended_streams"].back()["ssrc"], "0x10000BB7");
  EXPECT_EQ(doc["ended_streams"].back()["packets_received"], kPackets - 2)
      << doc["ended_streams"].back().dump();
  const uint64_t sent = static_cast<uint64_t>(sender.Sent());
  EXPECT_EQ(sent, uint64_t{kStreams} * kPackets);
  EXPECT_LE(sum["rtp_packets"].get<uint64_t>(), sent);
  EXPECT_GT(sum["rtp_packets"].get<uint64_t>(), sent * 9 / 10);
}

}  // namespace
}  // namespace kvor::cli
