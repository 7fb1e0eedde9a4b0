// Builders of capture files for tests: the frames inside them (link layer, IP,
// UDP, plus TCP and ARP for negative cases) and writers of classic PCAP (every
// magic, any link type) and PCAPNG (both byte orders, any block, several
// sections). Every field is written one by one in the file's byte order, so a
// test can also write deliberately damaged lengths.
//
//   // Two RTP packets in a little-endian microsecond PCAP, Ethernet link type:
//   PcapWriter w;  // link type 1, PcapMagic::MicroLE
//   w.Add(1'700'000'000'000'000'000, EthernetUdp(RtpBuilder().seq(1).Build()));
//   w.Add(1'700'000'000'020'000'000, EthernetUdp(RtpBuilder().seq(2).Build()));
//   w.Save(dir.File("two.pcap"));
//
//   // The same as PCAPNG with nanosecond timestamps:
//   PcapngWriter n;  // section header, little-endian
//   n.Interface(1, {TsResolOption(9)}).Packet(1'700'000'000'000'000'000, frame);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvor::testing {

using Bytes = std::vector<uint8_t>;
using IPv4Addr = std::array<uint8_t, 4>;
using IPv6Addr = std::array<uint8_t, 16>;

// ---- Frames ----------------------------------------------------------------

// UDP header and payload. lengthField replaces the length (default 8 + payload).
Bytes UdpDatagram(uint16_t srcPort, uint16_t dstPort, const Bytes& payload,
                  std::optional<uint16_t> lengthField = std::nullopt);
// A TCP header (20 bytes and optionWords x 4 bytes of NOP options; SYN
// unless flags say otherwise) followed by payload.
Bytes TcpSegment(uint16_t srcPort, uint16_t dstPort, const Bytes& payload = {}, uint32_t sequence = 1,
                 uint8_t flags = 0x02, uint8_t optionWords = 0);

struct IPv4Header {
  IPv4Addr Src{10, 0, 0, 1};
  IPv4Addr Dst{10, 0, 0, 2};
  uint8_t Protocol = 17;
  Bytes Options;                // after the fixed 20 bytes, zero-padded to 4; raises the header length
  bool MoreFragments = false;   // MF flag
  uint16_t FragmentOffset = 0;  // in 8-byte units
};
Bytes IPv4Packet(const IPv4Header& h, const Bytes& payload);

struct IPv6Extension {
  uint8_t Type = 0;             // 0 hop-by-hop, 43 routing, 60 destination options, 44 fragment
  size_t Length = 8;            // whole header in bytes, a multiple of 8 (a fragment header is always 8)
  uint16_t FragmentOffset = 0;  // fragment header only, in 8-byte units
  bool MoreFragments = false;   // fragment header only
};
struct IPv6Header {
  IPv6Addr Src{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  IPv6Addr Dst{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  uint8_t Protocol = 17;  // the upper-layer protocol after the extension headers
  std::vector<IPv6Extension> Extensions;
};
Bytes IPv6Packet(const IPv6Header& h, const Bytes& payload);

struct VlanTag {
  uint16_t TPID = 0x8100;  // 0x8100 (802.1Q) or 0x88A8 (802.1ad)
  uint16_t VID = 1;
};
// Ethernet II: destination, source, the tags, EtherType, payload; zero-padded
// to padTo bytes (60 is the Ethernet minimum without FCS).
Bytes EthernetFrame(uint16_t etherType, const Bytes& payload, const std::vector<VlanTag>& tags = {},
                    size_t padTo = 0);
Bytes SllFrame(uint16_t protocol, const Bytes& payload);   // Linux cooked v1 (link type 113)
Bytes Sll2Frame(uint16_t protocol, const Bytes& payload);  // Linux cooked v2 (link type 276)
// BSD loopback: 4-byte address family, then payload. Link type 0 stores the
// family in the capturing host's order, 108 in network order (bigEndian).
Bytes LoopbackFrame(uint32_t family, const Bytes& payload, bool bigEndian);
// An Ethernet ARP request (EtherType 0x0806).
Bytes ArpFrame();

struct UdpEndpoints {
  IPv4Addr Src{10, 0, 0, 1};
  uint16_t SrcPort = 5000;
  IPv4Addr Dst{10, 0, 0, 2};
  uint16_t DstPort = 5004;
};
// The usual case: payload as UDP in IPv4 in Ethernet.
Bytes EthernetUdp(const Bytes& payload, const UdpEndpoints& e = {});

// ---- Tunnels -----------------------------------------------------------------
//
// Encapsulation headers and what they carry, each field written in network
// order. Put the result where the tunnel travels: in UDP to its port
// (GtpU 2152, Vxlan 4789, Geneve 6081), in IP as protocol 47 (Gre), after
// an EtherType (MplsStack 0x8847, PppoeSession 0x8864).

// GTP-U G-PDU (message type 0xFF unless messageType says otherwise) carrying
// an IP packet. sequence adds the optional fields (S flag); extensions adds
// one extension header per entry (its content padded to fill 4-byte units).
struct GtpOptions {
  uint8_t MessageType = 0xFF;
  std::optional<uint16_t> Sequence;
  std::vector<Bytes> Extensions;        // contents, each padded so the header is a multiple of 4
  std::optional<uint16_t> LengthField;  // replaces the length (default: the bytes after the first 8)
  uint8_t Version = 1;
};
Bytes GtpU(uint32_t teid, const Bytes& ipPacket, const GtpOptions& o = {});
// VXLAN header (I flag set unless validVNI is false) and an Ethernet frame.
Bytes Vxlan(uint32_t vni, const Bytes& ethernetFrame, bool validVNI = true);
// Geneve header with optionBytes of options (a multiple of 4) and the
// inner packet of protocolType (0x6558 Ethernet, 0x0800 IPv4, 0x86DD IPv6).
Bytes Geneve(uint32_t vni, uint16_t protocolType, const Bytes& inner, size_t optionBytes = 0);
struct GreOptions {
  bool Checksum = false;
  std::optional<uint32_t> Key;
  std::optional<uint32_t> Sequence;
  uint8_t Version = 0;
};
Bytes Gre(uint16_t protocolType, const Bytes& inner, const GreOptions& o = {});
// ERSPAN type II (8 bytes) and type III (12, or 20 with the platform
// subheader) headers before a mirrored Ethernet frame; put them in Gre with
// protocol type 0x88BE (type II, with a GRE sequence number) or 0x22EB.
Bytes ErspanII(uint16_t session, const Bytes& ethernetFrame);
Bytes ErspanIII(uint16_t session, const Bytes& ethernetFrame, bool platformSubheader = false);
// An MPLS label stack (first label on top; the last has S set) before inner.
Bytes MplsStack(const std::vector<uint32_t>& labels, const Bytes& inner);
// A PPPoE session header and the PPP protocol field (0x0021 IPv4, 0x0057
// IPv6) before an IP packet. lengthField replaces PPPoE's length.
Bytes PppoeSession(uint16_t session, uint16_t pppProtocol, const Bytes& ipPacket,
                   std::optional<uint16_t> lengthField = std::nullopt);

// ---- Classic PCAP ----------------------------------------------------------

enum class PcapMagic { MicroLE, MicroBE, NanoLE, NanoBE };

class PcapWriter {
 public:
  // Writes the 24-byte file header (version 2.4). linkType is written as the
  // whole 32-bit word.
  explicit PcapWriter(uint32_t linkType = 1, PcapMagic magic = PcapMagic::MicroLE, uint32_t snapLen = 262144);
  // A record captured at unixNanos (truncated to microseconds in a microsecond file).
  PcapWriter& Add(int64_t unixNanos, const Bytes& frame);
  // A record with every header field as given, followed by data (which need
  // not be capturedLength bytes long): for damaged lengths.
  PcapWriter& AddRaw(uint32_t seconds, uint32_t fraction, uint32_t capturedLength, uint32_t originalLength,
                     const Bytes& data);
  // Raw bytes at the end of the file (a cut-short record, garbage).
  PcapWriter& Append(const Bytes& raw);
  const Bytes& Data() const { return out_; }
  void Save(const std::string& path) const;

 private:
  bool bigEndian_;
  bool nano_;
  Bytes out_;
};

// ---- PCAPNG ----------------------------------------------------------------

struct PcapngOption {
  uint16_t Code = 0;
  Bytes Value;
};
// if_tsresol (code 9): 6 = microseconds, 9 = nanoseconds, 0x80 | n = 2^-n s.
PcapngOption TsResolOption(uint8_t resolution);
// A text option (if_name 2, opt_comment 1, shb_hardware 2, ...).
PcapngOption TextOption(uint16_t code, const std::string& text);

class PcapngWriter {
 public:
  // Starts the file with a section header block in the given byte order.
  explicit PcapngWriter(bool bigEndian = false, const std::vector<PcapngOption>& shbOptions = {});
  // A further section header; the blocks after it use its byte order.
  PcapngWriter& Section(bool bigEndian, const std::vector<PcapngOption>& options = {});
  // Interface description block (type 1).
  PcapngWriter& Interface(uint16_t linkType, const std::vector<PcapngOption>& options = {},
                          uint32_t snapLen = 262144);
  // Enhanced packet block (type 6); timestamp in the interface's units
  // (microseconds unless its if_tsresol says otherwise).
  PcapngWriter& Packet(uint64_t timestamp, const Bytes& frame, uint32_t interfaceId = 0,
                       const std::vector<PcapngOption>& options = {});
  // An enhanced packet block whose captured-length field says capturedLength
  // while data (padded to 4) is what the block holds: for damaged lengths.
  PcapngWriter& PacketWithCapturedLength(uint64_t timestamp, const Bytes& data, uint32_t capturedLength);
  PcapngWriter& SimplePacket(const Bytes& frame);                               // type 3
  PcapngWriter& NameResolution();                                               // type 4, one IPv4 entry
  PcapngWriter& InterfaceStatistics(uint32_t interfaceId, uint64_t timestamp);  // type 5
  // Any block, correctly framed around body (padded to 4).
  PcapngWriter& Block(uint32_t type, const Bytes& body);
  // A block whose length fields are written as given around body (not padded);
  // the trailing length defaults to totalLength.
  PcapngWriter& RawBlock(uint32_t type, uint32_t totalLength, const Bytes& body,
                         std::optional<uint32_t> trailingLength = std::nullopt);
  PcapngWriter& Append(const Bytes& raw);
  const Bytes& Data() const { return out_; }
  void Save(const std::string& path) const;

 private:
  void sectionHeader(const std::vector<PcapngOption>& options);
  Bytes optionBytes(const std::vector<PcapngOption>& options) const;
  bool bigEndian_;
  Bytes out_;
};

}  // namespace kvor::testing
