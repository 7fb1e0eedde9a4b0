// inspect over captures that carry SIP signalling with their media: the call
// list (JSON, console, HTML), the streams each description names, their
// codecs, clocks, events and voice quality, and the exit code of
// --mos-threshold. The captures are built here, field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"
#include "support/sip_builder.hpp"
#include "support/testing.hpp"
#include "support/tshark_sip.hpp"

namespace kvor::cli {
namespace {

using testing::Bytes;
using testing::IPv4Addr;
using testing::RunBinary;
using testing::RunResult;
using testing::Sdp;
using testing::SipDialog;
using testing::SipRequest;
using testing::SipResponse;
using testing::TempDir;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // 2023-11-14T22:13:20Z, ns
constexpr int64_t kMs = 1'000'000;

const IPv4Addr kAlice{10, 0, 0, 1};
const IPv4Addr kBob{10, 0, 0, 2};

struct Frame {
  int64_t at;
  Bytes frame;
};

class Capture {
 public:
  void Sip(int64_t ms, const std::string& text, const IPv4Addr& src, uint16_t sport, const IPv4Addr& dst,
           uint16_t dport) {
    testing::UdpEndpoints ep{src, sport, dst, dport};
    frames_.push_back({kT0 + ms * kMs, testing::EthernetUdp(testing::ToBytes(text), ep)});
  }
  // One TCP segment of a connection whose stream starts at sequence 1000.
  void Tcp(int64_t ms, const std::string& bytes, uint32_t offset, const IPv4Addr& src, uint16_t sport,
           const IPv4Addr& dst, uint16_t dport) {
    testing::IPv4Header ip;
    ip.Src = src;
    ip.Dst = dst;
    ip.Protocol = 6;
    frames_.push_back(
        {kT0 + ms * kMs,
         testing::EthernetFrame(
             0x0800, testing::IPv4Packet(ip, testing::TcpSegment(sport, dport, testing::ToBytes(bytes),
                                                                 1000 + offset, 0x18)))});
  }
  // count packets every 20 ms from ms on, tsStep timestamp units apart;
  // lost sequence numbers are left out, and events (RFC 4733, payload type
  // eventPT) replace the media packets from index i to i + 4 for each start;
  // lateMs delays single packets.
  void Rtp(int64_t ms, uint32_t ssrc, uint8_t pt, uint32_t tsStep, int count, const IPv4Addr& src,
           uint16_t sport, const IPv4Addr& dst, uint16_t dport, const std::set<int>& lost = {},
           const std::set<int>& eventStarts = {}, const std::map<int, int>& lateMs = {},
           uint8_t eventPT = 101) {
    testing::UdpEndpoints ep{src, sport, dst, dport};
    int eventStart = -1;
    for (int i = 0; i < count; ++i) {
      if (eventStarts.count(i)) eventStart = i;
      const bool event = eventStart >= 0 && i < eventStart + 5;
      if (lost.count(i)) continue;
      testing::RtpBuilder b;
      b.ssrc(ssrc).seq(static_cast<uint16_t>(i));
      if (event) {
        // Digit 5, the end bit on the last packet; the event keeps its start's timestamp.
        const bool end = i == eventStart + 4;
        b.pt(eventPT)
            .ts(static_cast<uint32_t>(eventStart) * tsStep)
            .payload(
                testing::TelephoneEventPayload(5, end, static_cast<uint16_t>((i - eventStart + 1) * 160)));
      } else {
        b.pt(pt).ts(static_cast<uint32_t>(i) * tsStep).payloadSize(160);
      }
      const auto late = lateMs.find(i);
      const int64_t extra = late == lateMs.end() ? 0 : late->second;
      frames_.push_back({kT0 + (ms + i * 20 + extra) * kMs, testing::EthernetUdp(b.Build(), ep)});
    }
  }
  std::string Save(const TempDir& dir, const std::string& name) {
    std::stable_sort(frames_.begin(), frames_.end(),
                     [](const Frame& a, const Frame& b) { return a.at < b.at; });
    testing::PcapWriter w;
    for (const Frame& f : frames_) w.Add(f.at, f.frame);
    const std::string path = dir.File(name);
    w.Save(path);
    return path;
  }

 private:
  std::vector<Frame> frames_;
};

// Three calls between Alice (10.0.0.1) and Bob (10.0.0.2):
//   "answered": SIP over UDP on port 5062. Alice offers PCMU, Opus (96) and
//     telephone-event (101) at 10.0.0.1:40000; Bob answers Opus and
//     telephone-event at 10.0.0.2:50000 after 1.5 s; Opus flows to Bob,
//     PCMU with two digits to Alice; Alice hangs up at 4 s.
//   "busy": SIP over TCP, the INVITE in two segments; Bob answers 486.
//   "cancelled": SIP over UDP 5060; Alice cancels while it rings: 487.
// Plus one damaged SIP datagram.
std::string threeCalls(const TempDir& dir) {
  Capture c;
  SipDialog answered;
  answered.CallID = "answered@10.0.0.1";
  const std::string offer =
      Sdp("10.0.0.1", {{40000, {0, 96, 101}, {"96 opus/48000/2", "101 telephone-event/8000"}}});
  const std::string answer =
      Sdp("10.0.0.2", {{50000, {96, 101}, {"96 opus/48000/2", "101 telephone-event/8000"}}});
  c.Sip(0, SipRequest("INVITE", answered, offer), kAlice, 5062, kBob, 5062);
  answered.ToTag = "bob-1";
  c.Sip(100, SipResponse(180, "Ringing", answered, "INVITE"), kBob, 5062, kAlice, 5062);
  c.Sip(1500, SipResponse(200, "OK", answered, "INVITE", answer), kBob, 5062, kAlice, 5062);
  c.Sip(1510, SipRequest("ACK", answered), kAlice, 5062, kBob, 5062);
  c.Rtp(1600, 0x0A11CE00, 96, 960, 100, kAlice, 40000, kBob, 50000);
  c.Rtp(1600, 0x0B0B0000, 0, 160, 100, kBob, 50000, kAlice, 40000, {}, {20, 60});
  answered.CSeq = 2;
  c.Sip(4000, SipRequest("BYE", answered), kAlice, 5062, kBob, 5062);
  c.Sip(4010, SipResponse(200, "OK", answered, "BYE"), kBob, 5062, kAlice, 5062);

  SipDialog busy;
  busy.CallID = "busy@10.0.0.1";
  const std::string invite = SipRequest("INVITE", busy, Sdp("10.0.0.1", {{40010, {8}}}));
  c.Tcp(200, invite.substr(0, 100), 0, kAlice, 41000, kBob, 5060);
  c.Tcp(210, invite.substr(100), 100, kAlice, 41000, kBob, 5060);
  busy.ToTag = "bob-2";
  c.Tcp(700, SipResponse(486, "Busy Here", busy, "INVITE"), 0, kBob, 5060, kAlice, 41000);

  SipDialog cancelled;
  cancelled.CallID = "cancelled@10.0.0.1";
  cancelled.To = "carol@10.0.0.2";
  c.Sip(300, SipRequest("INVITE", cancelled, Sdp("10.0.0.1", {{40020, {0}}})), kAlice, 5060, kBob, 5060);
  cancelled.ToTag = "carol-1";
  c.Sip(400, SipResponse(180, "Ringing", cancelled, "INVITE"), kBob, 5060, kAlice, 5060);
  c.Sip(2300, SipRequest("CANCEL", cancelled), kAlice, 5060, kBob, 5060);
  c.Sip(2310, SipResponse(200, "OK", cancelled, "CANCEL"), kBob, 5060, kAlice, 5060);
  c.Sip(2320, SipResponse(487, "Request Terminated", cancelled, "INVITE"), kBob, 5060, kAlice, 5060);

  c.Sip(500, "OPTIONS sip:x SIP/2.0\r\nCall-ID: broken\r\n\r\n", kAlice, 5060, kBob, 5060);
  return c.Save(dir, "calls.pcap");
}

nlohmann::json inspectJSON(const std::vector<std::string>& args, int* exitCode = nullptr) {
  std::vector<std::string> all = {"inspect"};
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"--output", "json"});
  RunResult r = RunBinary(all);
  if (exitCode) *exitCode = r.ExitCode;
  EXPECT_TRUE(nlohmann::json::accept(r.Stdout)) << r.Stdout << r.Stderr;
  return nlohmann::json::parse(r.Stdout, nullptr, false);
}

const nlohmann::json* session(const nlohmann::json& doc, const std::string& ssrc) {
  for (const auto& s : doc["sessions"])
    if (s["ssrc"] == ssrc) return &s;
  return nullptr;
}

TEST(InspectCalls, CallListAndTheStreamsTheirDescriptionsName) {
  TempDir dir;
  const std::string path = threeCalls(dir);
  int code = -1;
  const nlohmann::json doc = inspectJSON({path}, &code);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(doc["calls"].is_array());
  ASSERT_EQ(doc["calls"].size(), 3u) << doc["calls"].dump(2);

  // JSON lines: the final line carries the report's members, calls too.
  {
    const RunResult r = RunBinary({"inspect", path, "--output", "jsonl"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    const std::string last = r.Stdout.substr(r.Stdout.rfind('\n', r.Stdout.size() - 2) + 1);
    const nlohmann::json final = nlohmann::json::parse(last, nullptr, false);
    EXPECT_EQ(final["type"], "final") << last;
    EXPECT_EQ(final["calls"], doc["calls"]);
  }

  const nlohmann::json& a = doc["calls"][0];
  EXPECT_EQ(a["call_id"], "answered@10.0.0.1");
  EXPECT_EQ(a["from"], "alice@atlanta.example.com");
  EXPECT_EQ(a["to"], "bob@biloxi.example.com");
  EXPECT_EQ(a["start"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(a["setup_ms"], 1500);
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(a["ended_by"], "BYE");
  EXPECT_EQ(a["duration_s"], 4);
  ASSERT_EQ(a["streams"].size(), 2u);
  std::map<std::string, nlohmann::json> byDirection;
  for (const auto& s : a["streams"]) byDirection[s["direction"]] = s;
  const nlohmann::json& toBob = byDirection["to_callee"];
  EXPECT_EQ(toBob["ssrc"], "0x0A11CE00");
  EXPECT_EQ(toBob["sender"], "10.0.0.1:40000");
  EXPECT_EQ(toBob["destination"], "10.0.0.2:50000");
  EXPECT_EQ(toBob["codec"], "opus/48000/2");
  EXPECT_FALSE(toBob.contains("events"));
  const nlohmann::json& toAlice = byDirection["to_caller"];
  EXPECT_EQ(toAlice["ssrc"], "0x0B0B0000");
  EXPECT_EQ(toAlice["codec"], "PCMU/8000");
  // Two presses of 5, five packets of 20 ms each.
  ASSERT_EQ(toAlice["events"].size(), 2u);
  EXPECT_EQ(toAlice["events"][0]["event"], "5");
  EXPECT_EQ(toAlice["events"][0]["duration_ms"], 100);
  EXPECT_EQ(toAlice["mos"], session(doc, "0x0B0B0000")->at("mos"));
  EXPECT_NEAR(toAlice["r_factor"].get<double>(), 93.2, 1e-9);  // no loss, no delay known

  const nlohmann::json& b = doc["calls"][1];
  EXPECT_EQ(b["call_id"], "busy@10.0.0.1");  // over TCP, the INVITE in two segments
  EXPECT_EQ(b["status"], 486);
  EXPECT_EQ(b["ended_by"], "error");
  EXPECT_TRUE(b["setup_ms"].is_null());
  EXPECT_EQ(b["start"], "2023-11-14T22:13:20.210Z");  // when its second segment completed it
  EXPECT_EQ(b["duration_s"], 0.49);
  EXPECT_TRUE(b["streams"].empty());

  const nlohmann::json& c = doc["calls"][2];
  EXPECT_EQ(c["call_id"], "cancelled@10.0.0.1");
  EXPECT_EQ(c["to"], "carol@10.0.0.2");
  EXPECT_EQ(c["status"], 487);
  EXPECT_EQ(c["ended_by"], "CANCEL");
  EXPECT_EQ(c["duration_s"], 2);

  // The sessions carry the same: Opus at the described 48 kHz clock, PCMU
  // at the clock its static type has on the m= line, and the events counted
  // by the described type.
  const nlohmann::json* opus = session(doc, "0x0A11CE00");
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ((*opus)["clock_rate_hz"], 48000);
  EXPECT_EQ((*opus)["clock_source"], "sdp");
  EXPECT_EQ((*opus)["codec"], "opus/48000/2");
  EXPECT_NEAR((*opus)["r_factor"].get<double>(), 93.2, 1e-9);  // Ie 0 (provisional), no loss
  const nlohmann::json* pcmu = session(doc, "0x0B0B0000");
  ASSERT_NE(pcmu, nullptr);
  EXPECT_EQ((*pcmu)["clock_source"], "sdp");  // PT 0 on Alice's m= line names PCMU/8000
  EXPECT_EQ((*pcmu)["events"], toAlice["events"]);
  EXPECT_EQ((*pcmu)["jitter_ms"], 0);  // event packets keep out of the jitter
  EXPECT_EQ(doc["signalling"]["malformed_sip"], 1);
  EXPECT_EQ(doc["signalling"]["sip_messages"], 13);
  EXPECT_EQ(doc["summary"]["skipped_frames"], 3);  // the TCP segments, as before
}

TEST(InspectCalls, ConsoleAndHTMLListTheCalls) {
  TempDir dir;
  const std::string path = threeCalls(dir);
  const std::string html = dir.File("report.html");
  RunResult r = RunBinary({"inspect", path, "--quiet", "--no-ansi", "--html", html});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(testing::contains(r.Stdout, "Calls: (3)")) << r.Stdout;
  EXPECT_TRUE(testing::contains(r.Stdout,
                                "answered@10.0.0.1  alice@atlanta.example.com \u2192 bob@biloxi.example.com"))
      << r.Stdout;
  EXPECT_TRUE(testing::contains(r.Stdout, "status 200")) << r.Stdout;
  EXPECT_TRUE(testing::contains(r.Stdout, "setup 1.500s, ended by BYE after 4.0s")) << r.Stdout;
  EXPECT_TRUE(testing::contains(r.Stdout, "status 486")) << r.Stdout;
  EXPECT_TRUE(testing::contains(r.Stdout, "ended by CANCEL")) << r.Stdout;
  EXPECT_TRUE(testing::contains(r.Stdout, "to caller: 0x0B0B0000  PCMU/8000")) << r.Stdout;
  EXPECT_TRUE(testing::contains(r.Stdout, "events 2  MOS 4.41")) << r.Stdout;
  EXPECT_TRUE(testing::contains(r.Stdout, "Voice Quality:")) << r.Stdout;
  EXPECT_TRUE(testing::contains(r.Stdout, "SIP Messages:    13, 1 malformed")) << r.Stdout;

  std::ifstream in(html);
  std::stringstream page;
  page << in.rdbuf();
  EXPECT_TRUE(testing::contains(page.str(), "<h2>Calls</h2>"));
  EXPECT_TRUE(testing::contains(page.str(), "busy@10.0.0.1"));
  EXPECT_TRUE(testing::contains(page.str(), "opus/48000/2"));
}

// One PCMU call, Alice to Bob, 1000 packets; every everyNth of them never
// arrives (none for 0).
std::string pcmuCall(const TempDir& dir, const std::string& name, int everyNth) {
  Capture c;
  SipDialog d;
  c.Sip(0, SipRequest("INVITE", d, Sdp("10.0.0.1", {{40000, {0}}})), kAlice, 5060, kBob, 5060);
  d.ToTag = "t";
  c.Sip(100, SipResponse(200, "OK", d, "INVITE", Sdp("10.0.0.2", {{50000, {0}}})), kBob, 5060, kAlice, 5060);
  std::set<int> lost;
  for (int i = 7; everyNth > 0 && i < 1000; i += everyNth) lost.insert(i);
  c.Rtp(200, 0x5EED0001, 0, 160, 1000, kAlice, 40000, kBob, 50000, lost);
  return c.Save(dir, name);
}

TEST(InspectCalls, LossLowersTheVoiceQualityAndTheThresholdSetsExitCode6) {
  TempDir dir;
  const std::string clean = pcmuCall(dir, "clean.pcap", 0);
  const std::string lossy = pcmuCall(dir, "lossy.pcap", 20);

  const nlohmann::json good = inspectJSON({clean});
  const nlohmann::json bad = inspectJSON({lossy});
  const double goodMOS = session(good, "0x5EED0001")->at("mos").get<double>();
  const double badMOS = session(bad, "0x5EED0001")->at("mos").get<double>();
  EXPECT_NEAR(goodMOS, 4.41, 0.005);
  // 50 of the 998 counted (from the third packet) lost, isolated (BurstR 1):
  // Ppl 5.01 %, Ie_eff = 95 Ppl / (Ppl + 25.1) = 15.81, R = 77.39.
  const double ppl = 50.0 * 100 / 998;
  const double r = 93.2 - 95.0 * ppl / (ppl + 25.1);
  EXPECT_NEAR(session(bad, "0x5EED0001")->at("r_factor").get<double>(), r, 0.01);
  EXPECT_LT(badMOS, goodMOS);
  // Every loss isolated: no burst, all of it in the gaps.
  const nlohmann::json& listener = *session(bad, "0x5EED0001");
  EXPECT_EQ(listener.at("late_packets"), 0);
  EXPECT_EQ(listener.at("loss_bursts"), 0);
  EXPECT_EQ(listener.at("burst_density_pct"), 0);
  EXPECT_NEAR(listener.at("gap_density_pct").get<double>(), ppl, 1e-9);
  EXPECT_NEAR(listener.at("burst_ratio").get<double>(), 1, 1e-9);
  EXPECT_EQ(session(good, "0x5EED0001")->at("gap_density_pct"), 0);

  RunResult pass = RunBinary({"inspect", clean, "--quiet", "--mos-threshold", "4.3"});
  EXPECT_EQ(pass.ExitCode, 0) << pass.Stderr;
  RunResult fail = RunBinary({"inspect", lossy, "--quiet", "--output", "console", "--mos-threshold", "4.3"});
  EXPECT_EQ(fail.ExitCode, 6) << fail.Stderr;
  EXPECT_TRUE(testing::contains(
      fail.Stderr,
      core::Format("Exit condition: Voice quality MOS %.2f of stream 0x5EED0001 below threshold 4.30\n",
                   badMOS)))
      << fail.Stderr;
  EXPECT_TRUE(testing::contains(fail.Stdout, "\n              late 0  bursts 0 (0.0% lost)  gaps 5.0% lost\n")) << fail.Stdout;
}

// Ten packets in a row lost: one burst, all of it lost, and no loss in the
// gaps around it (RFC 3611 with Gmin 16).
TEST(InspectCalls, ARunOfLossesIsOneBurst) {
  TempDir dir;
  Capture c;
  SipDialog d;
  c.Sip(0, SipRequest("INVITE", d, Sdp("10.0.0.1", {{40000, {0}}})), kAlice, 5060, kBob, 5060);
  std::set<int> lost;
  for (int i = 300; i < 310; ++i) lost.insert(i);
  c.Rtp(200, 0x5EED0003, 0, 160, 1000, kAlice, 40000, kBob, 50000, lost);
  const nlohmann::json j = inspectJSON({c.Save(dir, "burst.pcap")});
  const nlohmann::json& s = *session(j, "0x5EED0003");
  EXPECT_EQ(s.at("loss_bursts"), 1);
  EXPECT_NEAR(s.at("burst_density_pct").get<double>(), 100, 1e-9);
  EXPECT_EQ(s.at("gap_density_pct"), 0);
  // 1 / (p + q): p = 1 loss start in 987 received packets followed by
  // another, q = 1 arrival after 10 losses.
  EXPECT_NEAR(s.at("burst_ratio").get<double>(), 1 / (1.0 / 987 + 1.0 / 10), 1e-9);
}

TEST(InspectCalls, PacketsLaterThanTheJitterBufferCountAsLost) {
  // Packets 100 and 200 of 300 arrive 80 ms late: past a 60 ms buffer (the
  // default), within a 100 ms one.
  TempDir dir;
  Capture c;
  SipDialog d;
  c.Sip(0, SipRequest("INVITE", d, Sdp("10.0.0.1", {{40000, {0}}})), kAlice, 5060, kBob, 5060);
  c.Rtp(200, 0x5EED0002, 0, 160, 300, kAlice, 40000, kBob, 50000, {}, {}, {{100, 80}, {200, 80}});
  const std::string path = c.Save(dir, "late.pcap");
  const double ppl = 2.0 * 100 / 298;  // counting starts at the third packet
  const nlohmann::json small = inspectJSON({path});
  EXPECT_NEAR(session(small, "0x5EED0002")->at("r_factor").get<double>(), 93.2 - 95 * ppl / (ppl + 25.1),
              1e-9);
  EXPECT_EQ(session(small, "0x5EED0002")->at("lost_packets"), 0);
  EXPECT_EQ(session(small, "0x5EED0002")->at("late_packets"), 2);
  const nlohmann::json large = inspectJSON({path, "--jb-nominal", "100ms"});
  EXPECT_NEAR(session(large, "0x5EED0002")->at("r_factor").get<double>(), 93.2, 1e-9);
}

// The public captures with SIP: their calls as tshark's sip fields read them
// (sip.Call-ID, sip.from.user@host, sip.to.user@host, the last final
// sip.Status-Code of the INVITE transaction), and the stream each names by
// its SDP (sdp.connection_info.address, sdp.media.port).
TEST(InspectCalls, PublicCapturesListTheirCallsAsTsharkReadsThem) {
  const std::string data = testing::TestdataDir();
  if (data.empty()) GTEST_SKIP() << "no shared test data";
  struct Call {
    std::string id, from, to;
    int status;
    std::vector<std::string> destinations;  // of the streams the call names
  };
  struct Case {
    std::string file;
    std::vector<Call> calls;
  };
  const std::vector<Case> cases = {
      // Registrations, then four calls: one cancelled that times out (408),
      // two refused after a proxy challenge (407, then 403), one with early
      // media from a 183 that ends in 480.
      {"ndpi/sip.pcap",
       {{"105090259-446faf7a@192.168.1.2",
         "816666@voip.brurjula.net",
         "97239287044@voip.brujula.net",
         408,
         {}},
        {"85216695-42dcdb1d@192.168.1.2",
         "voi18062@sip.cybercity.dk",
         "0097239287044@sip.cybercity.dk",
         403,
         {}},
        {"24487391-449bf2a0@192.168.1.2",
         "35104723@sip.cybercity.dk",
         "0097239287044@sip.cybercity.dk",
         403,
         {}},
        {"11894297-4432a9f8@192.168.1.2",
         "35104723@sip.cybercity.dk",
         "35104724@sip.cybercity.dk",
         480,
         {"212.242.33.36:40392"}}}},
      // Both legs of a call through a back-to-back agent, re-invited to T.38.
      {"ndpi/FAX-Call-t38-CA-TDM-SIP-FB-1.pcap",
       {{"00e9d4a500e9d48-0015-0001-0000-0000@10.35.40.25",
         "unavailable@hostportion",
         "061963177@italtel.it",
         200,
         {"10.23.1.52:16756", "10.35.60.100:15580"}},
        {"SD4909701-9ff11bf72eb4a347c92974d8fbbc2668-ao8o3i1",
         "unavailable@hostportion",
         "061963177@italtel.it",
         200,
         {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const nlohmann::json doc = inspectJSON({data + "/" + c.file});
    ASSERT_EQ(doc["calls"].size(), c.calls.size()) << doc["calls"].dump(2);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const nlohmann::json& got = doc["calls"][i];
      const Call& want = c.calls[i];
      SCOPED_TRACE(want.id);
      EXPECT_EQ(got["call_id"], want.id);
      EXPECT_EQ(got["from"], want.from);
      EXPECT_EQ(got["to"], want.to);
      EXPECT_EQ(got["status"], want.status);
      std::vector<std::string> destinations;
      for (const auto& s : got["streams"]) {
        destinations.push_back(s["destination"]);
        EXPECT_EQ(s["codec"], "PCMA/8000");
      }
      std::sort(destinations.begin(), destinations.end());
      EXPECT_EQ(destinations, want.destinations);
    }
    EXPECT_EQ(doc["signalling"]["malformed_sip"], 0);

    // The same calls as tshark decodes them today, where it is installed.
    if (!testing::HaveTshark()) continue;
    const auto tshark = testing::TsharkSIPCalls(data + "/" + c.file);
    EXPECT_EQ(tshark.size(), doc["calls"].size());
    for (const auto& got : doc["calls"]) {
      const auto it = tshark.find(got["call_id"].get<std::string>());
      ASSERT_NE(it, tshark.end()) << got.dump();
      EXPECT_EQ(got["from"], it->second.From);
      EXPECT_EQ(got["to"], it->second.To);
      EXPECT_EQ(got["status"], it->second.Status);
      for (const auto& st : got["streams"])
        EXPECT_TRUE(it->second.Media.count(st["destination"].get<std::string>())) << st.dump();
    }
  }
}

}  // namespace
}  // namespace kvor::cli
