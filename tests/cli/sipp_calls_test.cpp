// Real calls: SIPp as caller and callee on loopback, inside a network
// namespace of the test's own, with its pcap play sending the RTP; tcpdump
// captures it all, and inspect's call list is compared with what tshark's
// SIP and SDP dissectors read from the same file.
//
// Four calls run at once: one answered with G.711 A-law both ways, one
// answered with RFC 2833 digits, one rejected (486) and one cancelled
// (487). The scenarios are tests/cli/sipp/*.xml; the RTP is SIPp's own
// bundled G.711 and digit captures when installed, otherwise captures
// built here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/live.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"
#include "support/tshark_sip.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::TempDir;

std::string readText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// SIPp's bundled capture when installed, else one made here: 150 PCMA
// packets 20 ms apart, or one RFC 2833 digit (10 packets, the end sent 3 times).
std::string mediaCapture(const TempDir& dir, const std::string& bundled, bool digits) {
  const std::string path = "/usr/share/sip-tester/" + bundled;
  if (std::filesystem::exists(path)) return path;
  testing::PcapWriter w;
  const int count = digits ? 10 : 150;
  for (int i = 0; i < count; ++i) {
    testing::RtpBuilder b;
    b.ssrc(digits ? 0xD7F0001 : 0x6711A000).seq(static_cast<uint16_t>(i));
    if (digits) {
      const int n = std::min(i, 7);
      b.pt(101).ts(1000).payload(
          {1, static_cast<uint8_t>(n == 7 ? 0x8A : 0x0A), 0, static_cast<uint8_t>((n + 1) * 20)});
    } else {
      b.pt(8).ts(static_cast<uint32_t>(i * 160)).payloadSize(160, 0xD5);
    }
    w.Add(1'700'000'000'000'000'000 + std::min(i, 7) * 20'000'000LL + (i > 7 ? i : 0) * 100'000LL,
          testing::EthernetUdp(b.Build()));
  }
  const std::string made = dir.File(bundled);
  w.Save(made);
  return made;
}

// A scenario of tests/cli/sipp with its media file and hold time filled in.
std::string scenario(const TempDir& dir, const std::string& name, const std::string& as,
                     const std::string& pcap, int holdMs) {
  std::string text = readText(std::string(KVOR_SOURCE_DIR) + "/tests/cli/sipp/" + name);
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"@PCAP@", pcap}, {"@HOLD@", std::to_string(holdMs)}}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  const std::string path = dir.File(as);
  std::ofstream(path) << text;
  return path;
}

TEST(SippCalls, CallListMatchesTshark) {
  for (const char* tool : {"sipp", "tcpdump", "tshark"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << tool << " is not installed (a test dependency: make deps installs it)";
  }
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  ASSERT_EQ(testing::RunCommand({"ip", "link", "set", "lo", "up"}), 0);

  TempDir dir;
  const std::string g711 = mediaCapture(dir, "g711a.pcap", false);
  const std::string digit = mediaCapture(dir, "dtmf_2833_1.pcap", true);
  const std::string capture = dir.File("calls.pcap");

  ChildOptions dumpOpts;
  dumpOpts.Program = "tcpdump";
  dumpOpts.Name = "tcpdump-";
  Child tcpdump(dir, {"-i", "lo", "-U", "-n", "-w", capture}, dumpOpts);
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    std::this_thread::sleep_for(50ms);
    listening = readText(dir.File("tcpdump-stderr")).find("listening on") != std::string::npos;
  }
  ASSERT_TRUE(listening) << readText(dir.File("tcpdump-stderr"));

  // Callee ports 5070.., caller ports 5080.., media ports 6000.. and 7000..
  struct Pair {
    std::string name, uas, uac, service, pcap;
    int hold;
  };
  const std::vector<Pair> pairs = {
      {"answered", "uas.xml", "uac.xml", "bob", g711, 2500},
      {"digits", "uas.xml", "uac.xml", "dave", digit, 1000},
      {"busy", "uas_busy.xml", "uac_busy.xml", "busy", g711, 0},
      {"cancel", "uas_cancel.xml", "uac_cancel.xml", "carol", g711, 0},
  };
  std::vector<std::unique_ptr<Child>> callees, callers;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    ChildOptions o;
    o.Program = "sipp";
    o.Name = p.name + "-uas-";
    callees.push_back(std::make_unique<Child>(
        dir,
        std::vector<std::string>{"-sf", scenario(dir, p.uas, p.name + "-uas.xml", g711, p.hold), "-i",
                                 "127.0.0.1", "-p", std::to_string(5070 + i), "-mi", "127.0.0.1", "-mp",
                                 std::to_string(6000 + 100 * i), "-m", "1", "-nostdin", "-timeout", "30s"},
        o));
  }
  std::this_thread::sleep_for(500ms);  // the callees listen
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    ChildOptions o;
    o.Program = "sipp";
    o.Name = p.name + "-uac-";
    callers.push_back(std::make_unique<Child>(
        dir,
        std::vector<std::string>{"127.0.0.1:" + std::to_string(5070 + i), "-sf",
                                 scenario(dir, p.uac, p.name + "-uac.xml", p.pcap, p.hold), "-s", p.service,
                                 "-i", "127.0.0.1", "-p", std::to_string(5080 + i), "-mi", "127.0.0.1", "-mp",
                                 std::to_string(7000 + 100 * i), "-m", "1", "-nostdin", "-timeout", "30s"},
        o));
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(callers[i]->Wait(40s), 0) << pairs[i].name << ": " << callers[i]->Stdout();
    EXPECT_EQ(callees[i]->Wait(40s), 0) << pairs[i].name << ": " << callees[i]->Stdout();
  }
  std::this_thread::sleep_for(300ms);
  tcpdump.Signal(SIGINT);
  ASSERT_NE(tcpdump.Wait(20s), -1);

  testing::RunResult r = testing::RunBinary({"inspect", capture, "--output", "json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  const nlohmann::json doc = nlohmann::json::parse(r.Stdout);

  // tshark finds SIP on its registered port only: the others are named.
  std::string decodeAs;
  for (int port = 5070; port < 5090; ++port) decodeAs += " -d udp.port==" + std::to_string(port) + ",sip";
  const std::map<std::string, testing::TsharkCall> want = testing::TsharkSIPCalls(capture, decodeAs);
  ASSERT_EQ(want.size(), 4u);
  ASSERT_EQ(doc["calls"].size(), 4u) << doc["calls"].dump(2);

  std::map<std::string, int> statusByService;
  for (const auto& call : doc["calls"]) {
    const std::string id = call["call_id"];
    SCOPED_TRACE(id);
    const auto it = want.find(id);
    ASSERT_NE(it, want.end());
    EXPECT_EQ(call["from"], it->second.From);
    EXPECT_EQ(call["to"], it->second.To);
    EXPECT_EQ(call["status"], it->second.Status);
    statusByService[call["to"].get<std::string>().substr(0, call["to"].get<std::string>().find('@'))] =
        call["status"].get<int>();
    // Every stream listed is sent to an address and port the call announced.
    std::set<std::string> directions;
    for (const auto& s : call["streams"]) {
      EXPECT_TRUE(it->second.Media.count(s["destination"].get<std::string>())) << s.dump();
      directions.insert(s["direction"].get<std::string>());
    }
    // And every stream sent to one of them is listed.
    size_t announced = 0;
    for (const auto& s : doc["sessions"])
      if (s.contains("destination") && it->second.Media.count(s["destination"].get<std::string>()))
        ++announced;
    EXPECT_EQ(call["streams"].size(), announced);

    const std::string to = call["to"];
    if (to.starts_with("bob@")) {
      EXPECT_EQ(directions, (std::set<std::string>{"to_callee", "to_caller"}));
      for (const auto& s : call["streams"]) {
        EXPECT_EQ(s["codec"], "PCMA/8000");
        EXPECT_GT(s["mos"].get<double>(), 4.0);
      }
    } else if (to.starts_with("dave@")) {
      uint64_t events = 0;
      for (const auto& s : call["streams"])
        if (s.contains("events")) events += s["events"].size();
      EXPECT_EQ(events, 1u);  // digit 1, its end packet sent three times
    } else {
      EXPECT_TRUE(call["streams"].empty());
    }
  }
  EXPECT_EQ(statusByService,
            (std::map<std::string, int>{{"bob", 200}, {"busy", 486}, {"carol", 487}, {"dave", 200}}));
}

}  // namespace
}  // namespace kvor::cli
