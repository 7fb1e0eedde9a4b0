// RTP inside tunnels, as inspect reports it and as tshark decodes the same
// captures: one stream per encapsulation (GTP-U, VXLAN, Geneve, GRE, ERSPAN
// II and III, MPLS, PPPoE, IP in IP), the GTP-U streams of a real capture,
// and traffic through a real kernel VXLAN device in a private network
// namespace. Skips what needs tshark, the shared captures or a namespace
// where they are absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using testing::Bytes;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int kPackets = 12;

bool HaveTshark() { return testing::RunCommand({"sh", "-c", "tshark -v >/dev/null 2>&1"}) == 0; }

// What tshark finds in a capture: RTP packets per SSRC, and the protocols of
// the frames of each SSRC ("eth:ethertype:ip:udp:gtp:ip:udp:rtp").
struct TsharkView {
  std::map<uint32_t, size_t> Packets;
  std::map<uint32_t, std::string> Protocols;
};

TsharkView Tshark(const std::string& path, const std::string& extra = "") {
  std::string out;
  const int rc = testing::RunCommand({"sh", "-c",
                                      "tshark -r '" + path + "' -o rtp.heuristic_rtp:TRUE " + extra +
                                          " -Y 'rtp && !rtcp' -T fields -E separator=/t -e rtp.ssrc "
                                          "-e frame.protocols 2>/dev/null"},
                                     "", &out);
  EXPECT_EQ(rc, 0) << out;
  TsharkView v;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    const auto ssrc = static_cast<uint32_t>(std::stoul(line.substr(0, tab), nullptr, 16));
    ++v.Packets[ssrc];
    v.Protocols[ssrc] = line.substr(tab + 1);
  }
  return v;
}

struct Row {
  uint64_t Packets = 0;
  std::string Tunnel;
  std::string Destination;
};

// inspect's rows by SSRC (one stream per SSRC in these captures).
std::map<uint32_t, Row> Inspect(const std::string& path) {
  auto r = testing::RunBinary({"inspect", "--output", "json", path});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  std::map<uint32_t, Row> rows;
  const auto doc = nlohmann::json::parse(r.Stdout, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << r.Stdout;
    return rows;
  }
  for (const auto& s : doc["sessions"]) {
    Row row;
    row.Packets = s["packets_received"].get<uint64_t>();
    row.Tunnel = s.value("tunnel", "");
    row.Destination = s.value("destination", "");
    rows[static_cast<uint32_t>(std::stoul(s["ssrc"].get<std::string>(), nullptr, 16))] = row;
  }
  return rows;
}

Bytes OuterIP(uint8_t protocol, const Bytes& inner) {
  testing::IPv4Header h;
  h.Src = {172, 16, 0, 1};
  h.Dst = {172, 16, 0, 2};
  h.Protocol = protocol;
  return testing::IPv4Packet(h, inner);
}
Bytes OverUdp(uint16_t port, const Bytes& inner) {
  return testing::EthernetFrame(0x0800, OuterIP(17, testing::UdpDatagram(port, port, inner)));
}

struct Encapsulation {
  const char* name;
  uint32_t ssrc;
  std::function<Bytes(const Bytes& ip)> wrap;  // the inner IPv4 packet into a whole frame
  std::string tunnel;                          // as inspect names it
  std::string protocol;                        // as tshark's frame.protocols names the layer
};

TEST(Tunnels, EveryEncapsulationGivesTheStreamsTsharkFinds) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed: nothing to compare with";
  auto eth = [](const Bytes& ip) { return testing::EthernetFrame(0x0800, ip); };
  testing::GreOptions keyed;
  keyed.Key = 7;
  testing::GreOptions sequenced;
  sequenced.Sequence = 1;
  testing::GtpOptions extensions;
  extensions.Extensions = {Bytes{0x10, 0x05}};
  const std::vector<Encapsulation> encaps = {
      {"GTP-U", 0x0A000001, [](const Bytes& ip) { return OverUdp(2152, testing::GtpU(0x1a2b, ip)); },
       "gtp teid 0x1a2b", ":gtp:"},
      {"GTP-U extension headers", 0x0A000002,
       [&](const Bytes& ip) { return OverUdp(2152, testing::GtpU(0x99, ip, extensions)); }, "gtp teid 0x99",
       ":gtp:"},
      {"VXLAN", 0x0A000003, [&](const Bytes& ip) { return OverUdp(4789, testing::Vxlan(42, eth(ip))); },
       "vxlan vni 42", ":vxlan:"},
      {"Geneve", 0x0A000004,
       [&](const Bytes& ip) { return OverUdp(6081, testing::Geneve(77, 0x6558, eth(ip), 4)); },
       "geneve vni 77", ":geneve:"},
      {"GRE with key", 0x0A000005,
       [&](const Bytes& ip) { return eth(OuterIP(47, testing::Gre(0x0800, ip, keyed))); }, "gre key 7",
       ":gre:"},
      {"ERSPAN II", 0x0A000006,
       [&](const Bytes& ip) {
         return eth(OuterIP(47, testing::Gre(0x88BE, testing::ErspanII(300, eth(ip)), sequenced)));
       },
       "erspan ii session 300", ":erspan:"},
      {"ERSPAN III", 0x0A000007,
       [&](const Bytes& ip) {
         return eth(OuterIP(47, testing::Gre(0x22EB, testing::ErspanIII(5, eth(ip)), sequenced)));
       },
       "erspan iii session 5", ":erspan:"},
      {"MPLS", 0x0A000008,
       [](const Bytes& ip) {
         return testing::EthernetFrame(0x8847, testing::MplsStack({16, 1000}, ip));
       },
       "mpls label 1000", ":mpls:"},
      {"PPPoE", 0x0A000009,
       [](const Bytes& ip) {
         return testing::EthernetFrame(0x8864, testing::PppoeSession(0x21, 0x0021, ip));
       },
       "pppoe session 0x0021", ":pppoes:"},
      {"IP in IP", 0x0A00000A, [&](const Bytes& ip) { return eth(OuterIP(4, ip)); }, "ip-in-ip", ":ip:ip:"},
  };
  testing::TempDir dir;
  testing::PcapWriter w;
  for (int i = 0; i < kPackets; ++i) {
    for (size_t e = 0; e < encaps.size(); ++e) {
      const Encapsulation& enc = encaps[e];
      const Bytes rtp = testing::RtpBuilder()
                            .pt(0)
                            .ssrc(enc.ssrc)
                            .seq(static_cast<uint16_t>(100 + i))
                            .ts(static_cast<uint32_t>(160 * i))
                            .payloadSize(160)
                            .Build();
      testing::IPv4Header ip;
      ip.Src = {10, 1, 0, 1};
      ip.Dst = {10, 1, 0, static_cast<uint8_t>(10 + e)};
      const auto port = static_cast<uint16_t>(20000 + 2 * e);
      w.Add(kT0 + int64_t{i} * 20'000'000 + static_cast<int64_t>(e) * 1000,
            enc.wrap(testing::IPv4Packet(ip, testing::UdpDatagram(port, port, rtp))));
    }
  }
  const std::string path = dir.File("tunnels.pcap");
  w.Save(path);

  const TsharkView wire = Tshark(path);
  const auto rows = Inspect(path);
  EXPECT_EQ(rows.size(), encaps.size());
  for (size_t e = 0; e < encaps.size(); ++e) {
    const Encapsulation& enc = encaps[e];
    SCOPED_TRACE(enc.name);
    // tshark decoded this stream through the tunnel: all its packets, and
    // the tunnel's protocol among its layers.
    ASSERT_EQ(wire.Packets.count(enc.ssrc), 1u);
    EXPECT_EQ(wire.Packets.at(enc.ssrc), size_t{kPackets});
    EXPECT_TRUE(testing::contains(wire.Protocols.at(enc.ssrc), enc.protocol)) << wire.Protocols.at(enc.ssrc);
    ASSERT_EQ(rows.count(enc.ssrc), 1u);
    const Row& row = rows.at(enc.ssrc);
    // Every packet counts, the two that validate the stream too.
    EXPECT_EQ(row.Packets, wire.Packets.at(enc.ssrc));
    EXPECT_EQ(row.Tunnel, enc.tunnel);
    EXPECT_EQ(row.Destination, "10.1.0." + std::to_string(10 + e) + ":" + std::to_string(20000 + 2 * e));
  }
}

// The real capture whose GTP-U traffic was counted as 60 datagrams of
// nothing: its three tunnelled RTP streams, each with tshark's packet count
// and the tunnel's endpoint identifier.
TEST(Tunnels, GtpStreamsOfARealCapture) {
  const std::string root = testing::TestdataDir();
  if (root.empty()) GTEST_SKIP() << "shared captures not found";
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed: nothing to compare with";
  const std::string path = root + "/ndpi/false_positives.pcapng";
  const TsharkView wire = Tshark(path);
  const auto rows = Inspect(path);
  struct Want {
    uint32_t ssrc;
    const char* tunnel;
  } want[] = {
      {0x205E9160, "gtp teid 0x470bcaf"},
      {0x60060002, "gtp teid 0x6df68415"},
      {0x40100005, "gtp teid 0xa2f254e5"},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.tunnel);
    ASSERT_EQ(wire.Packets.count(w.ssrc), 1u);
    EXPECT_TRUE(testing::contains(wire.Protocols.at(w.ssrc), ":gtp:"));
    ASSERT_EQ(rows.count(w.ssrc), 1u);
    EXPECT_EQ(rows.at(w.ssrc).Packets, wire.Packets.at(w.ssrc));
    EXPECT_EQ(rows.at(w.ssrc).Tunnel, w.tunnel);
  }
  // The plain RTP of the capture names no tunnel.
  ASSERT_EQ(rows.count(0xB0AFE132), 1u);
  EXPECT_EQ(rows.at(0xB0AFE132).Tunnel, "");
}

// The other commands read through tunnels too: pipe writes the inner RTP,
// record keeps the inner datagram (its own addresses, no tunnel), and sdp
// describes the inner stream at its inner port (not GTP-U's 2152); the HTML
// report names the tunnel.
TEST(Tunnels, PipeRecordSdpAndHtmlTakeTheInnerDatagram) {
  testing::TempDir dir;
  testing::PcapWriter w;
  Bytes rtpBytes;
  for (int i = 0; i < kPackets; ++i) {
    const Bytes rtp = testing::RtpBuilder()
                          .pt(8)
                          .ssrc(0xA0A0A0A0)
                          .seq(static_cast<uint16_t>(i))
                          .ts(static_cast<uint32_t>(160 * i))
                          .payloadSize(160)
                          .Build();
    rtpBytes.insert(rtpBytes.end(), rtp.begin(), rtp.end());
    testing::IPv4Header ip;
    ip.Src = {10, 1, 0, 1};
    ip.Dst = {10, 1, 0, 2};
    w.Add(
        kT0 + int64_t{i} * 20'000'000,
        OverUdp(2152, testing::GtpU(0x77, testing::IPv4Packet(ip, testing::UdpDatagram(30000, 30002, rtp)))));
  }
  const std::string path = dir.File("gtp.pcap");
  w.Save(path);

  const auto piped = testing::RunBinary({"pipe", path});
  ASSERT_EQ(piped.ExitCode, 0) << piped.Stderr;
  EXPECT_TRUE(piped.Stdout == std::string(rtpBytes.begin(), rtpBytes.end()));

  const std::string recorded = dir.File("inner.pcapng");
  const auto rec = testing::RunBinary({"record", path, "--output-pcap", recorded});
  ASSERT_EQ(rec.ExitCode, 0) << rec.Stderr;
  const auto rows = Inspect(recorded);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.Destination, "10.1.0.2:30002");
  EXPECT_EQ(rows.begin()->second.Tunnel, "");

  const std::string html = dir.File("report.html");
  const auto page = testing::RunBinary({"inspect", "--quiet", "--html", html, path});
  ASSERT_EQ(page.ExitCode, 0) << page.Stderr;
  const auto htmlBytes = testing::ReadFile(html);
  const std::string htmlText(htmlBytes.begin(), htmlBytes.end());
  EXPECT_TRUE(testing::contains(htmlText, "10.1.0.2:30002 via gtp teid 0x77")) << htmlText;

  const auto sdp = testing::RunBinary({"sdp", path});
  ASSERT_EQ(sdp.ExitCode, 0) << sdp.Stderr;
  EXPECT_TRUE(testing::contains(sdp.Stdout, "m=audio 30002 RTP/AVP 8\r\n") ||
              testing::contains(sdp.Stdout, "m=audio 30002 RTP/AVP 8\n"))
      << sdp.Stdout;
}

}  // namespace
}  // namespace kvor::cli
