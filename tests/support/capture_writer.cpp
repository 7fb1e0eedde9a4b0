/*
 * Builds the bytes of test captures: link-layer frames, IP and transport headers, tunnel
 * encapsulations, and whole classic PCAP and PCAPNG files. Every builder appends fields through
 * Put, which writes each integer in one chosen byte order into a growing Bytes. Frame and tunnel
 * builders always use network order via be(), while the two writers use the order chosen at
 * construction, or by Section for PCAPNG. Builders nest, for example UDP inside IPv4Packet inside
 * EthernetFrame, as EthernetUdp does. PcapWriter writes its file header when constructed and one
 * record per Add or AddRaw; PcapngWriter frames every block through Block or RawBlock.
 */
#include "support/capture_writer.hpp"

#include <fstream>
#include <stdexcept>

namespace kvor::testing {

namespace {

// Appends fields in one byte order, one by one.
struct Put {
  // Held by reference, so a Put must not outlive the vector; every builder makes it on a local
  // Bytes.
  Bytes& out;
  // Affects only u16 and u32; u8 and bytes copy their input unchanged.
  bool bigEndian;

  void u8(uint8_t v) { out.push_back(v); }
  // Example: 0x1234 is written as 12 34 big-endian and 34 12 little-endian.
  void u16(uint16_t v) {
    if (bigEndian) {
      u8(static_cast<uint8_t>(v >> 8));
      u8(static_cast<uint8_t>(v));
    } else {
      u8(static_cast<uint8_t>(v));
      u8(static_cast<uint8_t>(v >> 8));
    }
  }
  // Built from two u16 halves, so 0x01020304 becomes 01 02 03 04 big-endian and 04 03 02 01
  // little-endian.
  void u32(uint32_t v) {
    if (bigEndian) {
      u16(static_cast<uint16_t>(v >> 16));
      u16(static_cast<uint16_t>(v));
    } else {
      u16(static_cast<uint16_t>(v));
      u16(static_cast<uint16_t>(v >> 16));
    }
  }
  void bytes(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
  template <size_t N>
  void bytes(const std::array<uint8_t, N>& b) {
    out.insert(out.end(), b.begin(), b.end());
  }
  void zeros(size_t n) { out.insert(out.end(), n, 0); }
  // Zeros up to the next multiple of 4: len 5 adds 3, len 8 adds (4 - 0) % 4 = 0 rather than 4.
  void pad4(size_t len) { zeros((4 - len % 4) % 4); }
};

Put be(Bytes& out) { return Put{out, true}; }

// One's-complement sum of big-endian 16-bit words, carries folded back in (0x1FFFE becomes 0xFFFE
// + 1 = 0xFFFF), then inverted. A trailing odd byte would be skipped, but IPv4Packet always passes
// a header whose length is a multiple of 4.
uint16_t ipv4Checksum(const Bytes& header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2)
    sum += static_cast<uint32_t>((header[i] << 8) | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Fixed addresses shared by every Ethernet, SLL and ARP frame built here.
constexpr std::array<uint8_t, 6> kDstMAC{0x02, 0, 0, 0, 0, 0x02};
constexpr std::array<uint8_t, 6> kSrcMAC{0x02, 0, 0, 0, 0, 0x01};

// Truncates any existing file; the stream check after write also catches a failed open, since a
// stream that never opened stays failed.
void save(const Bytes& data, const std::string& path) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace

Bytes UdpDatagram(uint16_t srcPort, uint16_t dstPort, const Bytes& payload,
                  std::optional<uint16_t> lengthField) {
  Bytes out;
  Put p = be(out);
  p.u16(srcPort);
  p.u16(dstPort);
  // Defaults to the 8-byte header plus payload; an explicit value lets a test write a wrong
  // length.
  p.u16(lengthField.value_or(static_cast<uint16_t>(8 + payload.size())));
  p.u16(0);  // checksum: none
  p.bytes(payload);
  return out;
}

Bytes TcpSegment(uint16_t srcPort, uint16_t dstPort, const Bytes& payload, uint32_t sequence, uint8_t flags,
                 uint8_t optionWords) {
  Bytes out;
  Put p = be(out);
  p.u16(srcPort);
  p.u16(dstPort);
  p.u32(sequence);
  p.u32(0);                                            // acknowledgment number
  // Upper nibble is the header length in 32-bit words: optionWords 2 gives 7 << 4 = 0x70, a
  // 28-byte header.
  p.u8(static_cast<uint8_t>((5 + optionWords) << 4));  // data offset in words
  p.u8(flags);
  p.u16(65535);                                          // window
  p.u16(0);                                              // checksum
  p.u16(0);                                              // urgent pointer
  // Options are filled with byte 0x01 (NOP), so any number of words parses.
  out.insert(out.end(), size_t{optionWords} * 4, 0x01);  // NOP options
  p.bytes(payload);
  return out;
}

Bytes IPv4Packet(const IPv4Header& h, const Bytes& payload) {
  Bytes options = h.Options;
  // Options are rounded up to whole words: 3 bytes become 4, 5 become 8.
  options.resize((options.size() + 3) / 4 * 4, 0);
  size_t headerLen = 20 + options.size();
  Bytes out;
  Put p = be(out);
  // Version 4 in the high nibble, header length in words in the low one: 20 bytes give 0x45, 24
  // give 0x46.
  p.u8(static_cast<uint8_t>(0x40 | (headerLen / 4)));
  p.u8(0);  // DSCP/ECN
  p.u16(static_cast<uint16_t>(headerLen + payload.size()));
  p.u16(0x1234);  // identification
  // MF is bit 0x2000 and the offset keeps its low 13 bits: offset 185 with MF gives 0x20B9.
  p.u16(static_cast<uint16_t>((h.MoreFragments ? 0x2000 : 0) | (h.FragmentOffset & 0x1FFF)));
  p.u8(64);  // TTL
  p.u8(h.Protocol);
  p.u16(0);  // checksum, filled below
  p.bytes(h.Src);
  p.bytes(h.Dst);
  p.bytes(options);
  // Computed over the header alone while its checksum field is still zero, then stored big-endian
  // at bytes 10 and 11, before the payload is appended.
  uint16_t sum = ipv4Checksum(out);
  out[10] = static_cast<uint8_t>(sum >> 8);
  out[11] = static_cast<uint8_t>(sum);
  p.bytes(payload);
  return out;
}

// The extension chain is built first because the payload length in the fixed header must include
// it.
Bytes IPv6Packet(const IPv6Header& h, const Bytes& payload) {
  Bytes ext;
  Put e = be(ext);
  for (size_t i = 0; i < h.Extensions.size(); ++i) {
    const IPv6Extension& x = h.Extensions[i];
    // Each extension's first byte names the header after it; the last names h.Protocol, and the
    // fixed header names the first extension.
    uint8_t next = i + 1 < h.Extensions.size() ? h.Extensions[i + 1].Type : h.Protocol;
    e.u8(next);
    // Fragment header, 8 bytes: next header, reserved, offset shifted past the three low bits with
    // M in bit 0, identification.
    if (x.Type == 44) {
      e.u8(0);  // reserved
      e.u16(static_cast<uint16_t>((x.FragmentOffset << 3) | (x.MoreFragments ? 1 : 0)));
      e.u32(0xABCD);  // identification
    } else {
      // Length is rounded down to a multiple of 8 with a minimum of 8 (20 becomes 16, 5 becomes
      // 8). Next header, length byte, PadN type and PadN length take 4 bytes, and len - 4 zeros
      // make up the rest.
      size_t len = x.Length < 8 ? 8 : x.Length / 8 * 8;
      e.u8(static_cast<uint8_t>(len / 8 - 1));
      e.u8(1);  // a PadN option filling the rest
      e.u8(static_cast<uint8_t>(len - 4));
      e.zeros(len - 4);
    }
  }
  Bytes out;
  Put p = be(out);
  p.u32(0x60000000);  // version 6, traffic class 0, flow label 0
  // Payload length counts the extension headers as well as the payload.
  p.u16(static_cast<uint16_t>(ext.size() + payload.size()));
  p.u8(h.Extensions.empty() ? h.Protocol : h.Extensions.front().Type);
  p.u8(64);  // hop limit
  p.bytes(h.Src);
  p.bytes(h.Dst);
  p.bytes(ext);
  p.bytes(payload);
  return out;
}

// Each tag goes between the source address and EtherType as TPID then VID with priority bits zero;
// padTo only grows a short frame and never cuts one.
Bytes EthernetFrame(uint16_t etherType, const Bytes& payload, const std::vector<VlanTag>& tags,
                    size_t padTo) {
  Bytes out;
  Put p = be(out);
  p.bytes(kDstMAC);
  p.bytes(kSrcMAC);
  for (const VlanTag& t : tags) {
    p.u16(t.TPID);
    p.u16(t.VID & 0x0FFF);
  }
  p.u16(etherType);
  p.bytes(payload);
  if (out.size() < padTo) out.resize(padTo, 0);
  return out;
}

// 16-byte header: the 8-byte address field holds the 6-byte MAC and 2 zero bytes.
Bytes SllFrame(uint16_t protocol, const Bytes& payload) {
  Bytes out;
  Put p = be(out);
  p.u16(0);  // packet type: to us
  p.u16(1);  // ARPHRD_ETHER
  p.u16(6);  // address length
  p.bytes(kSrcMAC);
  p.zeros(2);  // address padded to 8
  p.u16(protocol);
  p.bytes(payload);
  return out;
}

// 20-byte header with the protocol first.
Bytes Sll2Frame(uint16_t protocol, const Bytes& payload) {
  Bytes out;
  Put p = be(out);
  p.u16(protocol);
  p.u16(0);  // reserved
  p.u32(1);  // interface index
  p.u16(1);  // ARPHRD_ETHER
  p.u8(0);   // packet type: to us
  p.u8(6);   // address length
  p.bytes(kSrcMAC);
  p.zeros(2);
  p.bytes(payload);
  return out;
}

// Unlike the other frame builders, takes its byte order from the caller.
Bytes LoopbackFrame(uint32_t family, const Bytes& payload, bool bigEndian) {
  Bytes out;
  Put p{out, bigEndian};
  p.u32(family);
  p.bytes(payload);
  return out;
}

// The 28-byte ARP body plus the 14-byte Ethernet header make 42 bytes, padded with 18 zeros to 60.
Bytes ArpFrame() {
  Bytes arp;
  Put p = be(arp);
  p.u16(1);       // hardware: Ethernet
  p.u16(0x0800);  // protocol: IPv4
  p.u8(6);
  p.u8(4);
  p.u16(1);  // request
  p.bytes(kSrcMAC);
  p.bytes(IPv4Addr{10, 0, 0, 1});
  p.zeros(6);
  p.bytes(IPv4Addr{10, 0, 0, 2});
  return EthernetFrame(0x0806, arp, {}, 60);
}

Bytes EthernetUdp(const Bytes& payload, const UdpEndpoints& e) {
  IPv4Header ip;
  ip.Src = e.Src;
  ip.Dst = e.Dst;
  return EthernetFrame(0x0800, IPv4Packet(ip, UdpDatagram(e.SrcPort, e.DstPort, payload)));
}

// ---- Tunnels -----------------------------------------------------------------

Bytes GtpU(uint32_t teid, const Bytes& ipPacket, const GtpOptions& o) {
  // The optional fields, present with a sequence number or extension
  // headers: sequence (2), N-PDU number (1), next extension type (1); then
  // each extension header: length in 4-byte units (1), content padded, next
  // extension type (1).
  constexpr uint8_t kPDUSessionContainer = 0x85;
  Bytes optional;
  Put q = be(optional);
  if (o.Sequence || !o.Extensions.empty()) {
    q.u16(o.Sequence.value_or(0));
    q.u8(0);
    q.u8(o.Extensions.empty() ? 0 : kPDUSessionContainer);
    for (size_t i = 0; i < o.Extensions.size(); ++i) {
      const Bytes& ext = o.Extensions[i];
      // Each extension spans its length byte, content and next-type byte, rounded up to 4: 2
      // content bytes give 4 (length unit 1), 3 give 8 with 3 zero bytes of padding.
      const size_t len = (ext.size() + 2 + 3) / 4 * 4;
      q.u8(static_cast<uint8_t>(len / 4));
      q.bytes(ext);
      q.zeros(len - 2 - ext.size());
      // Next-extension type of this header; 0 ends the chain after the last.
      q.u8(i + 1 < o.Extensions.size() ? kPDUSessionContainer : 0);
    }
  }
  Bytes out;
  Put p = be(out);
  // Version 1 gives 0x30; S adds 0x02 and E adds 0x04, so both give 0x36.
  auto flags = static_cast<uint8_t>(o.Version << 5 | 0x10);  // version, protocol type GTP
  if (o.Sequence) flags |= 0x02;
  if (!o.Extensions.empty()) flags |= 0x04;
  p.u8(flags);
  p.u8(o.MessageType);
  // Counts everything after the mandatory 8-byte header: the optional fields, extensions and the
  // IP packet.
  p.u16(o.LengthField.value_or(static_cast<uint16_t>(optional.size() + ipPacket.size())));
  p.u32(teid);
  p.bytes(optional);
  p.bytes(ipPacket);
  return out;
}

Bytes Vxlan(uint32_t vni, const Bytes& ethernetFrame, bool validVNI) {
  Bytes out;
  Put p = be(out);
  p.u8(validVNI ? 0x08 : 0x00);  // flags: I
  p.zeros(3);
  // VNI fills the upper 24 bits and the low byte stays zero; bits of vni above 24 are shifted out.
  p.u32(vni << 8);  // VNI (24 bits), reserved
  p.bytes(ethernetFrame);
  return out;
}

Bytes Geneve(uint32_t vni, uint16_t protocolType, const Bytes& inner, size_t optionBytes) {
  Bytes out;
  Put p = be(out);
  // Option length counts 4-byte words; the loop below writes one header-only option for each 4
  // bytes.
  p.u8(static_cast<uint8_t>(optionBytes / 4));  // version 0, option length
  p.u8(0);                                      // O, C, reserved
  p.u16(protocolType);
  p.u32(vni << 8);
  for (size_t i = 0; i < optionBytes; i += 4) {
    // Option class 0x0101, type 1, length 0 words: a 4-byte option.
    p.u16(0x0101);
    p.u8(1);
    p.u8(0);
  }
  p.bytes(inner);
  return out;
}

Bytes Gre(uint16_t protocolType, const Bytes& inner, const GreOptions& o) {
  Bytes out;
  Put p = be(out);
  // C is 0x8000, K 0x2000, S 0x1000, version the low 3 bits; with Key and Sequence the flags are
  // 0x3000 and the header 12 bytes.
  uint16_t flags = o.Version & 0x7;
  if (o.Checksum) flags |= 0x8000;
  if (o.Key) flags |= 0x2000;
  if (o.Sequence) flags |= 0x1000;
  p.u16(flags);
  p.u16(protocolType);
  // Optional words follow the flag order: checksum, key, sequence.
  if (o.Checksum) p.u32(0);  // checksum (not verified by readers here), reserved
  if (o.Key) p.u32(*o.Key);
  if (o.Sequence) p.u32(*o.Sequence);
  p.bytes(inner);
  return out;
}

Bytes ErspanII(uint16_t session, const Bytes& ethernetFrame) {
  Bytes out;
  Put p = be(out);
  p.u16(0x1000);                                   // version 1, VLAN 0
  // Session is masked to its 10-bit field so larger values cannot spill into the flag bits.
  p.u16(static_cast<uint16_t>(session & 0x03FF));  // COS 0, En 0, T 0, session
  p.u32(7);                                        // reserved, index 7
  p.bytes(ethernetFrame);
  return out;
}

Bytes ErspanIII(uint16_t session, const Bytes& ethernetFrame, bool platformSubheader) {
  Bytes out;
  Put p = be(out);
  p.u16(0x2000);                                   // version 2, VLAN 0
  p.u16(static_cast<uint16_t>(session & 0x03FF));  // COS 0, BSO 0, T 0, session
  p.u32(0x01020304);                               // timestamp
  p.u16(0);                                        // SGT
  // The low bit (O) tells readers that the 8-byte platform subheader follows.
  p.u16(platformSubheader ? 1 : 0);                // P 0, FT 0 (Ethernet), HW ID 0, D 0, Gra 0, O
  if (platformSubheader) {
    p.u32(0x0C000000);  // platform ID 3, port ID etc.
    p.u32(0);
  }
  p.bytes(ethernetFrame);
  return out;
}

Bytes MplsStack(const std::vector<uint32_t>& labels, const Bytes& inner) {
  Bytes out;
  Put p = be(out);
  for (size_t i = 0; i < labels.size(); ++i) {
    const bool bottom = i + 1 == labels.size();
    // Label in the top 20 bits, S bit 0x100 on the bottom entry only, TTL 64: label 100 at the
    // bottom gives 0x00064140.
    p.u32(labels[i] << 12 | (bottom ? 0x100u : 0u) | 64u);  // label, TC 0, S, TTL 64
  }
  p.bytes(inner);
  return out;
}

Bytes PppoeSession(uint16_t session, uint16_t pppProtocol, const Bytes& ipPacket,
                   std::optional<uint16_t> lengthField) {
  Bytes out;
  Put p = be(out);
  p.u8(0x11);  // version 1, type 1
  p.u8(0);     // code: session data
  p.u16(session);
  // Counts the 2-byte PPP protocol field plus the packet.
  p.u16(lengthField.value_or(static_cast<uint16_t>(2 + ipPacket.size())));
  p.u16(pppProtocol);
  p.bytes(ipPacket);
  return out;
}

// ---- Classic PCAP ----------------------------------------------------------

PcapWriter::PcapWriter(uint32_t linkType, PcapMagic magic, uint32_t snapLen)
    : bigEndian_(magic == PcapMagic::MicroBE || magic == PcapMagic::NanoBE),
      nano_(magic == PcapMagic::NanoLE || magic == PcapMagic::NanoBE) {
  // Magic is written in the chosen order so a reader can tell byte order and resolution from it.
  Put p{out_, bigEndian_};
  p.u32(nano_ ? 0xA1B23C4D : 0xA1B2C3D4);
  p.u16(2);  // major version
  p.u16(4);  // minor version
  p.u32(0);  // time-zone correction
  p.u32(0);  // timestamp accuracy
  p.u32(snapLen);
  p.u32(linkType);
}

// Example: 1'700'000'000'123'456'789 gives 1700000000 seconds and 123456789 ns, or 123456 in a
// microsecond file.
PcapWriter& PcapWriter::Add(int64_t unixNanos, const Bytes& frame) {
  auto sec = static_cast<uint32_t>(unixNanos / 1000000000);
  auto ns = static_cast<uint32_t>(unixNanos % 1000000000);
  auto len = static_cast<uint32_t>(frame.size());
  return AddRaw(sec, nano_ ? ns : ns / 1000, len, len, frame);
}

PcapWriter& PcapWriter::AddRaw(uint32_t seconds, uint32_t fraction, uint32_t capturedLength,
                               uint32_t originalLength, const Bytes& data) {
  Put p{out_, bigEndian_};
  p.u32(seconds);
  p.u32(fraction);
  p.u32(capturedLength);
  p.u32(originalLength);
  p.bytes(data);
  return *this;
}

PcapWriter& PcapWriter::Append(const Bytes& raw) {
  out_.insert(out_.end(), raw.begin(), raw.end());
  return *this;
}

void PcapWriter::Save(const std::string& path) const { save(out_, path); }

// ---- PCAPNG ----------------------------------------------------------------

PcapngOption TsResolOption(uint8_t resolution) { return PcapngOption{9, Bytes{resolution}}; }

// Value has no terminator or padding; optionBytes pads it.
PcapngOption TextOption(uint16_t code, const std::string& text) {
  return PcapngOption{code, Bytes(text.begin(), text.end())};
}

PcapngWriter::PcapngWriter(bool bigEndian, const std::vector<PcapngOption>& shbOptions)
    : bigEndian_(bigEndian) {
  sectionHeader(shbOptions);
}

// Switches byte order for this header and every later block.
PcapngWriter& PcapngWriter::Section(bool bigEndian, const std::vector<PcapngOption>& options) {
  bigEndian_ = bigEndian;
  sectionHeader(options);
  return *this;
}

void PcapngWriter::sectionHeader(const std::vector<PcapngOption>& options) {
  Bytes body;
  Put p{body, bigEndian_};
  p.u32(0x1A2B3C4D);  // byte-order magic
  p.u16(1);           // major version
  p.u16(0);           // minor version
  p.u32(0xFFFFFFFF);  // section length: unknown (-1 as 64 bits)
  p.u32(0xFFFFFFFF);
  p.bytes(optionBytes(options));
  Block(0x0A0D0D0A, body);
}

// Each option is code, length and value padded to 4, then an end-of-options entry; an empty list
// writes nothing, so no lone terminator appears.
Bytes PcapngWriter::optionBytes(const std::vector<PcapngOption>& options) const {
  Bytes out;
  if (options.empty()) return out;
  Put p{out, bigEndian_};
  for (const PcapngOption& o : options) {
    p.u16(o.Code);
    p.u16(static_cast<uint16_t>(o.Value.size()));
    p.bytes(o.Value);
    p.pad4(o.Value.size());
  }
  p.u16(0);  // opt_endofopt
  p.u16(0);
  return out;
}

PcapngWriter& PcapngWriter::Interface(uint16_t linkType, const std::vector<PcapngOption>& options,
                                      uint32_t snapLen) {
  Bytes body;
  Put p{body, bigEndian_};
  p.u16(linkType);
  p.u16(0);  // reserved
  p.u32(snapLen);
  p.bytes(optionBytes(options));
  return Block(1, body);
}

PcapngWriter& PcapngWriter::Packet(uint64_t timestamp, const Bytes& frame, uint32_t interfaceId,
                                   const std::vector<PcapngOption>& options) {
  Bytes body;
  Put p{body, bigEndian_};
  p.u32(interfaceId);
  // 64-bit timestamp is split high word first; the frame is padded to 4 before any options.
  p.u32(static_cast<uint32_t>(timestamp >> 32));
  p.u32(static_cast<uint32_t>(timestamp));
  p.u32(static_cast<uint32_t>(frame.size()));  // captured length
  p.u32(static_cast<uint32_t>(frame.size()));  // original length
  p.bytes(frame);
  p.pad4(frame.size());
  p.bytes(optionBytes(options));
  return Block(6, body);
}

PcapngWriter& PcapngWriter::PacketWithCapturedLength(uint64_t timestamp, const Bytes& data,
                                                     uint32_t capturedLength) {
  Bytes body;
  Put p{body, bigEndian_};
  // Interface 0, no options, and both length fields set to capturedLength regardless of
  // data.size().
  p.u32(0);
  p.u32(static_cast<uint32_t>(timestamp >> 32));
  p.u32(static_cast<uint32_t>(timestamp));
  p.u32(capturedLength);
  p.u32(capturedLength);
  p.bytes(data);
  p.pad4(data.size());
  return Block(6, body);
}

PcapngWriter& PcapngWriter::SimplePacket(const Bytes& frame) {
  Bytes body;
  Put p{body, bigEndian_};
  // Simple packets carry only the original length, with no interface id or timestamp.
  p.u32(static_cast<uint32_t>(frame.size()));  // original length
  p.bytes(frame);
  p.pad4(frame.size());
  return Block(3, body);
}

PcapngWriter& PcapngWriter::NameResolution() {
  Bytes body;
  Put p{body, bigEndian_};
  const std::string name = "media.example";
  p.u16(1);  // nrb_record_ipv4
  // Record value is the 4-byte address, the name and its NUL: 18 bytes, padded to 20.
  p.u16(static_cast<uint16_t>(4 + name.size() + 1));
  p.bytes(IPv4Addr{10, 0, 0, 1});
  p.bytes(Bytes(name.begin(), name.end()));
  p.u8(0);
  p.pad4(4 + name.size() + 1);
  p.u16(0);  // nrb_record_end
  p.u16(0);
  return Block(4, body);
}

PcapngWriter& PcapngWriter::InterfaceStatistics(uint32_t interfaceId, uint64_t timestamp) {
  Bytes body;
  Put p{body, bigEndian_};
  p.u32(interfaceId);
  p.u32(static_cast<uint32_t>(timestamp >> 32));
  p.u32(static_cast<uint32_t>(timestamp));
  return Block(5, body);
}

PcapngWriter& PcapngWriter::Block(uint32_t type, const Bytes& body) {
  Bytes padded = body;
  // Total adds 12 for type and both length fields: a 13-byte body pads to 16, total 28.
  padded.resize((padded.size() + 3) / 4 * 4, 0);
  return RawBlock(type, static_cast<uint32_t>(12 + padded.size()), padded);
}

PcapngWriter& PcapngWriter::RawBlock(uint32_t type, uint32_t totalLength, const Bytes& body,
                                     std::optional<uint32_t> trailingLength) {
  // No padding or consistency check, so mismatched or short lengths reach the file as given.
  Put p{out_, bigEndian_};
  p.u32(type);
  p.u32(totalLength);
  p.bytes(body);
  p.u32(trailingLength.value_or(totalLength));
  return *this;
}

PcapngWriter& PcapngWriter::Append(const Bytes& raw) {
  out_.insert(out_.end(), raw.begin(), raw.end());
  return *this;
}

void PcapngWriter::Save(const std::string& path) const { save(out_, path); }

}  // namespace kvor::testing
