/*
 * Checks the Prometheus text encoding of run statistics: label values are quoted and escaped,
 * stream samples carry ssrc, payload_type, sender and destination labels in base units, and some
 * families appear only when their data is present. Each test builds an RTPStats by hand, encodes
 * it with EncodePrometheus and searches the text for exact lines, some with their # TYPE header,
 * so header placement and trailing newlines matter.
 */
#include "output/prometheus.hpp"

#include <gtest/gtest.h>

namespace kvor::output {
namespace {

// Only the quote, the backslash and the newline get a backslash; colons, brackets and the percent
// sign of an IPv6 scope pass through unchanged, and an empty value still gets its pair of quotes.
TEST(Prometheus, LabelValuesAreEscaped) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "127.0.0.1:5004", "\"127.0.0.1:5004\""},
      {"ipv6", "[fe80::1%eth0]:5004", "\"[fe80::1%eth0]:5004\""},
      {"quote backslash newline", "a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\""},
      {"empty", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrometheusLabelValue(c.in), c.want);
  }
}

TEST(Prometheus, StreamSamplesInBaseUnitsWithTheirLabels) {
  RTPStats st;
  st.RTPPackets = 7;
  st.RTCPPackets = 2;
  st.UnknownPkts = 1;
  SSRCStats s;
  s.SSRC = 0xDEADBEEF;
  s.PayloadType = 111;
  s.Sender = core::UDPAddr::V4(10, 0, 0, 1, 4000);
  s.PacketsReceived = 7;
  s.BytesReceived = 1400;
  s.LostPackets = -2;  // more duplicates than losses: no negative counter
  s.ClockRateHz = 48000;
  s.JitterMs = 12.5;
  // MaxJitter 40 must come out as 0.04 seconds, so it is read as milliseconds like JitterMs.
  s.MaxJitter = 40;
  st.Sessions.push_back(s);
  // A stream whose clock is unknown has no jitter samples.
  SSRCStats unknown;
  unknown.SSRC = 2;
  unknown.JitterMs = 3;
  st.Sessions.push_back(unknown);
  const std::string text = EncodePrometheus(st);
  // The SSRC prints as 0x and eight upper-case hex digits, and a destination that was never set
  // prints as an empty label rather than being left out.
  const std::string labels =
      "{ssrc=\"0xDEADBEEF\",payload_type=\"111\",sender=\"10.0.0.1:4000\",destination=\"\"}";
  for (const std::string& line : {
           std::string("kvor_packets_total{kind=\"rtp\"} 7\n"),
           std::string("kvor_packets_total{kind=\"rtcp\"} 2\n"),
           std::string("kvor_packets_total{kind=\"other\"} 1\n"),
           "# TYPE kvor_stream_packets_received_total counter\nkvor_stream_packets_received_total" + labels +
               " 7\n",
           "kvor_stream_bytes_received_total" + labels + " 1400\n",
           "kvor_stream_lost_packets_total" + labels + " 0\n",
           "# TYPE kvor_stream_jitter_seconds gauge\nkvor_stream_jitter_seconds" + labels + " 0.0125\n",
           "kvor_stream_max_jitter_seconds" + labels + " 0.04\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // SSRC 2 is zero-padded to eight digits; that stream still gets its packet counters even though
  // it gets no jitter samples.
  EXPECT_NE(text.find("kvor_stream_packets_received_total{ssrc=\"0x00000002\""), std::string::npos);
  EXPECT_EQ(text.find("jitter_seconds{ssrc=\"0x00000002\""), std::string::npos) << text;
}

TEST(Prometheus, UntrackedStreamsAppearOnlyWhenThereAreAny) {
  RTPStats st;
  // A default RTPStats has no untracked streams, so neither untracked family may be written.
  EXPECT_EQ(EncodePrometheus(st).find("kvor_untracked"), std::string::npos);
  st.UntrackedStreams = 3;
  st.UntrackedPackets = 90;
  const std::string text = EncodePrometheus(st);
  EXPECT_NE(text.find("# TYPE kvor_untracked_streams gauge\nkvor_untracked_streams 3\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("kvor_untracked_packets_total 90\n"), std::string::npos) << text;
}

// An interface capture's kernel drops: a counter, where the source can tell.
TEST(Prometheus, CaptureDropsAppearForSourcesThatCount) {
  RTPStats st;
  EXPECT_EQ(EncodePrometheus(st).find("kvor_capture_drops"), std::string::npos);
  // Assigning even zero makes the family appear, so the field tells a source that cannot count
  // drops from one that counted none.
  st.CaptureDrops = 0;
  EXPECT_NE(
      EncodePrometheus(st).find("# TYPE kvor_capture_drops_total counter\nkvor_capture_drops_total 0\n"),
      std::string::npos);
  st.CaptureDrops = 17;
  EXPECT_NE(EncodePrometheus(st).find("\nkvor_capture_drops_total 17\n"), std::string::npos);
}

}  // namespace
}  // namespace kvor::output
