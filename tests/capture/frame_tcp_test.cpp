// TCP segments out of captured frames (signalling over TCP).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/errors.hpp"
#include "capture/frame.hpp"
#include "support/capture_writer.hpp"

namespace kvor::capture {
namespace {

using testing::Bytes;

// Seven printable bytes used as the payload of most segments; every successful extraction must
// hand them back unchanged through p.Data.
const Bytes kPayload = {'S', 'I', 'P', '/', '2', '.', '0'};

TEST(ExtractTCP, Segments) {
  testing::IPv4Header v4;
  // Protocol 6 in the IPv4 header makes the decoder treat what follows as a TCP segment; with any
  // other value it stops with "not TCP packet (protocol N)".
  v4.Protocol = 6;
  testing::IPv6Header v6;
  v6.Protocol = 6;
  v6.Extensions = {{0, 8}};  // hop-by-hop before TCP
  testing::IPv4Header gre;
  // The outer header carries protocol 47, so its payload is decoded as GRE; the addresses reported
  // must then come from the inner header (192.168.1.x), not from the outer header's defaults.
  gre.Protocol = 47;
  testing::IPv4Header inner;
  inner.Src = {192, 168, 1, 1};
  inner.Dst = {192, 168, 1, 2};
  inner.Protocol = 6;
  testing::GreOptions keyed;
  keyed.Key = 7;
  // Flag bytes are compared raw with p.TCPFlags: 0x18 has PSH and ACK set, 0x11 has FIN and ACK
  // set.
  const uint8_t pshAck = 0x18;
  const uint8_t finAck = 0x11;
  struct Case {
    const char* name;
    uint32_t linkType;
    Bytes frame;
    std::string source, destination;
    uint8_t flags;
    Bytes payload;
  };
  // The second case adds TCP options (the trailing 3) and pads the Ethernet frame to 60 bytes, so
  // the one-byte payload must start after the data offset and stop at the IP length. The third
  // case uses link type 101 with a bare IPv6 packet and no link header.
  const std::vector<Case> cases = {
      {"IPv4 in Ethernet", 1,
       testing::EthernetFrame(
           0x0800, testing::IPv4Packet(v4, testing::TcpSegment(5060, 40000, kPayload, 0xFFFFFFF0, pshAck))),
       "10.0.0.1:5060", "10.0.0.2:40000", pshAck, kPayload},
      {"options and Ethernet padding left out",
       1,
       testing::EthernetFrame(
           0x0800, testing::IPv4Packet(v4, testing::TcpSegment(5060, 5060, {'x'}, 0xFFFFFFF0, finAck, 3)), {},
           60),
       "10.0.0.1:5060",
       "10.0.0.2:5060",
       finAck,
       {'x'}},
      {"IPv6 after an extension header", 101,
       testing::IPv6Packet(v6, testing::TcpSegment(5061, 5060, kPayload, 0xFFFFFFF0, pshAck)),
       "[fd00::1]:5061", "[fd00::2]:5060", pshAck, kPayload},
      // Frames walk one decoder: a segment inside a tunnel is found as a
      // datagram there is, by its inner addresses.
      {"inside GRE with a key", 1,
       testing::EthernetFrame(
           0x0800, testing::IPv4Packet(
                       gre, testing::Gre(0x0800,
                                         testing::IPv4Packet(inner, testing::TcpSegment(5060, 40000, kPayload,
                                                                                        0xFFFFFFF0, pshAck)),
                                         keyed))),
       "192.168.1.1:5060", "192.168.1.2:40000", pshAck, kPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Packet p;
    // The link type alone decides how the same bytes are framed: 1 reads an Ethernet header first,
    // 101 starts at the IP header.
    auto st = ExtractTCP(c.linkType, c.frame, p);
    // ASSERT ends this case when extraction fails and prints the decoder's message, so the field
    // checks below never read a Packet that was not filled.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(p.TCP);
    // Addresses print as ip:port, with IPv6 in brackets; in the GRE case they are the inner
    // header's, which shows the walk reached the innermost packet.
    EXPECT_EQ(p.SourceAddr.String(), c.source);
    EXPECT_EQ(p.DestAddr.String(), c.destination);
    // Every case sends sequence 0xFFFFFFF0, just below the 32-bit wrap, so the full unsigned value
    // must come through.
    EXPECT_EQ(p.TCPSequence, 0xFFFFFFF0u);
    EXPECT_EQ(p.TCPFlags, c.flags);
    // Only the bytes after the TCP header and up to the end of the IP payload count, so TCP
    // options and Ethernet padding must not show up here.
    EXPECT_EQ(Bytes(p.Data.begin(), p.Data.end()), c.payload);
  }
}

// A segment carried in VXLAN: an outer UDP datagram holds an Ethernet frame whose IPv4 packet
// holds TCP. The decoder still finds the segment and records in p.Tunnel the tunnel it passed
// through.
TEST(ExtractTCP, TunnelIsNamed) {
  testing::IPv4Header inner;
  inner.Protocol = 6;
  testing::UdpEndpoints vxlanPort;
  // The outer datagram is sent to port 4789, and that port is what sends the decoder into VXLAN
  // here; VNI 42 comes back in the tunnel's name.
  vxlanPort.DstPort = 4789;
  const Bytes frame = testing::EthernetUdp(
      testing::Vxlan(42, testing::EthernetFrame(
                             0x0800, testing::IPv4Packet(inner, testing::TcpSegment(5060, 5060, kPayload)))),
      vxlanPort);
  core::Packet p;
  ASSERT_TRUE(ExtractTCP(1, frame, p));
  EXPECT_TRUE(p.TCP);
  EXPECT_EQ(p.Tunnel.String(), "vxlan vni 42");
  // The same frame read for a UDP datagram: the segment is no datagram.
  core::Packet u;
  // ExtractUDP walks into the same tunnel, and the innermost protocol (6) decides the result, so
  // the outer UDP datagram is not returned in its place.
  auto st = ExtractUDP(1, frame, u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not UDP packet (protocol 6)");
}

TEST(ExtractTCP, FramesWithoutASegment) {
  testing::IPv4Header v4;
  v4.Protocol = 6;
  testing::IPv4Header icmp;
  icmp.Protocol = 1;
  Bytes offset4 = testing::TcpSegment(1, 2, kPayload);
  // Byte 12 holds the data offset in its high nibble, counted in 32-bit words: 4 words is 16
  // bytes, below the 20-byte minimum header.
  offset4[12] = 4 << 4;  // data offset 16 bytes
  Bytes offset15 = testing::TcpSegment(1, 2, kPayload);
  // 15 words is 60 bytes, but the segment has only 20 header bytes plus 7 payload bytes, so the
  // header would run past the end.
  offset15[12] = 15 << 4;  // 60 bytes, more than the segment holds
  struct Case {
    const char* name;
    Bytes frame;
    std::string want;
  };
  // Wraps an IP packet in an Ethernet frame with EtherType 0x0800, as every case except UDP and
  // ARP needs.
  auto eth = [](const Bytes& ip) { return testing::EthernetFrame(0x0800, ip); };
  const std::vector<Case> cases = {
      {"UDP", testing::EthernetUdp(kPayload), "not TCP packet (protocol 17)"},
      {"ICMP", eth(testing::IPv4Packet(icmp, Bytes(16, 0))), "not TCP packet (protocol 1)"},
      {"data offset below 20", eth(testing::IPv4Packet(v4, offset4)),
       "invalid TCP header length 16 (minimum 20)"},
      {"data offset past the segment", eth(testing::IPv4Packet(v4, offset15)), "short buffer"},
      {"header cut at 19 bytes", eth(testing::IPv4Packet(v4, Bytes(19, 0))), "short buffer"},
      {"ARP", testing::ArpFrame(), "not an IP packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Packet p;
    auto st = ExtractTCP(1, c.frame, p);
    // The exact message is the contract here: each reason has its own text, and ARP stops earlier,
    // at "not an IP packet".
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // A failed extraction into a fresh Packet leaves TCP unset.
    EXPECT_FALSE(p.TCP);
  }
}

}  // namespace
}  // namespace kvor::capture

namespace kvor::capture {
namespace {

// Readers that take both walk each frame once: a datagram comes out as
// ExtractUDP gives it (TCP cleared on a record reused from a segment), a
// segment with a payload as ExtractTCP does, anything else as an error.
TEST(ExtractUDPOrTCP, OneWalkForBoth) {
  testing::IPv4Header v4;
  v4.Protocol = 6;
  testing::IPv4Header icmp;
  icmp.Protocol = 1;
  const Bytes segment = testing::EthernetFrame(
      0x0800, testing::IPv4Packet(v4, testing::TcpSegment(5060, 40000, kPayload, 9, 0x18)));
  core::Packet p;
  // A segment with a payload comes out as ExtractTCP gives it, with its sequence (9) and its TCP
  // flag set.
  ASSERT_TRUE(ExtractUDPOrTCP(1, segment, p));
  EXPECT_TRUE(p.TCP);
  EXPECT_EQ(p.TCPSequence, 9u);
  EXPECT_EQ(p.DestAddr.String(), "10.0.0.2:40000");
  EXPECT_EQ(Bytes(p.Data.begin(), p.Data.end()), kPayload);

  const Bytes datagram = testing::EthernetUdp(kPayload);
  // p still holds the segment from the call above, so this read must clear TCP. Otherwise a record
  // reused across reads would keep a stale flag.
  ASSERT_TRUE(ExtractUDPOrTCP(1, datagram, p));
  EXPECT_FALSE(p.TCP);
  core::Packet u;
  // A fresh record read by ExtractUDP is the reference: the combined reader must give the same
  // addresses and payload.
  ASSERT_TRUE(ExtractUDP(1, datagram, u));
  EXPECT_EQ(p.SourceAddr.String(), u.SourceAddr.String());
  EXPECT_EQ(p.DestAddr.String(), u.DestAddr.String());
  EXPECT_EQ(Bytes(p.Data.begin(), p.Data.end()), kPayload);

  struct Case {
    const char* name;
    Bytes frame;
    std::string want;
  };
  // A bare ACK has no payload, so it is not delivered as a segment, and its error is the UDP
  // reader's, naming protocol 6. ICMP and ARP fail with the messages ExtractUDP would give.
  const std::vector<Case> failures = {
      {"bare ACK",
       testing::EthernetFrame(0x0800, testing::IPv4Packet(v4, testing::TcpSegment(1, 2, {}, 0, 0x10))),
       "not UDP packet (protocol 6)"},
      {"ICMP", testing::EthernetFrame(0x0800, testing::IPv4Packet(icmp, Bytes(16, 0))),
       "not UDP packet (protocol 1)"},
      {"ARP", testing::ArpFrame(), "not an IP packet"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    core::Packet f;
    auto st = ExtractUDPOrTCP(1, c.frame, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kvor::capture
