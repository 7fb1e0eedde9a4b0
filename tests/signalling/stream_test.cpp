#include "signalling/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sip_builder.hpp"

namespace kvor::signalling {
namespace {

using testing::SipDialog;
using testing::SipRequest;

// One direction of one connection; segments carry consecutive sequence
// numbers unless a test says otherwise.
struct Connection {
  SIPStreamReassembler& r;
  std::vector<std::string>& out;
  core::UDPAddr src = core::UDPAddr::V4(10, 0, 0, 1, 5060);
  core::UDPAddr dst = core::UDPAddr::V4(10, 0, 0, 2, 5060);
  uint32_t seq = 0xFFFFFF00;  // wraps within the test

  void send(const std::string& bytes, bool closes = false) { sendAt(seq, bytes, closes); }
  void sendAt(uint32_t sequence, const std::string& bytes, bool closes = false) {
    core::Packet s;
    s.SourceAddr = src;
    s.DestAddr = dst;
    s.TCP = true;
    s.TCPSequence = sequence;
    s.TCPFlags = closes ? core::kTCPFlagFIN : 0;
    s.Data = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    r.Consume(s, [this](std::span<const uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
    seq = sequence + static_cast<uint32_t>(bytes.size());
  }
};

class StreamTest : public ::testing::Test {
 protected:
  SIPStreamReassembler r;
  std::vector<std::string> out;
  Connection conn{r, out};
  std::string invite = SipRequest("INVITE", SipDialog{}, "v=0\r\nm=audio 4000 RTP/AVP 0\r\n");
  std::string bye = SipRequest("BYE", SipDialog{});
};

TEST_F(StreamTest, WholeMessagesAndKeepAlives) {
  conn.send(invite);
  conn.send("\r\n\r\n" + bye + invite);
  EXPECT_EQ(out, (std::vector<std::string>{invite, bye, invite}));
  EXPECT_EQ(r.Waiting(), 0u);
  EXPECT_EQ(r.Malformed(), 0u);
}

TEST_F(StreamTest, MessageOverConsecutiveSegments) {
  // Cut inside the start line, the head and the body; a message and the
  // start of the next share a segment.
  const std::string both = invite + bye;
  conn.send(both.substr(0, 10));
  conn.send(both.substr(10, 200));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.Waiting(), 1u);
  conn.send(both.substr(210, invite.size() - 215));
  conn.send(both.substr(invite.size() - 5, 30));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], invite);
  conn.send(both.substr(invite.size() + 25));
  EXPECT_EQ(out, (std::vector<std::string>{invite, bye}));
  EXPECT_EQ(r.Waiting(), 0u);
  EXPECT_EQ(r.Malformed(), 0u);
}

TEST_F(StreamTest, RetransmissionsAndOverlapsAreReadOnce) {
  const uint32_t start = conn.seq;
  conn.send(invite.substr(0, 100));
  conn.sendAt(start, invite.substr(0, 100));   // the same segment again
  conn.sendAt(start + 50, invite.substr(50));  // overlaps 50 bytes taken
  EXPECT_EQ(out, (std::vector<std::string>{invite}));
  EXPECT_EQ(r.Malformed(), 0u);
}

TEST_F(StreamTest, HoleDropsThePendingMessage) {
  conn.send(invite.substr(0, 100));
  conn.sendAt(conn.seq + 7, invite.substr(107));  // 7 bytes never captured
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.Malformed(), 1u);
  // The connection reads on from the next message.
  conn.send(bye);
  EXPECT_EQ(out, (std::vector<std::string>{bye}));
}

TEST_F(StreamTest, ConnectionsAreApart) {
  Connection other{r, out};
  other.src.Port = 40000;
  conn.send(invite.substr(0, 60));
  other.send(bye.substr(0, 30));
  other.send(bye.substr(30));
  conn.send(invite.substr(60));
  EXPECT_EQ(out, (std::vector<std::string>{bye, invite}));
}

TEST_F(StreamTest, WhatIsNotSIPOrCannotBeCompleted) {
  // Another protocol: dropped without counting.
  conn.send("\x16\x03\x01\x02\x00 TLS handshake");
  conn.send("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(r.Malformed(), 0u);
  EXPECT_EQ(r.Waiting(), 0u);

  // Damaged SIP after a good message.
  conn.send(bye + "INVITE sip:b@b SIP/2.0\r\nno colon here\r\n\r\n");
  EXPECT_EQ(out, (std::vector<std::string>{bye}));
  EXPECT_EQ(r.Malformed(), 1u);

  // Closed in the middle of a message.
  conn.send(invite.substr(0, 100));
  conn.send(invite.substr(100, 20), true);
  EXPECT_EQ(r.Malformed(), 2u);
  EXPECT_EQ(r.Waiting(), 0u);

  // A head that never ends outgrows its limit.
  conn.send("INVITE sip:b@b SIP/2.0\r\n");
  for (int i = 0; i < 40 && r.Waiting() != 0; ++i) conn.send("X-Pad: " + std::string(1000, 'p') + "\r\n");
  EXPECT_EQ(r.Waiting(), 0u);
  EXPECT_EQ(r.Malformed(), 3u);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(StreamTest, BodyBeyondTheBufferIsDropped) {
  SipDialog d;
  const std::string big = SipRequest("MESSAGE", d, std::string(65500, 'b'));
  // Delivered whole from one segment, the size is no matter.
  conn.send(big);
  ASSERT_EQ(out.size(), 1u);
  // In pieces, the message cannot wait in a 64 KiB buffer.
  conn.send(big.substr(0, 1000));
  for (size_t at = 1000; at < big.size(); at += 1000) conn.send(big.substr(at, 1000));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_GE(r.Malformed(), 1u);
}

TEST_F(StreamTest, OldestWaitingConnectionMakesRoom) {
  for (size_t i = 0; i <= SIPStreamReassembler::kMaxConnections; ++i) {
    Connection c{r, out};
    c.src.Port = static_cast<int>(10000 + i);
    c.send(invite.substr(0, 40));
  }
  EXPECT_EQ(r.Waiting(), SIPStreamReassembler::kMaxConnections);
  EXPECT_EQ(r.Malformed(), 1u);
}

}  // namespace
}  // namespace kvor::signalling
