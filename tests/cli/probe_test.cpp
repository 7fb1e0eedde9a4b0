// inspect as a probe left running on a live source: streams that end are
// retired (their slot and memory freed, their figures kept in the totals and
// the ended list). The built binary against a loopback sender that starts and
// stops many short streams in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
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
using testing::ChurnSender;
using testing::TempDir;

// The value of the sample `name` (a whole line "name value") in an
// exposition, or -1 when it is absent.
double sample(const std::string& text, const std::string& name) {
  const std::string head = "\n" + name + " ";
  const size_t at = text.find(head);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + head.size(), text.find('\n', at + 1) - at - head.size()));
}

// How many series of the per-stream metric `name` an exposition holds.
size_t seriesOf(const std::string& text, const std::string& name) {
  const std::string head = "\n" + name + "{";
  size_t n = 0;
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) ++n;
  return n;
}

std::string scrape(uint16_t port) {
  auto r = testing::HttpGet(port, "/metrics", 2s);
  return r && r->Status == 200 ? r->Body : "";
}

// Waits until the run has taken its signals and its UDP socket is bound.
void waitListening(Child& probe) {
  ASSERT_TRUE(probe.WaitSignalsTaken(20s)) << probe.Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::contains(probe.Stderr(), "Listening on UDP"); }, 20s))
      << probe.Stderr();
}

// 3,000 streams of 20 packets, 400 starting a second and about 160 alive at
// once, against a cap of 1,000 streams and a 1 s timeout: every stream is
// tracked (the retired ones free their slots in time); the metrics endpoint,
// scraped during the run, holds one series per active stream and run totals
// that only grow; and at the end every stream has ended, with its figures in
// the totals and the most recent 1,000 listed.
TEST(Probe, ChurnOfShortStreamsIsRetiredWithNoStreamUntracked) {
  TempDir dir;
  const uint16_t udp = testing::FreeUDPPort();
  const uint16_t http = testing::FreeTCPPort();
  Child probe(dir, {"inspect", "udp://127.0.0.1:" + std::to_string(udp), "--output", "json", "--log-level",
                    "info", "--max-streams", "1000", "--stream-timeout", "1s", "--metrics-listen",
                    "127.0.0.1:" + std::to_string(http)});
  waitListening(probe);

  constexpr int kStreams = 3000;
  constexpr int kPackets = 20;
  ChurnSender sender("127.0.0.1", udp,
                     {.Total = kStreams, .PerRound = 8, .Packets = kPackets, .Period = 20ms});
  double started = 0, ended = 0, bytes = 0;
  size_t scrapes = 0, mostSeries = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    const std::string text = scrape(http);
    if (text.empty()) continue;
    ++scrapes;
    const double active = sample(text, "kvor_streams");
    const size_t series = seriesOf(text, "kvor_stream_packets_received_total");
    EXPECT_EQ(static_cast<double>(series), active);  // one series per active stream
    EXPECT_EQ(seriesOf(text, "kvor_stream_jitter_seconds"), series);
    mostSeries = std::max(mostSeries, series);
    EXPECT_EQ(sample(text, "kvor_untracked_streams"), -1) << "a stream went untracked";
    // Run totals never go down.
    EXPECT_GE(sample(text, "kvor_streams_started_total"), started);
    EXPECT_GE(sample(text, "kvor_streams_ended_total"), ended);
    EXPECT_GE(sample(text, "kvor_bytes_total"), bytes);
    started = sample(text, "kvor_streams_started_total");
    ended = sample(text, "kvor_streams_ended_total");
    bytes = sample(text, "kvor_bytes_total");
    EXPECT_EQ(started - ended, active);
    EXPECT_GT(sample(text, "process_resident_memory_bytes"), 0);
    if (!sender.Running() && ended == kStreams) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(sender.Running());
  ASSERT_EQ(sender.Started(), kStreams);
  EXPECT_EQ(ended, kStreams);
  EXPECT_GT(scrapes, 10u);
  EXPECT_GT(mostSeries, 100u);   // the streams alive at once were seen
  EXPECT_LT(mostSeries, 1000u);  // and never more than the cap allows
  EXPECT_EQ(seriesOf(scrape(http), "kvor_stream_packets_received_total"), 0u);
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
  EXPECT_EQ(doc["ended_streams"].back()["packets_received"], kPackets) << doc["ended_streams"].back().dump();
  const uint64_t sent = static_cast<uint64_t>(sender.Sent());
  EXPECT_EQ(sent, uint64_t{kStreams} * kPackets);
  EXPECT_LE(sum["rtp_packets"].get<uint64_t>(), sent);
  EXPECT_GT(sum["rtp_packets"].get<uint64_t>(), sent * 9 / 10);
}

bool onPath(const std::string& tool) {
  return testing::RunCommand({"sh", "-c", "command -v " + tool + " >/dev/null"}) == 0;
}

// --output jsonl piped into jq while the run is live: jq reads each interval
// line as it comes (the counts growing while the sender sends), and the
// final report is the last line; jq parses every line.
TEST(Probe, JsonLinesAreReadByJqWhileTheRunIsLive) {
  if (!onPath("jq")) GTEST_SKIP() << "jq is not installed (Debian package jq)";
  TempDir dir;
  const uint16_t udp = testing::FreeUDPPort();
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  Child probe(dir,
              {"inspect", "udp://127.0.0.1:" + std::to_string(udp), "--output", "jsonl", "--interval",
               "200ms", "--log-level", "info"},
              {.Program = "", .Name = "probe-", .Stdin = -1, .Stdout = pipefd[1], .Env = {}});
  Child jq(dir,
           {"--unbuffered", "-c",
            "[.type, .summary.rtp_packets, (.sessions | length), (.interval.rtp_packets // -1), "
            "(.sessions[0].interval.packets_received // -1)]"},
           {.Program = "jq", .Name = "jq-", .Stdin = pipefd[0], .Stdout = -1, .Env = {}});
  close(pipefd[0]);
  close(pipefd[1]);
  waitListening(probe);

  // The lines of jq's output so far.
  const auto lines = [&] {
    std::vector<nlohmann::json> out;
    std::istringstream in(jq.Stdout());
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  };
  testing::UdpSender sender("127.0.0.1", udp, testing::PcmuStream(0x4A4A4A4A), 10ms, 150);
  // Lines with packets arrive while the sender still sends.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto l = lines();
        return !l.empty() && l.back().is_array() && l.back()[1].get<int64_t>() > 0;
      },
      20s))
      << jq.Stdout() << jq.Stderr();
  EXPECT_TRUE(sender.Running()) << "no line before the sender ended";
  while (sender.Running()) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  probe.Signal(SIGINT);
  EXPECT_EQ(probe.Wait(20s), 0) << probe.Stderr();
  EXPECT_EQ(jq.Wait(20s), 0) << jq.Stderr();  // every line was JSON

  const auto all = lines();
  ASSERT_GE(all.size(), 4u) << jq.Stdout();
  int64_t previous = 0, perInterval = 0;
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    ASSERT_TRUE(all[i].is_array()) << all[i].dump();
    EXPECT_EQ(all[i][0], "interval");
    const int64_t total = all[i][1].get<int64_t>();
    EXPECT_EQ(all[i][3].get<int64_t>(), total - previous);  // the interval's share of the total
    previous = total;
    if (all[i][2] == 1) perInterval += all[i][4].get<int64_t>();
  }
  EXPECT_EQ(previous, 150);
  EXPECT_EQ(perInterval, 150);  // the stream's own counts over the intervals add up
  EXPECT_EQ(all.back(), nlohmann::json::parse(R"(["final", 150, 1, -1, -1])"));
}

// The system clock steps an hour forward in the middle of a live run (the
// process's wall clock, through libfaketime; the monotonic clock goes on as it
// was, as it does when NTP steps the clock): the lines' "time" jumps, but no
// interval, rate, gap or duration does.
TEST(Probe, WallClockStepChangesNoRate) {
  const std::string lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!std::filesystem::exists(lib)) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
  TempDir dir;
  const std::string offset = dir.File("offset");
  std::ofstream(offset) << "+0\n";
  const uint16_t udp = testing::FreeUDPPort();
  Child probe(
      dir,
      {"inspect", "udp://127.0.0.1:" + std::to_string(udp), "--output", "jsonl", "--interval", "200ms",
       "--log-level", "info"},
      {.Program = "",
       .Name = "",
       .Stdin = -1,
       .Stdout = -1,
       .Env = {"LD_PRELOAD=" + lib,
               // A sanitizer build checks that its runtime comes first;
               // the preloaded clock library comes before it here.
               "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "FAKETIME_TIMESTAMP_FILE=" + offset,
               "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"}});
  waitListening(probe);

  testing::UdpSender sender("127.0.0.1", udp, testing::PcmuStream(0x57E9), 10ms, 300);
  std::this_thread::sleep_for(1500ms);
  std::ofstream(offset) << "+1h\n";  // the step, while packets flow
  while (sender.Running()) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  probe.Signal(SIGINT);
  ASSERT_EQ(probe.Wait(20s), 0) << probe.Stderr();

  std::vector<nlohmann::json> lines;
  std::istringstream in(probe.Stdout());
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  ASSERT_GE(lines.size(), 10u);
  // The step reached the process: its lines' time jumped by about an hour.
  const std::string firstTime = lines.front()["time"], lastTime = lines[lines.size() - 2]["time"];
  EXPECT_EQ(std::stoi(lastTime.substr(11, 2)), (std::stoi(firstTime.substr(11, 2)) + 1) % 24)
      << firstTime << " " << lastTime;
  // The sender's 100 packets/s, or fewer on a busy machine (a sanitizer
  // build under load sends about 70); a rate the step reached would be
  // counted over the hour: under 1 packet/s.
  const auto expectSenderRate = [](const nlohmann::json& row) {
    const double pps = row["packets_per_second"].get<double>();
    EXPECT_GT(pps, 40) << row.dump();
    EXPECT_LT(pps, 125) << row.dump();
  };
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& l = lines[i];
    ASSERT_FALSE(l.is_discarded());
    EXPECT_LT(l["interval_s"].get<double>(), 5) << l.dump();  // never the hour
    if (l["sessions"].size() == 1 && l["sessions"][0]["packets_received"].get<int>() > 50) {
      expectSenderRate(l["sessions"][0]);
    }
  }
  const auto& final = lines.back();
  ASSERT_EQ(final["type"], "final");
  EXPECT_LT(final["duration_s"].get<double>(), 60);
  ASSERT_EQ(final["sessions"].size(), 1u);
  const auto& row = final["sessions"][0];
  EXPECT_EQ(row["packets_received"], 300);
  expectSenderRate(row);
  EXPECT_LT(row["max_delta_ms"].get<double>(), 1000) << row.dump();
  EXPECT_LT(row["jitter_ms"].get<double>(), 50) << row.dump();
}

}  // namespace
}  // namespace kvor::cli
