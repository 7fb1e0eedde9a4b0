// Analysis of captures made from real senders (GStreamer, ffmpeg) on
// loopback, checked against the stream table tshark made of each file. The
// captures live in the shared test data; the tests skip when it is absent.
//
// How the figures relate: tshark counts every RTP packet of a stream and its
// loss from the first packet on, and so do we once the stream has validated
// from its first packet.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "analyze/fixtures.hpp"
#include "support/testing.hpp"

namespace kvor::analyze::test {
namespace {

std::string RealSenders() {
  const std::string root = testing::TestdataDir();
  if (root.empty()) return {};
  const std::string dir = root + "/real-senders";
  return std::filesystem::is_directory(dir) ? dir : std::string{};
}

#define REQUIRE_REAL_SENDERS(dir)        \
  const std::string dir = RealSenders(); \
  if (dir.empty()) GTEST_SKIP() << "shared captures from real senders not found"

// One row of tshark's "RTP Streams" table.
struct TsharkStream {
  uint32_t SSRC = 0;
  uint64_t Packets = 0;
  int64_t Lost = 0;
  double MaxDeltaMs = 0;
  double MinJitterMs = 0;  // -1 when tshark could not measure it
  double MaxJitterMs = 0;
};

std::vector<TsharkStream> ReadTsharkTable(const std::string& path) {
  std::ifstream in(path);
  std::vector<TsharkStream> rows;
  // ... SSRC, payload name (may hold spaces), packets, "lost (percent%)",
  // min/mean/max delta, min/mean/max jitter.
  static const std::regex row(
      R"((0x[0-9A-Fa-f]{8})\s+(.+?)\s+(\d+)\s+(-?\d+) \([^)]*\)\s+[-\d.]+\s+[-\d.]+\s+([-\d.]+)\s+([-\d.]+)\s+[-\d.]+\s+([-\d.]+))");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    rows.push_back({static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16)), std::stoull(m[3].str()),
                    std::stoll(m[4].str()), std::stod(m[5].str()), std::stod(m[6].str()),
                    std::stod(m[7].str())});
  }
  return rows;
}

// Checks the snapshot of a capture against tshark's table beside it.
void ExpectMatchesTshark(const std::string& capture, const output::RTPStats& st) {
  const std::string table = capture.substr(0, capture.rfind('.')) + ".tshark.txt";
  const auto rows = ReadTsharkTable(table);
  ASSERT_FALSE(rows.empty()) << "no stream in " << table;
  ASSERT_EQ(st.Sessions.size(), rows.size());
  uint64_t all = 0;
  for (const auto& t : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << "SSRC 0x" << t.SSRC);
    all += t.Packets;
    const auto* r = Row(st, t.SSRC);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->LostPackets, t.Lost);
    // Without loss or duplicates: every packet is counted, and exactly that
    // many were expected.
    EXPECT_EQ(r->PacketsReceived, t.Packets);
    EXPECT_EQ(r->ExpectedPackets, t.Packets);
    EXPECT_EQ(r->DuplicatePackets, 0u);
    EXPECT_EQ(r->OutOfOrderPackets, 0u);
    // Both follow the interarrival jitter estimator of RFC 3550 A.8, so our
    // final estimate lies within the range tshark saw over the stream.
    if (t.MinJitterMs >= 0 && t.MaxJitterMs > 0) {
      EXPECT_GE(r->JitterMs, t.MinJitterMs - 0.001);
      EXPECT_LE(r->JitterMs, t.MaxJitterMs + 0.001);
      // Both keep the arrival spacing unrounded: the peaks agree to within
      // tshark's rounding to the microsecond.
      EXPECT_NEAR(r->MaxJitter, t.MaxJitterMs, 0.0015);
    }
    EXPECT_GE(r->MaxJitter, r->JitterMs);
    // The largest gap between two packets, as tshark prints it (to the us).
    EXPECT_NEAR(r->MaxDeltaMs, t.MaxDeltaMs, 0.0005);
  }
  EXPECT_EQ(st.RTPPackets, all);
  EXPECT_EQ(st.TotalPackets, st.RTPPackets + st.RTCPPackets + st.UnknownPkts);
}

TEST(RealSenders, PcmuSessionMatchesTsharkInAllThreeCaptures) {
  REQUIRE_REAL_SENDERS(dir);
  const std::vector<std::string> views = {"a_gst_pcmu_rtcp.pcap", "f_gst_pcmu_rtcp_any.pcap",
                                          "f_gst_pcmu_rtcp_dumpcap_lo.pcapng"};
  std::vector<output::RTPStats> stats;
  for (const auto& name : views) {
    SCOPED_TRACE(name);
    stats.push_back(AnalyzeFile(dir + "/" + name));
    const auto& st = stats.back();
    ExpectMatchesTshark(dir + "/" + name, st);
    // 300 PCMU packets and 15 RTCP compounds (sender SR+SDES, receiver
    // RR+SDES); nothing else on the wire.
    EXPECT_EQ(st.RTPPackets, 300u);
    EXPECT_EQ(st.RTCPPackets, 15u);
    EXPECT_EQ(st.UnknownPkts, 0u);
    ASSERT_EQ(st.Sessions.size(), 1u);
    const auto& r = st.Sessions[0];
    EXPECT_EQ(r.SSRC, 0xEB7F99A8u);
    EXPECT_EQ(r.PayloadType, 0);
    EXPECT_EQ(r.ClockRateHz, 8000u);
    EXPECT_EQ(r.Sender.String(), "127.0.0.1:40021");
    EXPECT_EQ(r.Destination.String(), "127.0.0.1:5004");
    EXPECT_TRUE(r.HasRTCP);
    EXPECT_GT(r.RTCPPackets, 0u);
    EXPECT_EQ(r.SourceIPChanges, 0);
    // 20 ms packets over about 5.98 s.
    EXPECT_NEAR(r.PacketsPerSecond, 50.0, 0.5);
    // A steady loopback sender: well under a millisecond of jitter.
    EXPECT_LT(r.JitterMs, 1.0);
  }
  ASSERT_EQ(stats.size(), 3u);
  // One session seen three ways: the same figures from each view. The
  // captures' clocks agree to the microsecond, so rates and jitter agree
  // closely, not bit for bit.
  for (size_t i = 1; i < stats.size(); ++i) {
    SCOPED_TRACE(views[i]);
    const auto& a = stats[0];
    const auto& b = stats[i];
    EXPECT_EQ(b.TotalPackets, a.TotalPackets);
    EXPECT_EQ(b.RTCPPackets, a.RTCPPackets);
    ASSERT_EQ(b.Sessions.size(), 1u);
    const auto& x = a.Sessions[0];
    const auto& y = b.Sessions[0];
    EXPECT_EQ(y.PacketsReceived, x.PacketsReceived);
    EXPECT_EQ(y.BytesReceived, x.BytesReceived);
    EXPECT_EQ(y.ExpectedPackets, x.ExpectedPackets);
    EXPECT_EQ(y.HighestSeqExt, x.HighestSeqExt);
    EXPECT_EQ(y.LostPackets, x.LostPackets);
    EXPECT_EQ(y.RTCPPackets, x.RTCPPackets);
    EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(y.FirstSeen),
              std::chrono::floor<std::chrono::microseconds>(x.FirstSeen));
    EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(y.LastSeen),
              std::chrono::floor<std::chrono::microseconds>(x.LastSeen));
    EXPECT_NEAR(y.PacketsPerSecond, x.PacketsPerSecond, 1e-3);
    EXPECT_NEAR(y.BitrateKbps, x.BitrateKbps, 1e-3);
    EXPECT_NEAR(y.JitterMs, x.JitterMs, 0.01);
  }
}

TEST(RealSenders, Vp8WithTransportFeedbackIsOneCleanVideoStream) {
  REQUIRE_REAL_SENDERS(dir);
  const std::string path = dir + "/b_gst_vp8_hdrext.pcapng";
  const auto st = AnalyzeFile(path);
  ExpectMatchesTshark(path, st);
  EXPECT_EQ(st.RTPPackets, 1013u);
  // 109 SR/RR compounds and 150 transport-wide feedback packets (205/15):
  // all RTCP, none folded into the video stream.
  EXPECT_EQ(st.RTCPPackets, 259u);
  EXPECT_EQ(st.UnknownPkts, 0u);
  ASSERT_EQ(st.Sessions.size(), 1u);
  const auto& r = st.Sessions[0];
  EXPECT_EQ(r.SSRC, 0xDA138900u);
  EXPECT_EQ(r.PayloadType, 96);
  EXPECT_EQ(r.ClockRateHz, 90000u);  // measured: a dynamic type
  EXPECT_EQ(r.LostPackets, 0);
  EXPECT_EQ(r.LossRate, 0);
  EXPECT_EQ(r.OutOfOrderPackets, 0u);
  EXPECT_EQ(r.DuplicatePackets, 0u);
  EXPECT_TRUE(r.HasRTCP);
  // Transport-wide sequence numbers (ID 5) on every packet, and ...
  ASSERT_TRUE(st.ExtensionCounts.contains(5));
  EXPECT_EQ(st.ExtensionCounts.at(5), 1013u);
  // colour space (ID 13) on the 150 packets that end a frame (marker set).
  ASSERT_TRUE(st.ExtensionCounts.contains(13));
  EXPECT_EQ(st.ExtensionCounts.at(13), 150u);
  EXPECT_EQ(st.ExtensionCounts.size(), 2u);
}

TEST(RealSenders, MpegTsOverRtpFromFfmpeg) {
  REQUIRE_REAL_SENDERS(dir);
  const std::string path = dir + "/c_ffmpeg_mpegts.pcap";
  const auto st = AnalyzeFile(path);
  ExpectMatchesTshark(path, st);
  EXPECT_EQ(st.RTPPackets, 277u);
  EXPECT_EQ(st.RTCPPackets, 2u);  // two bare sender reports
  EXPECT_EQ(st.UnknownPkts, 0u);
  ASSERT_EQ(st.Sessions.size(), 1u);
  const auto& r = st.Sessions[0];
  EXPECT_EQ(r.PayloadType, 33);
  EXPECT_EQ(r.ClockRateHz, 90000u);
  // ffmpeg sends its first sender report before the first RTP packet; it
  // is the stream's all the same.
  EXPECT_EQ(r.RTCPPackets, 2u);
  // Every datagram: 12-byte header and seven 188-byte TS packets.
  EXPECT_EQ(r.BytesReceived, 277u * (12 + 7 * 188));
}

}  // namespace
}  // namespace kvor::analyze::test
