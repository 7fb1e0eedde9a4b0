// Frame decoding through tunnels: every encapsulation gives the inner
// datagram with its own addresses and the tunnel named; nested layers; and
// damaged tunnel headers at their limits, each an error of its own frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "capture/errors.hpp"
#include "capture/frame.hpp"
#include "rtp/header.hpp"
#include "support/capture_writer.hpp"
#include "support/corpus.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::capture {
namespace {

using testing::Bytes;

// The one RTP packet every case below must get back, byte for byte, as pkt.Data once all tunnel
// layers are peeled off.
Bytes Rtp() { return testing::RtpBuilder().ssrc(0x1234).seq(7).payload(Bytes(20, 0xAB)).Build(); }

// The inner datagram: 192.168.1.1:6000 -> 192.168.1.2:7000.
Bytes InnerV4(const Bytes& payload) {
  // Only the addresses are set; the rest of the header comes from IPv4Header's defaults, and
  // Case's default source and dest expect exactly these endpoints.
  testing::IPv4Header h;
  h.Src = {192, 168, 1, 1};
  h.Dst = {192, 168, 1, 2};
  return testing::IPv4Packet(h, testing::UdpDatagram(6000, 7000, payload));
}
// The default IPv6Header is used as is; the cases that carry it expect [fd00::1]:6000 and
// [fd00::2]:7000, so those are its default addresses.
Bytes InnerV6(const Bytes& payload) {
  testing::IPv6Header h;
  return testing::IPv6Packet(h, testing::UdpDatagram(6000, 7000, payload));
}
// Takes a by value so it can append b and return the result without touching the caller's bytes.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Ethernet around InnerV4, for the encapsulations that carry whole frames: VXLAN, Geneve and GRE
// with 0x6558, ERSPAN and the MPLS pseudowire.
Bytes InnerEthernet(const Bytes& payload) { return testing::EthernetFrame(0x0800, InnerV4(payload)); }

// An outer IPv4 packet (10.0.0.1 -> 10.0.0.2) of protocol carrying inner.
Bytes OuterIP(uint8_t protocol, const Bytes& inner) {
  // Only Protocol is set; the cases use 4 (IPv4 inside), 6 (TCP), 17 (UDP), 41 (IPv6 inside) and
  // 47 (GRE).
  testing::IPv4Header h;
  h.Protocol = protocol;
  return testing::IPv4Packet(h, inner);
}
// inner in UDP to port, in IPv4, in Ethernet.
Bytes OverUdp(uint16_t port, const Bytes& inner) {
  // The source port 40000 does not matter; the destination port selects the decoder: 2152 GTP-U,
  // 4789 VXLAN, 6081 Geneve.
  return testing::EthernetFrame(0x0800, OuterIP(17, testing::UdpDatagram(40000, port, inner)));
}
// Protocol 47 makes the outer IPv4 payload a GRE header.
Bytes OverGre(const Bytes& gre) { return testing::EthernetFrame(0x0800, OuterIP(47, gre)); }

// source and dest default to the IPv4 inner endpoints; the IPv6 cases override both with v6 and
// v6dst.
struct Case {
  const char* name;
  Bytes frame;
  std::string tunnel;
  std::string source = "192.168.1.1:6000";
  std::string dest = "192.168.1.2:7000";
};

TEST(Tunnels, EveryEncapsulationYieldsTheInnerDatagramAndNamesItsTunnel) {
  const Bytes p = Rtp();
  testing::GtpOptions withExtensions;
  withExtensions.Sequence = 9;
  withExtensions.Extensions = {Bytes{0x10, 0x05}, Bytes(6, 0x22)};
  testing::GtpOptions withSequence;
  withSequence.Sequence = 1;
  testing::GreOptions everything;
  everything.Checksum = true;
  everything.Key = 0x2A;
  everything.Sequence = 99;
  testing::GreOptions sequenced;
  sequenced.Sequence = 5;
  // Next header 4 makes this IPv6 packet carry IPv4, the IPv6 outer side of ip-in-ip.
  testing::IPv6Header v6OfProtocol4;
  v6OfProtocol4.Protocol = 4;
  const std::string v6 = "[fd00::1]:6000";
  const std::string v6dst = "[fd00::2]:7000";

  // The expected tunnel text names each layer with its identifier; when layers nest, they are
  // joined with " / " from the outermost in, and plain VLAN tags add nothing.
  const std::vector<Case> cases = {
      {"GTP-U", OverUdp(2152, testing::GtpU(0x1a2b, InnerV4(p))), "gtp teid 0x1a2b"},
      {"GTP-U with sequence", OverUdp(2152, testing::GtpU(7, InnerV4(p), withSequence)), "gtp teid 0x7"},
      {"GTP-U with extension headers", OverUdp(2152, testing::GtpU(7, InnerV4(p), withExtensions)),
       "gtp teid 0x7"},
      {"GTP-U IPv6 inside", OverUdp(2152, testing::GtpU(1, InnerV6(p))), "gtp teid 0x1", v6, v6dst},
      {"VXLAN", OverUdp(4789, testing::Vxlan(42, InnerEthernet(p))), "vxlan vni 42"},
      {"VXLAN VLAN inside",
       OverUdp(4789, testing::Vxlan(16777215, testing::EthernetFrame(0x0800, InnerV4(p), {{0x8100, 3}}))),
       "vxlan vni 16777215"},
      {"Geneve Ethernet", OverUdp(6081, testing::Geneve(42, 0x6558, InnerEthernet(p))), "geneve vni 42"},
      {"Geneve IPv4 with options", OverUdp(6081, testing::Geneve(7, 0x0800, InnerV4(p), 8)), "geneve vni 7"},
      {"GRE IPv4", OverGre(testing::Gre(0x0800, InnerV4(p))), "gre"},
      {"GRE key, checksum, sequence", OverGre(testing::Gre(0x0800, InnerV4(p), everything)), "gre key 42"},
      {"GRE Ethernet", OverGre(testing::Gre(0x6558, InnerEthernet(p))), "gre"},
      {"GRE IPv6", OverGre(testing::Gre(0x86DD, InnerV6(p))), "gre", v6, v6dst},
      {"ERSPAN I", OverGre(testing::Gre(0x88BE, InnerEthernet(p))), "erspan i"},
      {"ERSPAN II", OverGre(testing::Gre(0x88BE, testing::ErspanII(300, InnerEthernet(p)), sequenced)),
       "erspan ii session 300"},
      {"ERSPAN III", OverGre(testing::Gre(0x22EB, testing::ErspanIII(5, InnerEthernet(p)), sequenced)),
       "erspan iii session 5"},
      {"ERSPAN III platform subheader",
       OverGre(testing::Gre(0x22EB, testing::ErspanIII(1023, InnerEthernet(p), true), sequenced)),
       "erspan iii session 1023"},
      {"MPLS one label", testing::EthernetFrame(0x8847, testing::MplsStack({100}, InnerV4(p))),
       "mpls label 100"},
      {"MPLS stack", testing::EthernetFrame(0x8847, testing::MplsStack({16, 17, 1048575}, InnerV6(p))),
       "mpls label 1048575", v6, v6dst},
      {"MPLS pseudowire",
       testing::EthernetFrame(0x8847, testing::MplsStack({20}, Cat(Bytes(4, 0), InnerEthernet(p)))),
       "mpls label 20"},
      {"PPPoE IPv4", testing::EthernetFrame(0x8864, testing::PppoeSession(0x11, 0x0021, InnerV4(p))),
       "pppoe session 0x0011"},
      {"PPPoE IPv6 in VLAN",
       testing::EthernetFrame(0x8864, testing::PppoeSession(0xBEEF, 0x0057, InnerV6(p)), {{0x8100, 9}}),
       "pppoe session 0xbeef", v6, v6dst},
      {"IPv4 in IPv4", testing::EthernetFrame(0x0800, OuterIP(4, InnerV4(p))), "ip-in-ip"},
      {"IPv6 in IPv4", testing::EthernetFrame(0x0800, OuterIP(41, InnerV6(p))), "ipv6-in-ip", v6, v6dst},
      {"IPv4 in IPv6", testing::EthernetFrame(0x86DD, testing::IPv6Packet(v6OfProtocol4, InnerV4(p))),
       "ip-in-ip"},
      // Nested: VLAN, GRE, ERSPAN II, Ethernet, VLAN, MPLS, IP, GTP-U.
      {"nested",
       testing::EthernetFrame(
           0x0800,
           OuterIP(47, testing::Gre(0x88BE,
                                    testing::ErspanII(
                                        12, testing::EthernetFrame(
                                                0x8847,
                                                testing::MplsStack(
                                                    {33}, OuterIP(17, testing::UdpDatagram(
                                                                          2152, 2152,
                                                                          testing::GtpU(0xAB, InnerV4(p))))),
                                                {{0x8100, 5}})),
                                    sequenced)),
           {{0x8100, 100}}),
       "erspan ii session 12 / mpls label 33 / gtp teid 0xab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Packet pkt;
    // Every case is an Ethernet frame, so all decoding starts from LinkTypeEthernet.
    auto st = ExtractUDP(LinkTypeEthernet, c.frame, pkt);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(pkt.SourceAddr.String(), c.source);
    EXPECT_EQ(pkt.DestAddr.String(), c.dest);
    // Exact equality shows that no tunnel header byte or trailing byte leaked into the payload.
    EXPECT_EQ(Bytes(pkt.Data.begin(), pkt.Data.end()), p);
    EXPECT_EQ(pkt.Tunnel.String(), c.tunnel);
  }
}

TEST(Tunnels, AFrameWithoutTunnelNamesNoneAfterOneWithIt) {
  core::Packet pkt;
  // pkt is reused on purpose: the first decode leaves a tunnel in it, and the second must clear it
  // instead of keeping it.
  ASSERT_TRUE(ExtractUDP(LinkTypeEthernet, OverUdp(4789, testing::Vxlan(1, InnerEthernet(Rtp()))), pkt));
  EXPECT_FALSE(pkt.Tunnel.Empty());
  ASSERT_TRUE(ExtractUDP(LinkTypeEthernet, testing::EthernetUdp(Rtp()), pkt));
  EXPECT_TRUE(pkt.Tunnel.Empty());
  EXPECT_EQ(pkt.Tunnel.String(), "");
}

// The inner datagram ends where the tunnel's own length says, not at the end
// of the outer frame (Ethernet padding, a trailer).
TEST(Tunnels, TunnelLengthBoundsTheInnerPacket) {
  // A 12-byte datagram, so the inner UDP length is 8 + 12 = 20.
  const Bytes p = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 2};
  // The inner UDP length says 8 + 12; the GTP-U length too; junk after both.
  Bytes gtp = testing::GtpU(3, InnerV4(p));
  // These four bytes sit inside the outer UDP datagram but past the GTP-U length; a decoder that
  // ran to the end of the outer frame would return 16 bytes, not 12.
  gtp.insert(gtp.end(), {9, 9, 9, 9});
  core::Packet pkt;
  ASSERT_TRUE(ExtractUDP(LinkTypeEthernet, OverUdp(2152, gtp), pkt));
  EXPECT_EQ(pkt.Data.size(), p.size());
}

TEST(Tunnels, DamagedTunnelHeadersAreErrorsOfTheirFrame) {
  const Bytes p = Rtp();
  const Bytes gtp = testing::GtpU(1, InnerV4(p));
  testing::GtpOptions v2;
  v2.Version = 2;
  testing::GtpOptions longer;
  // InnerV4(p) is 20 IPv4 + 8 UDP + 32 RTP (12 header, 20 payload) = 60 bytes, so this length of
  // 61 claims one byte more than exists.
  longer.LengthField = static_cast<uint16_t>(InnerV4(p).size() + 1);
  testing::GtpOptions exact;
  // A length of exactly 60 is the boundary; it must decode (checked after the error cases).
  exact.LengthField = static_cast<uint16_t>(InnerV4(p).size());
  testing::GtpOptions echo;
  // Message type 1 carries no user datagram, so the error has its own kind, ErrTunnelNoDatagram,
  // apart from ErrBadTunnel.
  echo.MessageType = 1;
  testing::GtpOptions oneExtension;
  oneExtension.Extensions = {Bytes{1, 2}};
  Bytes badExtension = testing::GtpU(1, InnerV4(p), oneExtension);
  // Byte 12 is the length byte of the first extension header, after the 8-byte fixed header and 4
  // bytes of optional fields; with 0 the walk over extensions could not advance.
  badExtension[12] = 0;  // an extension header of length 0
  testing::GreOptions sequenced;
  sequenced.Sequence = 1;
  testing::GreOptions pptp;
  // GRE version 1 carries PPP (0x880B) here, so the frame is rejected as not IP rather than as a
  // damaged tunnel.
  pptp.Version = 1;
  Bytes deep = InnerV4(p);
  // Nine IPv4-in-IPv4 wraps make nine tunnel layers, one past the limit of 8 named in the expected
  // message.
  for (int i = 0; i < 9; ++i) deep = OuterIP(4, deep);

  // kind is a reference to a shared ErrorKind, so error().is() can compare identity.
  struct Bad {
    const char* name;
    Bytes frame;
    const core::ErrorKind& kind;
    std::string want;
  };
  // The numbers in the messages follow from the bytes: Geneve 0x3F gives 63 option units of 4 =
  // 252 bytes; the MPLS frame ends at 14 + 8 = 22 bytes with no bottom-of-stack bit set; PPPoE has
  // 60 + 2 protocol bytes = 62 after its header; the GTP-U extension case has 4 + 60 = 64 bytes
  // left.
  const std::vector<Bad> cases = {
      {"GTP-U 7 bytes", OverUdp(2152, Bytes(gtp.begin(), gtp.begin() + 7)), ErrBadTunnel,
       "GTP-U header needs 8 bytes, its datagram has 7"},
      {"GTP-U version 2", OverUdp(2152, testing::GtpU(1, InnerV4(p), v2)), ErrBadTunnel,
       "GTP-U version 2 (protocol type 1), want version 1 and protocol type 1"},
      {"GTP-U length one past", OverUdp(2152, testing::GtpU(1, InnerV4(p), longer)), ErrBadTunnel,
       "GTP-U length 61 runs past the 60 bytes after its header"},
      {"GTP-U extension of length 0", OverUdp(2152, badExtension), ErrBadTunnel,
       "GTP-U extension header length 0 does not fit the 64 bytes left"},
      {"GTP-U echo request", OverUdp(2152, testing::GtpU(1, {}, echo)), ErrTunnelNoDatagram,
       "GTP-U message type 1 carries no datagram"},
      {"VXLAN without I flag", OverUdp(4789, testing::Vxlan(1, InnerEthernet(p), false)), ErrBadTunnel,
       "VXLAN flags 0x00 lack the I flag (0x08)"},
      {"VXLAN 7 bytes", OverUdp(4789, Bytes{0x08, 0, 0, 0, 0, 0, 1}), ErrBadTunnel,
       "VXLAN header needs 8 bytes, its datagram has 7"},
      {"Geneve options past the end", OverUdp(6081, Bytes{0x3F, 0, 0x65, 0x58, 0, 0, 1, 0}), ErrBadTunnel,
       "Geneve options of 252 bytes run past the 0 bytes after its header"},
      {"Geneve version 1", OverUdp(6081, Bytes{0x40, 0, 0x65, 0x58, 0, 0, 1, 0}), ErrBadTunnel,
       "Geneve version 1, want 0"},
      {"GRE key cut", OverGre(Bytes{0x20, 0, 0x08, 0, 0, 0}), ErrBadTunnel,
       "GRE header needs 8 bytes, 6 remain"},
      {"GRE version 1 (PPTP)", OverGre(testing::Gre(0x880B, Bytes(20, 0), pptp)), ErrNotIP,
       "not an IP packet"},
      {"ERSPAN II version 2",
       OverGre(testing::Gre(0x88BE, testing::ErspanIII(1, InnerEthernet(p)), sequenced)), ErrBadTunnel,
       "ERSPAN version 2, want 1"},
      {"MPLS without bottom of stack", testing::EthernetFrame(0x8847, Bytes{0, 1, 0, 64, 0, 2, 0, 64}),
       ErrBadTunnel, "MPLS label stack runs past the frame at byte 22 of 22"},
      {"PPPoE length one past",
       testing::EthernetFrame(0x8864, testing::PppoeSession(1, 0x0021, InnerV4(p),
                                                            static_cast<uint16_t>(InnerV4(p).size() + 3))),
       ErrBadTunnel, "PPPoE length 63 does not fit the 62 bytes after its header"},
      {"PPPoE LCP", testing::EthernetFrame(0x8864, testing::PppoeSession(1, 0xC021, Bytes(10, 0))), ErrNotIP,
       "not an IP packet"},
      {"inner frame cut", OverUdp(4789, testing::Vxlan(1, Bytes(10, 0))), ErrShortBuffer, "short buffer"},
      {"inner not UDP", OverGre(testing::Gre(0x0800, OuterIP(6, testing::TcpSegment(1, 2)))), ErrNotUDP,
       "not UDP packet (protocol 6)"},
      {"nine tunnels deep", testing::EthernetFrame(0x0800, deep), ErrBadTunnel,
       "tunnels nested deeper than 8 layers"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    core::Packet pkt;
    auto st = ExtractUDP(LinkTypeEthernet, c.frame, pkt);
    // Every case must fail, and both its kind and its exact message are checked.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(c.kind));
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The limits themselves: the GTP-U length exactly the bytes there are, and
  // eight tunnels deep, decode.
  core::Packet pkt;
  // With the length equal to the 60 bytes present, the bound is inclusive.
  EXPECT_TRUE(ExtractUDP(LinkTypeEthernet, OverUdp(2152, testing::GtpU(1, InnerV4(p), exact)), pkt));
  Bytes eight = InnerV4(p);
  // Eight wraps, exactly the limit, still decode.
  for (int i = 0; i < 8; ++i) eight = OuterIP(4, eight);
  EXPECT_TRUE(ExtractUDP(LinkTypeEthernet, testing::EthernetFrame(0x0800, eight), pkt));
}

// The frames kept in tests/corpus/frame/ (seeds of fuzz/frame_fuzz.cpp, and
// inputs that once broke the decoder, named for what broke): the first byte
// picks the link type as the fuzz target does, the rest is the frame. Under
// the sanitizer build this is the regression run.
TEST(FrameCorpus, EveryKeptFrameDecodesWithinItsBytes) {
  // The order matters: the first input byte picks the link type by index modulo 8, as the fuzz
  // target does, so a kept input starting 0x09 means LinkTypeRaw.
  static constexpr uint32_t kLinkTypes[] = {
      LinkTypeEthernet, LinkTypeRaw,  LinkTypeLinuxSLL, LinkTypeLinuxSLL2,
      LinkTypeNull,     LinkTypeLoop, LinkTypeIPv4,     LinkTypeIPv6,
  };
  testing::ForEachCorpusInput("frame", [](const std::filesystem::path& path) {
    const Bytes input = testing::ReadFile(path.string());
    // An empty file has no selector byte, so there is nothing to decode.
    if (input.empty()) return;
    const uint32_t link = kLinkTypes[input[0] % std::size(kLinkTypes)];
    // frame is a view into input, so the bound checks below compare against the input's own
    // memory.
    const std::span<const uint8_t> frame(input.data() + 1, input.size() - 1);
    // Read for a datagram and for a segment, as the fuzz target does.
    for (auto extract : {&ExtractUDP, &ExtractTCP}) {
      core::Packet pkt;
      auto st = extract(link, frame, pkt);
      // Failing is allowed for any kept input; only a non-empty message is required.
      if (!st) {
        EXPECT_FALSE(st.error().message().empty());
        continue;
      }
      // A successful decode must hand back a view inside the frame's bytes: Data may neither start
      // before the frame nor end past it.
      EXPECT_GE(pkt.Data.data(), frame.data());
      EXPECT_LE(pkt.Data.data() + pkt.Data.size(), frame.data() + frame.size());
    }
  });
}

}  // namespace
}  // namespace kvor::capture
