#include "export/pcapng_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/byte_store.hpp"
#include "core/format.hpp"

namespace kvor::exporter {

namespace {

// ---- blocks -----------------------------------------------------------------
//
// Every block: block type (4) | block total length (4) | body | block total length (4),
// little-endian, each block a multiple of 4 bytes long.

constexpr uint32_t kSectionHeaderType = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescType = 1;
constexpr uint32_t kEnhancedPacketType = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kLinkTypeRaw = 101;  // raw IP: the packet starts with its IPv4 or IPv6 header
constexpr uint16_t kOptEndOfOpt = 0;
constexpr uint16_t kOptTsResol = 9;
constexpr uint8_t kTsResolNanos = 9;  // 10^-9 s

constexpr size_t kSectionHeaderLen = 28;
constexpr size_t kInterfaceDescLen = 32;  // 20 + if_tsresol option (8) + end of options (4)
constexpr size_t kPacketBlockFixed = 32;  // 28 before the packet data, 4 after it

// Section header: byte-order magic (4) | major 1 (2) | minor 0 (2) |
// section length -1 (8, not specified); no options.
void sectionHeader(uint8_t* b) {
  core::StoreU32LE(b, kSectionHeaderType);
  core::StoreU32LE(b + 4, kSectionHeaderLen);
  core::StoreU32LE(b + 8, kByteOrderMagic);
  core::StoreU16LE(b + 12, 1);
  core::StoreU16LE(b + 14, 0);
  std::memset(b + 16, 0xFF, 8);
  core::StoreU32LE(b + 24, kSectionHeaderLen);
}

// Interface description: link type (2) | reserved (2) | snap length (4) |
// if_tsresol: code 9 (2), length 1 (2), value 9, 3 padding bytes |
// opt_endofopt (4).
void interfaceDesc(uint8_t* b, uint32_t snapLen) {
  core::StoreU32LE(b, kInterfaceDescType);
  core::StoreU32LE(b + 4, kInterfaceDescLen);
  core::StoreU16LE(b + 8, kLinkTypeRaw);
  core::StoreU16LE(b + 10, 0);
  core::StoreU32LE(b + 12, snapLen);
  core::StoreU16LE(b + 16, kOptTsResol);
  core::StoreU16LE(b + 18, 1);
  b[20] = kTsResolNanos;
  std::memset(b + 21, 0, 3);
  core::StoreU16LE(b + 24, kOptEndOfOpt);
  core::StoreU16LE(b + 26, 0);
  core::StoreU32LE(b + 28, kInterfaceDescLen);
}

// ---- IP and UDP headers -----------------------------------------------------

constexpr size_t kIPv4Header = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kUDPHeader = 8;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTTL = 64;
constexpr uint16_t kIPv4DontFragment = 0x4000;
constexpr size_t kMaxIPPacket = 65535;  // IPv4 total length / IPv6 payload length field

// Who sent the datagram to whom, in one address family.
struct Endpoints {
  bool v6 = false;
  std::array<uint8_t, 16> src{};
  std::array<uint8_t, 16> dst{};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
};

Endpoints endpointsOf(const core::Packet& pkt) {
  Endpoints e;
  const core::UDPAddr& s = pkt.SourceAddr;
  const core::UDPAddr& d = pkt.DestAddr;
  // IPv4 (or IPv4-mapped) senders and senders of no known address are IPv4.
  e.v6 = s.IPLen == 16 && !s.IsV4Mapped();
  if (e.v6) {
    e.src = s.IP;
    if (d.IPLen == 16 && !d.IsV4Mapped()) e.dst = d.IP;
  } else {
    if (s.IsV4()) std::ranges::copy(s.V4Bytes(), e.src.begin());
    if (d.IsV4()) std::ranges::copy(d.V4Bytes(), e.dst.begin());
  }
  e.srcPort = static_cast<uint16_t>(s.Port);
  e.dstPort = static_cast<uint16_t>(d.Port != 0 ? d.Port : s.Port);
  return e;
}

// The 16-bit one's-complement sum of RFC 1071 over bytes, added to acc
// (not yet folded); an odd last byte counts as its high half.
uint64_t onesSum(const uint8_t* p, size_t n, uint64_t acc) {
  for (; n >= 2; p += 2, n -= 2) acc += static_cast<uint64_t>((p[0] << 8) | p[1]);
  if (n == 1) acc += static_cast<uint64_t>(p[0] << 8);
  return acc;
}

uint16_t fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// IPv4 header (RFC 791), no options:
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-------+-------+---------------+-------------------------------+
// |Version|  IHL  |Type of Service|          Total Length         |
// +-------+-------+---------------+-----+-------------------------+
// |         Identification        |Flags|      Fragment Offset    |
// +---------------+---------------+-----+-------------------------+
// |  Time to Live |    Protocol   |         Header Checksum       |
// +---------------+---------------+-------------------------------+
// |                 Source Address | Destination Address           |
// An atomic datagram (DF set, offset 0) may carry identification 0 (RFC 6864).
void ipv4Header(uint8_t* h, const Endpoints& e, size_t totalLen) {
  h[0] = 0x45;
  h[1] = 0;
  core::StoreU16BE(h + 2, static_cast<uint16_t>(totalLen));
  core::StoreU16BE(h + 4, 0);
  core::StoreU16BE(h + 6, kIPv4DontFragment);
  h[8] = kTTL;
  h[9] = kProtoUDP;
  core::StoreU16BE(h + 10, 0);
  std::memcpy(h + 12, e.src.data(), 4);
  std::memcpy(h + 16, e.dst.data(), 4);
  core::StoreU16BE(h + 10, static_cast<uint16_t>(~fold(onesSum(h, kIPv4Header, 0))));
}

// IPv6 header (RFC 8200): version 6, traffic class and flow label 0, payload
// length, next header, hop limit, source and destination addresses.
void ipv6Header(uint8_t* h, const Endpoints& e, size_t payloadLen) {
  core::StoreU32BE(h, 0x60000000);
  core::StoreU16BE(h + 4, static_cast<uint16_t>(payloadLen));
  h[6] = kProtoUDP;
  h[7] = kTTL;
  std::memcpy(h + 8, e.src.data(), 16);
  std::memcpy(h + 24, e.dst.data(), 16);
}

// UDP header (RFC 768): source port | destination port | length | checksum.
// Over IPv6 the checksum covers the pseudo-header (source, destination,
// upper-layer length, next header), the UDP header and the payload; a sum of
// 0 is sent as 0xFFFF, since 0 would mean "no checksum" (RFC 8200 8.1).
void udpHeader(uint8_t* u, const Endpoints& e, std::span<const uint8_t> payload) {
  const size_t udpLen = kUDPHeader + payload.size();
  core::StoreU16BE(u, e.srcPort);
  core::StoreU16BE(u + 2, e.dstPort);
  core::StoreU16BE(u + 4, static_cast<uint16_t>(udpLen));
  core::StoreU16BE(u + 6, 0);
  if (!e.v6) return;
  uint64_t acc = onesSum(e.src.data(), 16, 0);
  acc = onesSum(e.dst.data(), 16, acc);
  acc += udpLen + kProtoUDP;
  acc = onesSum(u, kUDPHeader, acc);
  acc = onesSum(payload.data(), payload.size(), acc);
  uint16_t sum = static_cast<uint16_t>(~fold(acc));
  core::StoreU16BE(u + 6, sum == 0 ? 0xFFFF : sum);
}

}  // namespace

core::Result<std::unique_ptr<PCAPNGWriter>> NewPCAPNGWriter(const std::string& path, uint32_t snapLen,
                                                            core::WriteMode mode) {
  auto file = core::FileWriter::Create(path, mode);
  if (!file) return core::Fail(file.error());
  std::unique_ptr<PCAPNGWriter> w(
      new PCAPNGWriter(std::move(*file), snapLen == 0 ? kDefaultSnapLen : snapLen));
  // Both header blocks in one write: the file is never left holding only the first.
  std::array<uint8_t, kSectionHeaderLen + kInterfaceDescLen> headers{};
  sectionHeader(headers.data());
  interfaceDesc(headers.data() + kSectionHeaderLen, w->snapLen_);
  if (auto st = w->file_->Write(headers); !st) return core::Fail(st.error());
  return w;
}

PCAPNGWriter::PCAPNGWriter(std::unique_ptr<core::FileWriter> file, uint32_t snapLen)
    : file_(std::move(file)), snapLen_(snapLen) {}

PCAPNGWriter::~PCAPNGWriter() { (void)Close(); }

// Enhanced packet block:
//   interface ID 0 (4) | timestamp high (4) | timestamp low (4) |
//   captured length C (4) | original length (4) | C bytes of packet, zero-padded to 4
// The timestamp counts nanoseconds since the Unix epoch (the interface's if_tsresol).
core::Status PCAPNGWriter::WritePacket(const core::Packet& pkt) {
  const Endpoints e = endpointsOf(pkt);
  const size_t ipHeader = e.v6 ? kIPv6Header : kIPv4Header;
  // IPv4 counts its header in the total length; IPv6 counts only what follows it.
  const size_t maxPayload = kMaxIPPacket - kUDPHeader - (e.v6 ? 0 : kIPv4Header);
  if (pkt.Data.size() > maxPayload) {
    return core::Fail(core::Format("datagram of %zu bytes does not fit in an %s packet (at most %zu)",
                                   pkt.Data.size(), e.v6 ? "IPv6" : "IPv4", maxPayload));
  }
  const size_t packetLen = ipHeader + kUDPHeader + pkt.Data.size();
  const size_t captured = std::min<size_t>(packetLen, snapLen_);
  const size_t padded = (captured + 3) & ~size_t{3};
  const size_t total = kPacketBlockFixed + padded;

  // The whole IP packet is built in place, then cut to the snapshot length:
  // padding and the trailing length overwrite whatever lies past it.
  block_.resize(kPacketBlockFixed + std::max(packetLen, padded));
  uint8_t* b = block_.data();
  uint8_t* ip = b + 28;
  if (e.v6) {
    ipv6Header(ip, e, kUDPHeader + pkt.Data.size());
  } else {
    ipv4Header(ip, e, packetLen);
  }
  udpHeader(ip + ipHeader, e, pkt.Data);
  if (!pkt.Data.empty()) std::memcpy(ip + ipHeader + kUDPHeader, pkt.Data.data(), pkt.Data.size());
  std::memset(ip + captured, 0, padded - captured);

  const uint64_t ts = static_cast<uint64_t>(std::max<int64_t>(core::UnixNanos(pkt.ReceivedAt), 0));
  core::StoreU32LE(b, kEnhancedPacketType);
  core::StoreU32LE(b + 4, static_cast<uint32_t>(total));
  core::StoreU32LE(b + 8, 0);
  core::StoreU32LE(b + 12, static_cast<uint32_t>(ts >> 32));
  core::StoreU32LE(b + 16, static_cast<uint32_t>(ts));
  core::StoreU32LE(b + 20, static_cast<uint32_t>(captured));
  core::StoreU32LE(b + 24, static_cast<uint32_t>(packetLen));
  core::StoreU32LE(b + total - 4, static_cast<uint32_t>(total));
  return file_->Write(std::span<const uint8_t>(block_).first(total));
}

core::Status PCAPNGWriter::Flush() { return file_->Flush(); }

core::Status PCAPNGWriter::Close() { return file_->Close(); }

}  // namespace kvor::exporter
