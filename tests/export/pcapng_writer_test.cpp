/*
 * Checks the PCAPNG export: NewPCAPNGWriter writes a section header and a raw-IP interface with
 * nanosecond times, and each WritePacket wraps a UDP datagram in a synthesized IPv4 or IPv6 and
 * UDP header inside an Enhanced Packet Block. Files are checked byte by byte through packetBlocks,
 * read back through capture::NewPCAPCapture to compare data, times and addresses, and fed to
 * tshark when it is installed. Most tests create, write, Close and only then read the file; the
 * write-through tests read it while the writer is still open.
 */
#include "export/pcapng_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "capture/pcap.hpp"
#include "core/byte_reader.hpp"
#include "support/packets.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::exporter {
namespace {

using core::UDPAddr;
using testing::Bytes;
using testing::MakePacket;
using testing::RtpBuilder;
using testing::V6;

// 2023-11-14 22:13:20.123456789 UTC.
const core::TimePoint kT0 = core::FromUnix(1700000000, 123456789);

// Reports a creation failure without stopping the test and returns nullptr, so each caller follows
// with ASSERT_TRUE; the default snapLen of 0 leaves packets whole, as the read-back tests rely on.
std::unique_ptr<PCAPNGWriter> create(const std::string& path, core::WriteMode mode, uint32_t snapLen = 0) {
  auto w = NewPCAPNGWriter(path, snapLen, mode);
  EXPECT_TRUE(w) << w.error().message();
  return w ? std::move(*w) : nullptr;
}

// If the file cannot be opened the failure is recorded and an empty list returned, so the caller's
// size check fails too.
std::vector<core::Packet> readBack(const std::string& path) {
  auto src = capture::NewPCAPCapture(path);
  if (!src) {
    ADD_FAILURE() << src.error().message();
    return {};
  }
  return testing::ReadAllPackets(**src);
}

// One Enhanced Packet Block of the file: its length fields and packet bytes.
struct Block {
  // Block length in bytes, header and trailer included; the file repeats it in Trailer.
  uint32_t Total = 0;
  uint64_t Timestamp = 0;
  // Bytes stored in the block; less than Original when the snap length cuts the packet.
  uint32_t Captured = 0;
  uint32_t Original = 0;
  Bytes Data;  // the captured bytes, padding excluded
  Bytes Padding;
  uint32_t Trailer = 0;
};

// The packet blocks after the 60 bytes of section header and interface description.
std::vector<Block> packetBlocks(const Bytes& file) {
  std::vector<Block> out;
  // Skips 28 bytes of section header and 32 of interface description, the sizes spelled out byte
  // by byte in the header test.
  core::ByteReader r(std::span<const uint8_t>(file).subspan(60));
  while (!r.Empty()) {
    Block b;
    // Block type 6; the interface index after the length is expected to be 0, the one interface
    // the writer declares.
    EXPECT_EQ(*r.U32LE(), 6u);
    b.Total = *r.U32LE();
    EXPECT_EQ(*r.U32LE(), 0u);  // interface
    // The 64-bit timestamp is stored as its high 32-bit word first, then the low one.
    b.Timestamp = uint64_t{*r.U32LE()} << 32;
    b.Timestamp |= *r.U32LE();
    b.Captured = *r.U32LE();
    b.Original = *r.U32LE();
    auto data = r.Bytes(b.Captured);
    // Data is padded to a 4-byte boundary: 201 captured bytes take 3 pad bytes, 200 take none.
    auto pad = r.Bytes((4 - b.Captured % 4) % 4);
    auto trailer = r.U32LE();
    // Any short read ends the walk with a failure instead of dereferencing an empty result.
    if (!data || !pad || !trailer) {
      ADD_FAILURE() << "block cut short";
      break;
    }
    b.Data.assign(data->begin(), data->end());
    b.Padding.assign(pad->begin(), pad->end());
    b.Trailer = *trailer;
    out.push_back(std::move(b));
  }
  return out;
}

// Internet checksum arithmetic: adds big-endian 16-bit words, an odd last byte as the high half of
// a word, then folds carries back in, so 0xFFFF + 0x0001 = 0x10000 folds to 0x0001. A header whose
// checksum is right sums to 0xFFFF; acc lets a pseudo-header sum be carried in.
uint16_t onesComplementSum(std::span<const uint8_t> bytes, uint32_t acc = 0) {
  for (size_t i = 0; i < bytes.size(); i += 2)
    acc += static_cast<uint32_t>((bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

TEST(PCAPNGWriter, HeaderBlocksDeclareRawIPWithNanosecondTimes) {
  testing::TempDir dir;
  auto w = create(dir.File("out.pcapng"), core::WriteMode::WriteThrough, 1000);
  ASSERT_TRUE(w);
  const Bytes want = {
      // section header: type, length 28, byte-order magic, version 1.0, section length -1, length
      0x0A, 0x0D, 0x0D, 0x0A, 0x1C, 0x00, 0x00, 0x00, 0x4D, 0x3C, 0x2B, 0x1A, 0x01, 0x00, 0x00, 0x00,  //
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1C, 0x00, 0x00, 0x00,                          //
      // interface description: type 1, length 32, link type 101, reserved, snap length 1000
      0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00,  //
      // if_tsresol = 9 (nanoseconds), padded; end of options; length
      0x09, 0x00, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
  EXPECT_EQ(testing::ReadFile(dir.File("out.pcapng")), want);  // on disk before any packet
}

// Round-trips datagrams through the file and the PCAP reader in both write modes; the table shows
// how addresses come back when the destination is partial, absent, IPv4-mapped or of the other IP
// version.
TEST(PCAPNGWriter, ReadsBackAsTheSameDatagramsFromTheSameSenders) {
  const Bytes rtp = RtpBuilder().seq(7).payloadSize(160).Build();  // 172 bytes
  const Bytes odd = RtpBuilder().seq(8).payloadSize(161).Build();  // 173 bytes: padded block
  const Bytes sr = testing::RtcpSenderReport(0xCAFE);
  struct Case {
    const char* name;
    Bytes data;
    UDPAddr src;
    UDPAddr dst;
    UDPAddr wantSrc;  // as the reader gives it
    UDPAddr wantDst;
  } cases[] = {
      {"IPv4 with destination", rtp, UDPAddr::V4(192, 0, 2, 7, 40000), UDPAddr::V4(198, 51, 100, 1, 5004),
       UDPAddr::V4(192, 0, 2, 7, 40000), UDPAddr::V4(198, 51, 100, 1, 5004)},
      {"destination port only: unspecified address", odd, UDPAddr::V4(192, 0, 2, 7, 40000),
       UDPAddr::V4(0, 0, 0, 0, 5004), UDPAddr::V4(192, 0, 2, 7, 40000), UDPAddr::V4(0, 0, 0, 0, 5004)},
      {"no destination: the sender's port", sr, UDPAddr::V4(192, 0, 2, 7, 40001), UDPAddr{},
       UDPAddr::V4(192, 0, 2, 7, 40001), UDPAddr::V4(0, 0, 0, 0, 40001)},
      {"IPv4-mapped sender is IPv4", rtp, V6("::ffff:192.0.2.9", 6000), V6("::ffff:10.1.1.1", 7000),
       UDPAddr::V4(192, 0, 2, 9, 6000), UDPAddr::V4(10, 1, 1, 1, 7000)},
      {"IPv6", rtp, V6("2001:db8::7", 40000), V6("2001:db8::1", 5004), V6("2001:db8::7", 40000),
       V6("2001:db8::1", 5004)},
      {"IPv6 sender, IPv4 destination: ::", sr, V6("2001:db8::7", 40000), UDPAddr::V4(10, 0, 0, 1, 5004),
       V6("2001:db8::7", 40000), V6("::", 5004)},
      {"no sender address", odd, UDPAddr{}, UDPAddr{}, UDPAddr::V4(0, 0, 0, 0, 0),
       UDPAddr::V4(0, 0, 0, 0, 0)},
      {"empty datagram", Bytes{}, UDPAddr::V4(127, 0, 0, 1, 1), UDPAddr::V4(127, 0, 0, 1, 2),
       UDPAddr::V4(127, 0, 0, 1, 1), UDPAddr::V4(127, 0, 0, 1, 2)},
  };
  testing::TempDir dir;
  // Both modes write the same path; the second writer replaces the first file, as the exact count
  // read back shows.
  for (core::WriteMode mode : {core::WriteMode::WriteThrough, core::WriteMode::Gathered}) {
    SCOPED_TRACE(mode == core::WriteMode::Gathered ? "gathered" : "write-through");
    const std::string path = dir.File("out.pcapng");
    auto w = create(path, mode);
    ASSERT_TRUE(w);
    int i = 0;
    for (const Case& c : cases) {
      // Packets are 20 ms apart, so each one's time read back can be matched to the nanosecond by
      // position.
      ASSERT_TRUE(
          w->WritePacket(MakePacket(c.data, kT0 + std::chrono::milliseconds(20 * i++), c.src, c.dst)));
    }
    ASSERT_TRUE(w->Close());
    const auto got = readBack(path);
    ASSERT_EQ(got.size(), std::size(cases));
    i = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const core::Packet& p = got[static_cast<size_t>(i)];
      EXPECT_EQ(Bytes(p.Data.begin(), p.Data.end()), c.data);
      EXPECT_EQ(p.ReceivedAt, kT0 + std::chrono::milliseconds(20 * i++));  // to the nanosecond
      EXPECT_EQ(p.SourceAddr, c.wantSrc) << p.SourceAddr.String();
      EXPECT_EQ(p.DestAddr, c.wantDst) << p.DestAddr.String();
    }
  }
}

// Takes apart the one block a 173-byte datagram gives, checking lengths, padding and the
// nanosecond timestamp, then the synthesized IPv4 and UDP headers field by field.
TEST(PCAPNGWriter, IPv4HeaderHasLengthsAndAValidChecksum) {
  testing::TempDir dir;
  const std::string path = dir.File("out.pcapng");
  auto w = create(path, core::WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  const Bytes rtp = RtpBuilder().payloadSize(161).Build();  // 173 bytes
  ASSERT_TRUE(w->WritePacket(
      MakePacket(rtp, kT0, UDPAddr::V4(192, 0, 2, 7, 40000), UDPAddr::V4(198, 51, 100, 1, 5004))));
  ASSERT_TRUE(w->Close());

  const auto blocks = packetBlocks(testing::ReadFile(path));
  ASSERT_EQ(blocks.size(), 1u);
  const Block& b = blocks[0];
  EXPECT_EQ(b.Captured, 201u);  // 20 + 8 + 173
  EXPECT_EQ(b.Original, 201u);
  EXPECT_EQ(b.Total, 236u);  // 32 + 204
  EXPECT_EQ(b.Trailer, 236u);
  // 201 is 1 past a multiple of 4, so three zero bytes pad the block.
  EXPECT_EQ(b.Padding, (Bytes{0, 0, 0}));
  EXPECT_EQ(b.Timestamp, 1700000000123456789u);  // nanoseconds

  const uint8_t* ip = b.Data.data();
  EXPECT_EQ(ip[0], 0x45);                      // version 4, 20-byte header
  EXPECT_EQ(core::LoadU16BE(ip + 2), 201);     // total length
  EXPECT_EQ(core::LoadU16BE(ip + 6), 0x4000);  // don't fragment, offset 0
  EXPECT_EQ(ip[9], 17);
  EXPECT_EQ(onesComplementSum(std::span(ip, 20)), 0xFFFF);  // the header checksum verifies
  // A nonzero checksum field shows it was filled in rather than left unset.
  EXPECT_NE(core::LoadU16BE(ip + 10), 0);
  EXPECT_EQ(Bytes(ip + 12, ip + 20), (Bytes{192, 0, 2, 7, 198, 51, 100, 1}));
  const uint8_t* udp = ip + 20;
  EXPECT_EQ(core::LoadU16BE(udp), 40000);
  EXPECT_EQ(core::LoadU16BE(udp + 2), 5004);
  EXPECT_EQ(core::LoadU16BE(udp + 4), 181);  // 8 + 173
  EXPECT_EQ(core::LoadU16BE(udp + 6), 0);    // no checksum over IPv4
  EXPECT_EQ(Bytes(udp + 8, udp + 8 + 173), rtp);
}

TEST(PCAPNGWriter, IPv6HeaderHasLengthsAndAValidUDPChecksum) {
  testing::TempDir dir;
  const std::string path = dir.File("out.pcapng");
  auto w = create(path, core::WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  // Odd lengths make the checksum's last byte count as a high half.
  for (size_t payload : {160u, 161u}) {
    ASSERT_TRUE(w->WritePacket(MakePacket(RtpBuilder().payloadSize(payload, 0xFF).Build(), kT0,
                                          V6("2001:db8::7", 40000), V6("2001:db8::1", 5004))));
  }
  ASSERT_TRUE(w->Close());

  const auto blocks = packetBlocks(testing::ReadFile(path));
  ASSERT_EQ(blocks.size(), 2u);
  for (const Block& b : blocks) {
    // Everything past the fixed 40-byte IPv6 header is the UDP datagram; this holds because
    // snapLen 0 leaves packets uncut.
    const size_t udpLen = b.Data.size() - 40;
    const uint8_t* ip = b.Data.data();
    EXPECT_EQ(ip[0] >> 4, 6);
    // The IPv6 payload length covers the UDP header and data, so it equals the UDP length field.
    EXPECT_EQ(core::LoadU16BE(ip + 4), udpLen);  // payload length
    EXPECT_EQ(ip[6], 17);
    const uint8_t* udp = ip + 40;
    EXPECT_EQ(core::LoadU16BE(udp + 4), udpLen);
    EXPECT_NE(core::LoadU16BE(udp + 6), 0);  // mandatory over IPv6
    // Pseudo-header (addresses, length, next header) plus the datagram sums to all ones.
    uint32_t acc = onesComplementSum(std::span(ip + 8, 32));
    acc += static_cast<uint32_t>(udpLen) + 17;
    EXPECT_EQ(onesComplementSum(std::span(udp, udpLen), acc), 0xFFFF);
  }
}

// With snap length 100, a 200-byte IPv4 packet (20 + 8 + 172) keeps its first 100 bytes while
// Original stays 200; the block is 32 + 100 bytes with no padding.
TEST(PCAPNGWriter, SnapLengthCutsThePacketButKeepsItsLength) {
  testing::TempDir dir;
  const std::string path = dir.File("out.pcapng");
  auto w = create(path, core::WriteMode::WriteThrough, 100);
  ASSERT_TRUE(w);
  const Bytes rtp = RtpBuilder().payloadSize(160).Build();  // 200 bytes as IPv4/UDP
  ASSERT_TRUE(w->WritePacket(MakePacket(rtp, kT0, UDPAddr::V4(10, 0, 0, 1, 1000))));
  ASSERT_TRUE(w->Close());
  const auto blocks = packetBlocks(testing::ReadFile(path));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Captured, 100u);
  EXPECT_EQ(blocks[0].Original, 200u);
  EXPECT_EQ(blocks[0].Total, 132u);
  const auto got = readBack(path);
  ASSERT_EQ(got.size(), 1u);
  // The reader strips the 28 header bytes from the cut packet, leaving the first 72 bytes of RTP.
  EXPECT_EQ(Bytes(got[0].Data.begin(), got[0].Data.end()), Bytes(rtp.begin(), rtp.begin() + 72));
}

// The largest datagrams are 65535 minus the headers counted in the length field: 20 + 8 for IPv4
// gives 65507, while the IPv6 payload length counts only the 8 UDP bytes, giving 65527. One byte
// more is refused with an error, and later writes still succeed.
TEST(PCAPNGWriter, RefusesADatagramLargerThanAnIPPacketAndGoesOn) {
  testing::TempDir dir;
  const std::string path = dir.File("out.pcapng");
  auto w = create(path, core::WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  struct Case {
    UDPAddr src;
    size_t size;
    bool ok;
  } cases[] = {
      {UDPAddr::V4(10, 0, 0, 1, 1), 65507, true},
      {UDPAddr::V4(10, 0, 0, 1, 1), 65508, false},
      {V6("2001:db8::7", 1), 65527, true},
      {V6("2001:db8::7", 1), 65528, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto st = w->WritePacket(MakePacket(Bytes(c.size, 0x80), kT0, c.src));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st && c.src.IPLen == 4) {
      EXPECT_EQ(st.error().message(),
                "datagram of 65508 bytes does not fit in an IPv4 packet (at most 65507)");
    }
  }
  ASSERT_TRUE(w->Close());
  const auto got = readBack(path);
  // Exactly the two accepted datagrams are in the file, so a refusal writes nothing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data.size(), 65507u);
  EXPECT_EQ(got[1].Data.size(), 65527u);
}

TEST(PCAPNGWriter, WriteThroughFileHoldsEveryCompletedPacketWhileOpen) {
  testing::TempDir dir;
  const std::string path = dir.File("out.pcapng");
  auto w = create(path, core::WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  // The header blocks alone already read as a valid, empty capture.
  EXPECT_TRUE(readBack(path).empty());
  for (uint16_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(w->WritePacket(
        MakePacket(RtpBuilder().seq(i).payloadSize(i).Build(), kT0, UDPAddr::V4(10, 0, 0, 1, 1000))));
    // What a process killed now would leave: every packet so far, readable.
    const auto got = readBack(path);
    ASSERT_EQ(got.size(), i);
    // 12 bytes of RTP header plus i payload bytes.
    EXPECT_EQ(got.back().Data.size(), 12u + i);
  }
}

// ---- tshark -------------------------------------------------------------------

bool haveTshark() { return testing::RunCommand({"sh", "-c", "command -v tshark"}) == 0; }

// tshark's output with RTP found by its heuristic (standard error dropped).
std::string tshark(const std::string& path, const std::string& args) {
  std::string out;
  // The path is single-quoted for the shell; heuristic RTP decoding makes tshark treat these UDP
  // flows as RTP, and checksum checking fills in the status fields.
  const std::string cmd =
      "tshark -r '" + path +
      "' -o rtp.heuristic_rtp:TRUE -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE " + args +
      " 2>/dev/null";
  EXPECT_EQ(testing::RunCommand({"sh", "-c", cmd}, "", &out), 0) << out;
  return out;
}

// Writes two interleaved RTP streams, one over IPv4 and one over IPv6, then one RTCP sender
// report, and checks tshark's per-frame fields and its stream table.
TEST(PCAPNGWriter, TsharkSeesTheRTPStreamsWithTheirAddressesAndTimes) {
  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
  testing::TempDir dir;
  const std::string path = dir.File("out.pcapng");
  auto w = create(path, core::WriteMode::Gathered);
  ASSERT_TRUE(w);
  // An IPv4 stream with its RTCP, and an IPv6 stream.
  const UDPAddr v4src = UDPAddr::V4(192, 0, 2, 7, 40000), v4dst = UDPAddr::V4(198, 51, 100, 1, 5004);
  const UDPAddr v6src = V6("2001:db8::7", 41000), v6dst = V6("2001:db8::1", 6004);
  for (uint16_t i = 0; i < 10; ++i) {
    const auto t = kT0 + std::chrono::milliseconds(20 * i);
    // Builds packet i of a stream: sequence numbers count up from firstSeq and the RTP timestamp
    // grows by 160 per packet.
    auto rtp = [&](uint32_t ssrc, uint8_t pt, int firstSeq) {
      return RtpBuilder()
          .ssrc(ssrc)
          .pt(pt)
          .seq(static_cast<uint16_t>(firstSeq + i))
          .ts(160u * i)
          .payloadSize(160)
          .Build();
    };
    const Bytes a = rtp(0xAAAA0001, 0, 100);
    const Bytes b = rtp(0xBBBB0002, 8, 500);
    ASSERT_TRUE(w->WritePacket(MakePacket(a, t, v4src, v4dst)));
    // The IPv6 packet follows 5 µs later, so frames alternate between the streams, as .123461789
    // in the second line shows.
    ASSERT_TRUE(w->WritePacket(MakePacket(b, t + std::chrono::microseconds(5), v6src, v6dst)));
  }
  // The RTCP goes one port above each RTP port, 40001 to 5005, a second after the first packet.
  ASSERT_TRUE(
      w->WritePacket(MakePacket(testing::RtcpSenderReport(0xAAAA0001), kT0 + std::chrono::seconds(1),
                                UDPAddr::V4(192, 0, 2, 7, 40001), UDPAddr::V4(198, 51, 100, 1, 5005))));
  ASSERT_TRUE(w->Close());

  // Every frame: time, addresses, ports, what tshark decoded, and its verdict
  // on the checksums (1 good, 3 not present: UDP over IPv4 sends none).
  std::istringstream frames(
      tshark(path,
             "-T fields -E separator=, -e frame.time_epoch -e ip.src -e ipv6.src -e udp.srcport -e ip.dst "
             "-e ipv6.dst -e udp.dstport -e rtp.ssrc -e rtp.seq -e rtcp.pt -e ip.checksum.status -e "
             "udp.checksum.status"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(frames, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "1700000000.123456789,192.0.2.7,,40000,198.51.100.1,,5004,0xaaaa0001,100,,1,3");
  EXPECT_EQ(lines[1], "1700000000.123461789,,2001:db8::7,41000,,2001:db8::1,6004,0xbbbb0002,500,,,1");
  EXPECT_EQ(lines[19], "1700000000.303461789,,2001:db8::7,41000,,2001:db8::1,6004,0xbbbb0002,509,,,1");
  // The report shows as rtcp.pt 200 with no RTP fields.
  EXPECT_EQ(lines[20], "1700000001.123456789,192.0.2.7,,40001,198.51.100.1,,5005,,,200,1,3");

  // The stream table: both streams between the right ends, all packets, none lost.
  std::istringstream table(tshark(path, "-q -z rtp,streams"));
  std::vector<std::vector<std::string>>
      rows;  // start, end, src, port, dst, port, SSRC, payload, packets, lost
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string word; words >> word;) row.push_back(word);
    // Stream rows are lines of more than nine words whose seventh word, the SSRC, starts with 0x;
    // words 2 to 9 are kept, dropping the start and end columns.
    if (row.size() > 9 && row[6].starts_with("0x"))
      rows.push_back(std::vector(row.begin() + 2, row.begin() + 10));
  }
  using Row = std::vector<std::string>;
  // Unordered, since the order tshark lists streams in is not pinned down.
  EXPECT_THAT(rows,
              ::testing::UnorderedElementsAre(
                  Row{"192.0.2.7", "40000", "198.51.100.1", "5004", "0xAAAA0001", "g711U", "10", "0"},
                  Row{"2001:db8::7", "41000", "2001:db8::1", "6004", "0xBBBB0002", "g711A", "10", "0"}));
}

// Real captures copied through the reader and this writer, as `record` does:
// tshark's stream table of the copy equals the one of the original, row for
// row (addresses, ports, SSRCs, counts, loss, deltas and jitter, so also the
// packet times).
TEST(PCAPNGWriter, TsharkSeesTheSameStreamsInACopyOfARealCapture) {
  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
  const std::string data = testing::TestdataDir();
  if (data.empty()) GTEST_SKIP() << "shared test captures are absent";
  const char* captures[] = {
      "asterisk-testsuite/40msalaw.pcap",                   // Linux cooked capture
      "asterisk-testsuite/16_bit_48khz_60_fec_rtp.pcapng",  // PCAPNG source
      "rohc/ipv6_udp_rtp_video1.pcap",                      // IPv6 senders
      "rohc/ipv6ext_udp.pcap",                              // IPv6 with extension headers
      "rtpproxy/rtp_analyze-lost.a.pcap",                   // loss
      "real-senders/a_gst_pcmu_rtcp.pcap",                  // RTP and RTCP
      "sipp/g711a.pcap",
  };
  testing::TempDir dir;
  for (const char* name : captures) {
    SCOPED_TRACE(name);
    const std::string in = data + "/" + name;
    const std::string out = dir.File("copy.pcapng");
    auto src = capture::NewPCAPCapture(in);
    ASSERT_TRUE(src) << src.error().message();
    auto w = create(out, core::WriteMode::Gathered);
    ASSERT_TRUE(w);
    core::Context ctx;
    ASSERT_TRUE((*src)->Start(ctx));
    // At most a million reads, so a reader that never reports EOF cannot hang the test.
    for (int i = 0; i < 1000000; ++i) {
      auto p = (*src)->ReadPacket(ctx);
      // Read errors other than EOF are skipped and reading goes on.
      if (!p && p.error().is(core::ErrEOF)) break;
      if (p) {  // frames that are not UDP are left out, as record does
        ASSERT_TRUE(w->WritePacket(*p));
      }
    }
    ASSERT_TRUE(w->Close());
    // tshark's table of the original is the expected output, compared whole, text for text.
    const std::string want = tshark(in, "-q -z rtp,streams");
    ASSERT_NE(want.find(" 0x"), std::string::npos) << want;  // the original has streams
    EXPECT_EQ(tshark(out, "-q -z rtp,streams"), want);
  }
}

}  // namespace
}  // namespace kvor::exporter
