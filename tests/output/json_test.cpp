/*
 * Tests the JSON report output. It covers numbers in ECMAScript's shortest round-trip form,
 * strings with HTML-sensitive characters and line separators escaped and invalid UTF-8 replaced,
 * UTC timestamps, and the streaming JSONWriter in compact and indented form. It also checks the
 * whole report: member order, when optional members appear or turn null, and their values. Reports
 * are parsed back with nlohmann's ordered_json so keys() can check member order as written. The
 * writing tests use a pipe, a temporary file and a read-only descriptor to cover single-document
 * output, output written in chunks, and a returned write error.
 */
#include "output/json.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "support/testing.hpp"

namespace kvor::output {
namespace {

using ordered = nlohmann::ordered_json;

std::vector<std::string> keys(const ordered& obj) {
  std::vector<std::string> out;
  // ordered_json keeps members in document order, so this lists keys as they appear in the text.
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// The forms expected: integers without a fraction, -0 as "0", and plain decimals from 1e-6 up to
// 1e20. Below that range (1e-7) and from 1e21 up, exponent form is used. The shortest digits that
// read back exactly (0.1 + 0.2) are kept, and non-finite values become "null".
TEST(JSONNumberTest, ECMAScriptForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {2.0, "2"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // the longest texts of each form
      {-std::numeric_limits<double>::min() * 1.2345678901234567, "-2.7470047388660944e-308"},
      {-0.0000012345678901234567, "-0.0000012345678901234567"},
      {-123456789012345678901.0, "-123456789012345680000"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJSONNumber(c.in), c.want);
    // "null" cannot be read back as a number, so the round trip is checked only for finite inputs.
    // -0.0 reads back as 0, which compares equal to -0.0.
    if (std::isfinite(c.in)) {
      EXPECT_EQ(std::strtod(FormatJSONNumber(c.in).c_str(), nullptr), c.in);  // reads back exactly
    }
  }
}

TEST(JSONStringTest, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "udp://0.0.0.0:5004", "\"udp://0.0.0.0:5004\""},
      {"html characters", "<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"other control characters", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"utf-8 kept", "caf\u00e9 \u2192 \U0001F600", "\"caf\u00e9 \u2192 \U0001F600\""},
      {"line separators escaped", "a\u2028b\u2029", "\"a\\u2028b\\u2029\""},
      {"invalid byte replaced",
       "a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"truncated sequence replaced", "a\xe2\x86", "\"a\\ufffd\\ufffd\""},
      {"overlong replaced", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"surrogate replaced", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = QuoteJSONString(c.in);
    EXPECT_EQ(got, c.want);
    // nlohmann's parser throws on malformed JSON, so this also proves every output is valid JSON.
    // A non-empty input never decodes to an empty string.
    EXPECT_EQ(nlohmann::json::parse(got).get<std::string>().size() > 0, !c.in.empty());
  }
}

TEST(JSONTimeTest, UTCToTheSecondAndTruncatedMillis) {
  const core::TimePoint t = core::FromUnix(1700000000, 5999999);  // 22:13:20.005999999 UTC
  // Millis truncates rather than rounds: .005999999 gives .005, and .999999999 gives .999 without
  // carrying into the next second.
  EXPECT_EQ(FormatUTC(t, UTCPrecision::Seconds), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatUTC(t, UTCPrecision::Millis), "2023-11-14T22:13:20.005Z");
  EXPECT_EQ(FormatUTC(core::FromUnix(1700000000, 999999999), UTCPrecision::Millis),
            "2023-11-14T22:13:20.999Z");
  EXPECT_EQ(FormatUTC(core::FromUnix(0, 0), UTCPrecision::Millis), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatUTC(core::FromUnix(951782400, 0), UTCPrecision::Seconds), "2000-02-29T00:00:00Z");
  // Before the epoch the fraction still counts forward within its second.
  EXPECT_EQ(FormatUTC(core::FromUnix(-1, 250000000), UTCPrecision::Millis), "1969-12-31T23:59:59.250Z");
}

TEST(JSONWriterTest, CompactAndIndented) {
  // Each object member is a Key call followed by exactly one value call, and each Begin is closed
  // by its matching End.
  auto build = [](JSONWriter& w) {
    w.BeginObject();
    w.Key("a");
    w.Int(-1);
    w.Key("b");
    w.BeginArray();
    w.EndArray();
    w.Key("c");
    w.BeginArray();
    w.Uint(1);
    w.BeginObject();
    w.EndObject();
    w.Null();
    w.EndArray();
    w.Key("d");
    w.Bool(false);
    w.EndObject();
  };
  JSONWriter compact(0);
  build(compact);
  EXPECT_EQ(compact.Text(), R"({"a":-1,"b":[],"c":[1,{},null],"d":false})");
  JSONWriter indented(2);
  build(indented);
  // With an indent of 2, each member and element goes on its own line with ": " after keys, while
  // empty containers stay "[]" and "{}".
  EXPECT_EQ(indented.Text(),
            "{\n  \"a\": -1,\n  \"b\": [],\n  \"c\": [\n    1,\n    {},\n    null\n  ],\n  \"d\": false\n}");
}

TEST(JSONReportTest, RunWithoutRTPExactText) {
  RTPStats s;
  s.Source = "in.pcap";
  s.InputType = "pcap";
  s.StartTime = core::FromUnix(1700000000, 750000000);
  s.DurationSec = 0.25;
  s.TotalPackets = 3;
  s.UnknownPkts = 3;
  s.CalcSummary();
  // StartTime's 750 ms are dropped from the timestamp, which is to the second. Zero figures print
  // as 0, sessions and calls are empty arrays, anomalies, extensions and relay are left out, and
  // the document ends in a single newline.
  const std::string want = R"({
  "tool": "kvor-rtpdump",
  "version": "1.0.0",
  "schema_version": "1.0",
  "source": "in.pcap",
  "type": "pcap",
  "duration_s": 0.25,
  "timestamp": "2023-11-14T22:13:20Z",
  "summary": {
    "total_packets": 3,
    "rtp_packets": 0,
    "rtcp_packets": 0,
    "damaged_records": 0,
    "skipped_frames": 0,
    "total_bytes": 0,
    "total_bitrate_kbps": 0,
    "total_ssrcs": 0,
    "avg_loss_rate_pct": 0,
    "avg_jitter_ms": 0
  },
  "sessions": [],
  "calls": [],
  "_units": {
    "duration_s": "seconds",
    "bitrate_kbps": "kilobits per second",
    "jitter_ms": "milliseconds",
    "latency_ms": "milliseconds",
    "loss_rate_pct": "percentage"
  }
}
)";
  EXPECT_EQ(JSON().Encode(s), want);
}

SSRCStats session() {
  SSRCStats r;
  // 3735928559 is 0xDEADBEEF, which is how the report writes this SSRC.
  r.SSRC = 3735928559;
  r.PayloadType = 0;
  // 5123456 ns writes as ".005" in first_seen.
  r.FirstSeen = core::FromUnix(1700000000, 5123456);
  r.LastSeen = core::FromUnix(1700000060, 120000000);
  r.PacketsReceived = 2990;
  r.BytesReceived = 514280;
  r.ExpectedPackets = 3000;
  r.LostPackets = 10;
  r.DuplicatePackets = 0;
  r.OutOfOrderPackets = 7;
  r.LossRate = 1.0 / 3;
  r.DuplicateRate = 0;
  r.OutOfOrderRate = 0.23411371237458195;
  r.JitterMs = 1.25;
  r.PacketsPerSecond = 49.75;
  r.BitrateKbps = 68.4;
  r.HasRTCP = true;
  r.RTCPPackets = 12;
  r.SourceIPChanges = 1;
  r.ClockRateHz = 8000;
  r.ClockSource = rtp::ClockSource::Table;
  r.MaxJitter = 4.5;
  r.MeanJitterMs = 0.75;
  // Event 5 writes as the digit "5", and 16, beyond the DTMF digits, as "16". The fractional
  // duration 40.5 is kept.
  r.Events = {{5, core::FromUnix(1700000002, 250000000), 160}, {16, core::FromUnix(1700000003, 0), 40.5}};
  r.MaxDeltaMs = 61.25;
  r.SequenceRestarts = 2;
  r.Sender = core::UDPAddr::V4(192, 0, 2, 1, 40000);
  r.Destination = *core::ResolveUDPAddr("[2001:db8::2]:5004");
  return r;
}

TEST(JSONReportTest, MembersMatchTheSnapshot) {
  RTPStats s;
  // The characters "<", ">" and "&" in the source check the HTML escaping end to end.
  s.Source = "udp://<lab>&co:5004";
  s.InputType = "udp";
  s.StartTime = core::FromUnix(1700000000, 999000000);
  s.DurationSec = 60.123456789;
  s.RTPPackets = 2991;
  s.RTCPPackets = 12;
  s.UnknownPkts = 4;
  s.TotalPackets = 3007;
  SSRCStats quiet;
  quiet.SSRC = 1;
  quiet.PayloadType = 96;
  quiet.FirstSeen = quiet.LastSeen = core::FromUnix(1700000001, 0);
  quiet.PacketsReceived = 1;
  // A negative loss is kept as is, and it lowers total_lost to 10 - 2 = 8.
  quiet.LostPackets = -2;
  s.Sessions = {session(), quiet};
  s.CalcSummary();
  // Set after CalcSummary, which fills Anomalies from the rows, whose PT change counts are all
  // zero here.
  s.Anomalies.PTChanges = 3;
  s.ExtensionCounts = {{1, 10}, {3, 50}, {20, 20}};
  RelayStats relay;
  relay.InputOOOPercent = 4.5;
  relay.OutputOOOPercent = 0.125;
  relay.LateDrops = 6;
  relay.QueueDepthAvg = 1.75;
  relay.QueueDepthMax = 8;
  relay.AddedLatencyP50Ms = 20;
  relay.AddedLatencyP95Ms = 48.5;
  relay.ReorderingFixRate = 97.2;
  s.Relay = relay;

  const std::string doc = JSON().Encode(s);
  // The document ends in exactly one newline.
  ASSERT_TRUE(doc.ends_with("}\n"));
  EXPECT_FALSE(doc.ends_with("\n\n"));
  EXPECT_EQ(doc.find_first_of("<>&"), std::string::npos);
  EXPECT_NE(doc.find(R"("source": "udp://\u003clab\u003e\u0026co:5004")"), std::string::npos);

  const ordered j = ordered::parse(doc);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"tool", "version", "schema_version", "source", "type",
                                               "duration_s", "timestamp", "summary", "sessions", "calls",
                                               "anomalies", "extensions", "relay", "_units"}));
  EXPECT_EQ(j["tool"], "kvor-rtpdump");
  EXPECT_EQ(j["version"], Version);
  EXPECT_EQ(j["schema_version"], "1.0");
  EXPECT_EQ(j["source"], s.Source);
  EXPECT_EQ(j["type"], "udp");
  EXPECT_EQ(j["duration_s"].get<double>(), s.DurationSec);
  EXPECT_EQ(j["timestamp"], "2023-11-14T22:13:20Z");

  const ordered& sum = j["summary"];
  EXPECT_EQ(keys(sum),
            (std::vector<std::string>{"total_packets", "rtp_packets", "rtcp_packets", "damaged_records",
                                      "skipped_frames", "total_bytes", "total_bitrate_kbps", "total_ssrcs",
                                      "avg_loss_rate_pct", "avg_jitter_ms"}));
  EXPECT_EQ(sum["total_packets"], 3007u);  // every datagram, not Summary.TotalPackets
  EXPECT_EQ(sum["rtp_packets"], 2991u);
  EXPECT_EQ(sum["rtcp_packets"], 12u);
  EXPECT_EQ(sum["total_bytes"], s.Summary.TotalBytes);
  EXPECT_EQ(sum["total_bitrate_kbps"].get<double>(), s.Summary.TotalBitrateKbps);
  // Counts the rows in Sessions.
  EXPECT_EQ(sum["total_ssrcs"], 2);
  EXPECT_EQ(sum["avg_loss_rate_pct"].get<double>(), s.Summary.AvgLossRate);
  EXPECT_EQ(sum["avg_jitter_ms"].get<double>(), s.Summary.AvgJitterMs);

  ASSERT_EQ(j["sessions"].size(), 2u);
  const ordered& a = j["sessions"][0];
  const SSRCStats& r = s.Sessions[0];
  EXPECT_EQ(keys(a), (std::vector<std::string>{"ssrc",
                                               "payload_type",
                                               "payload_type_name",
                                               "clock_rate_hz",
                                               "clock_source",
                                               "first_seen",
                                               "last_seen",
                                               "sender",
                                               "destination",
                                               "packets_received",
                                               "bytes_received",
                                               "expected_packets",
                                               "lost_packets",
                                               "duplicate_packets",
                                               "out_of_order_packets",
                                               "loss_rate_pct",
                                               "duplicate_rate_pct",
                                               "out_of_order_rate_pct",
                                               "jitter_ms",
                                               "max_jitter_ms",
                                               "mean_jitter_ms",
                                               "max_delta_ms",
                                               "sequence_restarts",
                                               "packets_per_second",
                                               "bitrate_kbps",
                                               "has_rtcp",
                                               "rtcp_packets",
                                               "source_ip_changes",
                                               "codec",
                                               "mos",
                                               "r_factor",
                                               "events"}));
  // Without a known codec: null, not left out (scripts read them).
  EXPECT_TRUE(a["codec"].is_null());
  EXPECT_TRUE(a["mos"].is_null());
  EXPECT_TRUE(a["r_factor"].is_null());
  EXPECT_EQ(a["ssrc"], "0xDEADBEEF");
  EXPECT_EQ(a["payload_type"], 0);
  EXPECT_EQ(a["payload_type_name"], "PCMU");
  EXPECT_EQ(a["clock_rate_hz"], 8000u);
  EXPECT_EQ(a["clock_source"], "table");
  EXPECT_EQ(a["mean_jitter_ms"].get<double>(), 0.75);
  // Events by their digit, or their code beyond the DTMF digits.
  EXPECT_EQ(a["events"], ordered::parse(R"([
    {"event": "5", "start": "2023-11-14T22:13:22.250Z", "duration_ms": 160},
    {"event": "16", "start": "2023-11-14T22:13:23.000Z", "duration_ms": 40.5}])"));
  EXPECT_EQ(a["sender"], "192.0.2.1:40000");
  EXPECT_EQ(a["destination"], "[2001:db8::2]:5004");
  EXPECT_EQ(a["max_jitter_ms"].get<double>(), 4.5);
  EXPECT_EQ(a["max_delta_ms"].get<double>(), 61.25);
  EXPECT_EQ(a["sequence_restarts"], 2u);
  EXPECT_EQ(a["first_seen"], "2023-11-14T22:13:20.005Z");
  EXPECT_EQ(a["last_seen"], "2023-11-14T22:14:20.120Z");
  EXPECT_EQ(a["packets_received"], r.PacketsReceived);
  EXPECT_EQ(a["bytes_received"], r.BytesReceived);
  EXPECT_EQ(a["expected_packets"], r.ExpectedPackets);
  EXPECT_EQ(a["lost_packets"], r.LostPackets);
  EXPECT_EQ(a["duplicate_packets"], r.DuplicatePackets);
  EXPECT_EQ(a["out_of_order_packets"], r.OutOfOrderPackets);
  EXPECT_EQ(a["loss_rate_pct"].get<double>(), r.LossRate);
  EXPECT_EQ(a["duplicate_rate_pct"].get<double>(), r.DuplicateRate);
  EXPECT_EQ(a["out_of_order_rate_pct"].get<double>(), r.OutOfOrderRate);
  EXPECT_EQ(a["jitter_ms"].get<double>(), r.JitterMs);
  EXPECT_EQ(a["packets_per_second"].get<double>(), r.PacketsPerSecond);
  EXPECT_EQ(a["bitrate_kbps"].get<double>(), r.BitrateKbps);
  EXPECT_EQ(a["has_rtcp"], true);
  EXPECT_EQ(a["rtcp_packets"], 12u);
  EXPECT_EQ(a["source_ip_changes"], 1);

  // The quiet stream: no RTCP, no address change, a dynamic payload type.
  const ordered& b = j["sessions"][1];
  EXPECT_EQ(b["ssrc"], "0x00000001");
  EXPECT_EQ(b["payload_type_name"], "dynamic");
  EXPECT_EQ(b["has_rtcp"], false);
  // With no RTCP and no address change, these two members are left out instead of written as false
  // or 0.
  EXPECT_FALSE(b.contains("rtcp_packets"));
  EXPECT_FALSE(b.contains("source_ip_changes"));
  EXPECT_EQ(b["lost_packets"], -2);
  // No address known: no address member. The figures are always there.
  EXPECT_FALSE(b.contains("sender"));
  EXPECT_FALSE(b.contains("destination"));
  EXPECT_EQ(b["clock_rate_hz"], 0u);
  // An unknown clock: no jitter figures rather than figures built on a guess.
  EXPECT_EQ(b["clock_source"], "unknown");
  EXPECT_TRUE(b["jitter_ms"].is_null());
  EXPECT_TRUE(b["max_jitter_ms"].is_null());
  EXPECT_TRUE(b["mean_jitter_ms"].is_null());
  EXPECT_FALSE(b.contains("events"));
  EXPECT_EQ(b["sequence_restarts"], 0u);
  // A zero max delta is still written.
  EXPECT_EQ(b["max_delta_ms"], 0);

  const ordered& an = j["anomalies"];
  EXPECT_EQ(keys(an), (std::vector<std::string>{"total_lost", "total_duplicates", "total_out_of_order",
                                                "pt_changes", "source_ip_changes", "sequence_restarts"}));
  EXPECT_EQ(an["total_lost"], 8);
  EXPECT_EQ(an["total_duplicates"], 0u);
  EXPECT_EQ(an["total_out_of_order"], 7u);
  EXPECT_EQ(an["pt_changes"], 3);
  EXPECT_EQ(an["source_ip_changes"], 1);  // summed from the rows
  EXPECT_EQ(an["sequence_restarts"], 2u);

  const ordered& ex = j["extensions"];
  // Extensions are ordered by count, highest first, and an ID without a known name becomes "ext-"
  // plus the ID.
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0], ordered::parse(R"({"id": 3, "name": "abs-send-time", "count": 50})"));
  EXPECT_EQ(ex[1], ordered::parse(R"({"id": 20, "name": "ext-20", "count": 20})"));
  EXPECT_EQ(ex[2], ordered::parse(R"({"id": 1, "name": "audio-level", "count": 10})"));

  EXPECT_EQ(j["relay"], ordered::parse(R"({
    "input_ooo_percent": 4.5, "output_ooo_percent": 0.125, "late_drops": 6, "queue_depth_avg": 1.75,
    "queue_depth_max": 8, "added_latency_p50_ms": 20, "added_latency_p95_ms": 48.5,
    "reordering_fix_rate_pct": 97.2})"));
  EXPECT_EQ(keys(j["_units"]), (std::vector<std::string>{"duration_s", "bitrate_kbps", "jitter_ms",
                                                         "latency_ms", "loss_rate_pct"}));
}

// Members a capture adds where they apply: the kernel's drops of an
// interface capture in the summary (after skipped_frames), and each stream's
// tunnel (after its destination).
TEST(JSONReportTest, CaptureDropsAndTunnelOnlyWhereTheyApply) {
  RTPStats s;
  SSRCStats row;
  row.SSRC = 7;
  row.Destination = core::UDPAddr::V4(10, 1, 0, 2, 7000);
  s.Sessions = {row};
  ordered j = ordered::parse(JSON().Encode(s));
  EXPECT_FALSE(j["summary"].contains("capture_drops"));
  EXPECT_FALSE(j["sessions"][0].contains("tunnel"));

  // Even zero makes capture_drops appear, while the default left it out, so whether it was set
  // decides, not its value.
  s.CaptureDrops = 0;
  s.Sessions[0].Tunnel.Add({core::TunnelKind::GRE, 0, true, 7});
  s.Sessions[0].Tunnel.Add({core::TunnelKind::ERSPAN, 2, true, 300});
  j = ordered::parse(JSON().Encode(s));
  const std::vector<std::string> summary = keys(j["summary"]);
  const auto drops = std::find(summary.begin(), summary.end(), "capture_drops");
  ASSERT_NE(drops, summary.end());
  EXPECT_EQ(*(drops - 1), "skipped_frames");
  EXPECT_EQ(j["summary"]["capture_drops"], 0u);
  const std::vector<std::string> session = keys(j["sessions"][0]);
  const auto tunnel = std::find(session.begin(), session.end(), "tunnel");
  ASSERT_NE(tunnel, session.end());
  EXPECT_EQ(*(tunnel - 1), "destination");
  // Tunnel layers are joined by " / " in the order added.
  EXPECT_EQ(j["sessions"][0]["tunnel"], "gre key 7 / erspan ii session 300");
}

TEST(JSONReportTest, DuplicatesAloneOpenAnomaliesWithExplicitZeroLoss) {
  RTPStats s;
  SSRCStats r;
  r.DuplicatePackets = 2;
  s.Sessions = {r};
  s.CalcSummary();
  const std::string doc = JSON().Encode(s);
  // Duplicates alone open the section. total_lost is written as an explicit 0, and the zero PT
  // change, address change and restart members are left out.
  EXPECT_NE(doc.find("  \"anomalies\": {\n    \"total_lost\": 0,\n    \"total_duplicates\": 2,\n"
                     "    \"total_out_of_order\": 0\n  },\n"),
            std::string::npos);
}

TEST(JSONReportTest, NonFiniteFiguresBecomeNullAndTheReportIsKept) {
  RTPStats s;
  SSRCStats r;
  r.ClockRateHz = 8000;
  // A non-finite figure becomes null while every other member is still written. The NaN jitter
  // also carries into avg_jitter_ms.
  r.JitterMs = std::nan("");
  r.BitrateKbps = std::numeric_limits<double>::infinity();
  s.Sessions = {r};
  s.CalcSummary();
  const ordered j = ordered::parse(JSON().Encode(s));
  EXPECT_TRUE(j["sessions"][0]["jitter_ms"].is_null());
  EXPECT_TRUE(j["sessions"][0]["bitrate_kbps"].is_null());
  EXPECT_TRUE(j["summary"]["avg_jitter_ms"].is_null());
  EXPECT_EQ(j["sessions"][0]["packets_received"], 0);
}

TEST(JSONReportTest, WritesOneDocumentAndNothingPerInterval) {
  testing::Pipe out;
  RTPStats s;
  s.Sessions = {session()};
  s.CalcSummary();
  JSON report(out.fd[1]);
  // WriteInterval writes nothing, and WriteFinal writes exactly the Encode text.
  report.WriteInterval(s);
  report.WriteFinal(s);
  EXPECT_EQ(out.Drain(), report.Encode(s));
}

TEST(JSONReportTest, AReportOfManyStreamsIsWrittenInPiecesThatMakeTheWholeDocument) {
  RTPStats s;
  // 400 rows make the document longer than three sink chunks, so WriteFinal has to write it in
  // several pieces.
  for (uint32_t i = 0; i < 400; ++i) {
    SSRCStats r = session();
    r.SSRC = 0x1000 + i;
    s.Sessions.push_back(r);
  }
  s.CalcSummary();
  const std::string whole = JSON().Encode(s);
  ASSERT_GT(whole.size(), 3 * JSONWriter::kSinkChunk);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  JSON report(fileno(file));
  ASSERT_TRUE(report.WriteFinal(s));
  // One spare byte means any output longer than expected shows up as a mismatch instead of being
  // cut off.
  std::string written(whole.size() + 1, '\0');
  // pread from offset 0 reads what was written, wherever the file position now is.
  written.resize(pread(fileno(file), written.data(), written.size(), 0));
  std::fclose(file);
  EXPECT_EQ(written, whole);
}

TEST(JSONReportTest, WriteFailureIsReturned) {
  // Writing to a read-only descriptor fails with EBADF. WriteFinal returns that as an error result
  // with a message, not as success.
  const int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  JSON report(readOnly);
  auto st = report.WriteFinal(RTPStats{});
  close(readOnly);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: bad file descriptor");
}

}  // namespace
}  // namespace kvor::output
