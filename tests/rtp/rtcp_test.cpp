/*
 * Tests ParseRTCPPacket against hand-built datagrams, covering rejected input, sender report
 * fields, sign extension of cumulative loss, and SDES and BYE decoding. It also checks how each
 * list is bounded by its count, the packet's length word and the datagram size, and that only the
 * first packet of a compound datagram is read. The helpers cat, u32, hdr, senderInfo and block
 * write big-endian fields, so each case reads as a row of annotated fields. parse fixes the
 * receive time and leaves the source address empty. A corpus replay applies the same bounds to
 * stored inputs.
 */
#include "rtp/rtcp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/packet.hpp"
#include "rtp/header.hpp"
#include "support/corpus.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

// Concatenates byte groups, so each row below reads as annotated fields.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Most significant octet first, as RTCP carries words: u32(0x00640000) gives 00 64 00 00.
Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
// Header octets: V=2, count, packet type, length in words minus one.
Bytes hdr(uint8_t count, uint8_t pt, uint16_t length) {
  // The count lands in the low bits of the first octet beside V=2. For example, hdr(2, 200, 18)
  // gives 82 C8 00 12, which declares 19 words (76 octets).
  return {static_cast<uint8_t>(0x80 | count), pt, static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}
// Sender info after the SSRC: NTP 0x0000000100000002, RTP ts 3, 4 packets, 5 octets.
Bytes senderInfo() { return cat({u32(1), u32(2), u32(3), u32(4), u32(5)}); }
// A report block about source ssrc with the given cumulative-lost octets.
Bytes block(uint32_t ssrc, Bytes lost = {0, 0, 5}) {
  // Lays out SSRC, fraction lost 0x40, the 24-bit cumulative loss, extended highest sequence,
  // jitter 77, LSR and DLSR. That makes 24 octets, which is six words of the length field per
  // block.
  return cat({u32(ssrc), {0x40}, lost, u32(0x0001FFFF), u32(77), u32(0xAABBCCDD), u32(65536)});
}

// Uses a fixed receive time and a default address for the tests that check neither.
core::Result<RTCPPacket> parse(const Bytes& b) { return ParseRTCPPacket(b, core::FromUnix(10, 0), {}); }

// Each case is checked both by error kind and by the exact message text.
TEST(ParseRTCPPacket, Errors) {
  struct Case {
    const char* name;
    Bytes input;
    const core::ErrorKind* want;
  };
  // The length word 6 claims 28 octets, the fixed part of a sender report: 4 header, 4 SSRC and 20
  // sender info. Dropping one octet leaves 27, so the sender info is incomplete.
  Bytes sr27 = cat({hdr(0, 200, 6), u32(1), senderInfo()});
  sr27.pop_back();
  // The first bytes are checked in this order. Under eight octets is too short. Eight octets whose
  // version bits read 1 (0x40) or 3 (0xC0) are an invalid version. A sender report that stops
  // after its SSRC is too short, because the datagram, not the length word, is measured against
  // the fixed part.
  const std::vector<Case> cases = {
      {"7 octets", {0x80, 0xC9, 0, 1, 0, 0, 0}, &ErrRTCPTooShort},
      {"8 octets, version 1", {0x40, 0xC9, 0, 1, 0, 0, 0, 1}, &ErrInvalidVersion},
      {"8 octets, version 3", {0xC0, 0xC8, 0, 6, 0, 0, 0, 1}, &ErrInvalidVersion},
      {"sender report of 27 octets", sr27, &ErrRTCPTooShort},
      {"sender report of 8 octets", {0x80, 0xC8, 0, 6, 0, 0, 0, 1}, &ErrRTCPTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.input);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().is(*c.want)) << p.error().message();
    EXPECT_EQ(p.error().message(), c.want->message);
  }
}

TEST(ParseRTCPPacket, SenderReportFields) {
  // The length word 18 gives 76 octets: 28 of fixed part plus two 24-octet blocks, which RawSize
  // confirms.
  Bytes in = cat({hdr(2, 200, 18), u32(0xCAFEBABE), senderInfo(),  //
                  block(0x11, {0xFF, 0xFF, 0xFE}),                 // cumulative lost -2
                  block(0x22, {0x00, 0x00, 0x05})});               // cumulative lost 5
  core::UDPAddr from = core::UDPAddr::V4(10, 0, 0, 1, 5005);
  // An explicit time and address, so the test can see them copied into ReceivedAt and SourceAddr.
  auto p = ParseRTCPPacket(in, core::FromUnix(7, 8), from);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->ReceivedAt, core::FromUnix(7, 8));
  EXPECT_EQ(p->SourceAddr, from);
  EXPECT_EQ(p->RawSize, 76);
  EXPECT_EQ(p->SenderSSRC(), 0xCAFEBABEu);
  EXPECT_FALSE(p->ReceiverReport || p->SDES || p->Bye || p->Other);
  ASSERT_TRUE(p->SenderReport);
  const auto& sr = *p->SenderReport;
  EXPECT_EQ(sr.Header.Version, 2);
  EXPECT_EQ(sr.Header.Count, 2);
  EXPECT_EQ(sr.Header.PacketType, 200);
  EXPECT_EQ(sr.Header.Length, 18);
  EXPECT_FALSE(sr.Header.Padding);
  EXPECT_EQ(sr.SSRC, 0xCAFEBABEu);
  // Built from senderInfo's first two words, 1 and 2, as the high and low halves.
  EXPECT_EQ(sr.NTPTimestamp, 0x0000000100000002ull);
  EXPECT_EQ(sr.RTPTimestamp, 3u);
  EXPECT_EQ(sr.SenderPackets, 4u);
  EXPECT_EQ(sr.SenderOctets, 5u);
  ASSERT_EQ(sr.ReportBlocks.size(), 2u);
  const auto& b = sr.ReportBlocks[0];
  EXPECT_EQ(b.SSRC, 0x11u);
  EXPECT_EQ(b.FractionLost, 0x40);
  // The 24-bit field FF FF FE read as two's complement gives -2.
  EXPECT_EQ(b.PacketsLost, -2);
  EXPECT_EQ(b.HighestSeqReceived, 0x0001FFFFu);
  EXPECT_EQ(b.Jitter, 77u);
  EXPECT_EQ(b.LastSR, 0xAABBCCDDu);
  EXPECT_EQ(b.DelaySinceLastSR, 65536u);
  EXPECT_EQ(sr.ReportBlocks[1].PacketsLost, 5);
}

// Cumulative loss is a signed 24-bit field, so 7F FF FF is the largest value and 80 00 00 the
// smallest. parseReportBlock is given the 24 block octets directly.
TEST(ParseRTCPPacket, PacketsLostSignExtension) {
  struct Case {
    Bytes lost;
    int32_t want;
  };
  const std::vector<Case> cases = {{{0xFF, 0xFF, 0xFE}, -2},
                                   {{0x00, 0x00, 0x05}, 5},
                                   {{0x7F, 0xFF, 0xFF}, 8388607},
                                   {{0x80, 0x00, 0x00}, -8388608},
                                   {{0xFF, 0xFF, 0xFF}, -1}};
  for (const auto& c : cases) {
    Bytes b = block(1, c.lost);
    EXPECT_EQ(parseReportBlock(b).PacketsLost, c.want);
  }
}

// Report counts are claims: only whole blocks inside the packet (its length
// word, clamped to the datagram) are read.
TEST(ParseRTCPPacket, ReportBlockCounts) {
  struct Case {
    const char* name;
    Bytes input;
    size_t wantBlocks;
  };
  // Worked bounds. With length 18 (76 octets) and 28 fixed octets, (76-28)/24 gives two blocks.
  // Length 24 claims 100 octets, but the datagram is clamped to 76, still two. An RR of length 7
  // is 32 octets: header, SSRC and one block. Length 1 is 8 octets, so no block fits whatever the
  // count says. An SR of length 6 ends at its sender info, so the SDES bytes after it are not
  // taken as blocks.
  const std::vector<Case> cases = {
      {"SR report count larger than packet: count 3, room for 2",
       cat({hdr(3, 200, 18), u32(1), senderInfo(), block(0x11), block(0x22)}), 2},
      {"SR count 3, length word claims 3 blocks, datagram holds 2",
       cat({hdr(3, 200, 24), u32(1), senderInfo(), block(0x11), block(0x22)}), 2},
      {"SR count 1, last block cut short by one octet",
       [] {
         // Length 12 declares 52 octets. Cutting one leaves 51, so the only block has 23 of its 24
         // octets and is not read.
         Bytes b = cat({hdr(1, 200, 12), u32(1), senderInfo(), block(0x11)});
         b.pop_back();
         return b;
       }(),
       0},
      {"SR count 2, length word says no blocks, a SDES packet follows",
       cat({hdr(2, 200, 6),
            u32(1),
            senderInfo(),  //
            hdr(1, 202, 6),
            u32(1),
            {1, 16},
            Bytes(16, 'x'),
            {0, 0}}),
       0},
      {"RR count 1 with its block", cat({hdr(1, 201, 7), u32(2), block(0x33)}), 1},
      {"RR count 0 ignores a block after it", cat({hdr(0, 201, 7), u32(2), block(0x33)}), 0},
      {"RR count 31, no blocks", cat({hdr(31, 201, 1), u32(2)}), 0},
      {"RR report count larger than packet: length 1 but a block follows",
       cat({hdr(1, 201, 1), u32(2), block(0x33)}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.input);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // Every case is a sender or a receiver report, so one of the two is always set.
    const auto& blocks = p->SenderReport ? p->SenderReport->ReportBlocks : p->ReceiverReport->ReportBlocks;
    EXPECT_EQ(blocks.size(), c.wantBlocks);
    // Every block in these rows has a nonzero SSRC, so this shows the last block was read from the
    // bytes rather than filled with zeros.
    if (!blocks.empty()) { EXPECT_NE(blocks.back().SSRC, 0u); }
  }
}

TEST(ParseRTCPPacket, CompoundReadsFirstPacketOnly) {
  // The SR's length 12 (52 octets) ends exactly where the SDES begins.
  Bytes in = cat({hdr(1, 200, 12),
                  u32(0xA),
                  senderInfo(),
                  block(0xB),  // SR with one block
                  hdr(1, 202, 3),
                  u32(0xA),
                  {1, 3, 'a', 'b', 'c', 0, 0, 0},  // SDES CNAME "abc"
                  hdr(1, 203, 1),
                  u32(0xA)});  // BYE
  auto p = parse(in);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->SenderReport);
  EXPECT_FALSE(p->SDES || p->Bye || p->ReceiverReport || p->Other);
  ASSERT_EQ(p->SenderReport->ReportBlocks.size(), 1u);
  EXPECT_EQ(p->SenderReport->ReportBlocks[0].SSRC, 0xBu);
  // RawSize counts the whole datagram, even though only the first packet is decoded.
  EXPECT_EQ(p->RawSize, static_cast<int64_t>(in.size()));

  // An empty RR followed by an SDES: the second packet stays unread here too.
  Bytes rr = cat({hdr(0, 201, 1), u32(0xC), hdr(1, 202, 2), u32(0xC), {1, 1, 'z', 0}});
  auto q = parse(rr);
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->ReceiverReport);
  EXPECT_TRUE(q->ReceiverReport->ReportBlocks.empty());
  EXPECT_FALSE(q->SDES);
}

TEST(ParseRTCPPacket, SDES) {
  using Items = std::vector<std::pair<uint8_t, std::string>>;
  using Chunks = std::vector<std::pair<uint32_t, Items>>;
  struct Case {
    const char* name;
    Bytes input;
    Chunks want;
  };
  // Worked layouts. Length 6 is 28 octets: the header, then two chunks of SSRC plus 8 item octets
  // (type, length, value, end octet 0, padding to the word). With length 3 (16 octets) the second
  // item claims 20 octets, so only the first item is kept. With length 2 (12 octets) an item of 6
  // has only 2 octets inside its packet; the following RR bytes are not borrowed, and the chunk is
  // kept with no items.
  const std::vector<Case> cases = {
      {"CNAME, end octet, padding to the word; second chunk read with count 2",
       cat({hdr(2, 202, 6),
            u32(0x10),
            {1, 3, 'a', 'b', 'c', 0, 0, 0},  // 8 octets of items
            u32(0x20),
            {2, 2, 'n', 'm', 0, 0, 0, 0}}),
       {{0x10, {{1, "abc"}}}, {0x20, {{2, "nm"}}}}},
      {"count 1 leaves the second chunk unread",
       cat({hdr(1, 202, 6), u32(0x10), {1, 1, 'a', 0}, u32(0x20), {1, 1, 'b', 0}}),
       {{0x10, {{1, "a"}}}}},
      {"several items and a private type 8 in one chunk",
       cat({hdr(1, 202, 4), u32(0x10), {1, 1, 'c', 6, 2, 't', 'l', 8, 1, 'p', 0, 0}}),
       {{0x10, {{1, "c"}, {6, "tl"}, {8, "p"}}}}},
      {"empty item value", cat({hdr(1, 202, 2), u32(0x10), {1, 0, 0, 0}}), {{0x10, {{1, ""}}}}},
      {"truncated SDES item: value longer than the packet",
       cat({hdr(1, 202, 3), u32(0x10), {1, 2, 'o', 'k', 1, 20, 'a', 'b'}}),
       {{0x10, {{1, "ok"}}}}},
      {"item value runs past its packet into the next one",
       cat({hdr(1, 202, 2), u32(0x10), {1, 6, 'a', 'b'}, hdr(0, 201, 1), u32(0x99)}),
       {{0x10, {}}}},
      {"item type without its length octet",
       cat({hdr(1, 202, 2), u32(0x10), {1, 1, 'a', 1}}),
       {{0x10, {{1, "a"}}}}},
      {"count 3 but room for one chunk SSRC", cat({hdr(3, 202, 1), u32(0x10)}), {{0x10, {}}}},
      {"count 0 reads nothing", cat({hdr(0, 202, 2), u32(0x10), {1, 1, 'a', 0}}), {}},
      {"chunk ended by the packet end, no end octet",
       cat({hdr(2, 202, 2), u32(0x10), {1, 2, 'a', 'b'}}),
       {{0x10, {{1, "ab"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.input);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_TRUE(p->SDES);
    Chunks got;
    // Values are views into the parsed buffer, so they are copied into strings to compare with the
    // expected pairs.
    for (const auto& ch : p->SDES->Chunks) {
      Items items;
      for (const auto& it : ch.Items) items.emplace_back(it.Type, std::string(it.Value));
      got.emplace_back(ch.SSRC, items);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseRTCPPacket, Bye) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<uint32_t> wantSSRCs;
    std::string wantReason;
  };
  // Worked layouts. Length 1 (8 octets) covers only the SSRC, so the reason octets after it are
  // outside the packet. Length 3 (16 octets) holds the SSRC, the length octet 3, "bye" and
  // padding. With length 2 (12 octets) a reason of 5 would need octets 9 to 13, which lie past the
  // packet even though the 14-octet datagram holds them, so the reason is empty. With count 0 the
  // reason follows the header directly.
  const std::vector<Case> cases = {
      {"length 1 has no reason even if octets follow",
       cat({hdr(1, 203, 1), u32(7), {3, 'b', 'y', 'e'}}),
       {7},
       ""},
      {"length 3 with reason \"bye\"",
       cat({hdr(1, 203, 3), u32(7), {3, 'b', 'y', 'e'}, Bytes(4, 0)}),
       {7},
       "bye"},
      {"BYE reason longer than packet", cat({hdr(1, 203, 2), u32(7), {20, 'b', 'y', 'e'}}), {7}, ""},
      {"reason running past the length word into the datagram",
       cat({hdr(1, 203, 2), u32(7), {5, 'b', 'y', 'e'}, {'!', '!'}}),
       {7},
       ""},
      {"two sources", cat({hdr(2, 203, 2), u32(7), u32(8)}), {7, 8}, ""},
      {"count 3, room for one source", cat({hdr(3, 203, 1), u32(7)}), {7}, ""},
      {"count 0 with a reason", cat({hdr(0, 203, 1), {2, 'o', 'k', 0}}), {}, "ok"},
      {"reason of length 0", cat({hdr(1, 203, 2), u32(7), {0, 0, 0, 0}}), {7}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.input);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_TRUE(p->Bye);
    EXPECT_EQ(p->Bye->SSRCs, c.wantSSRCs);
    EXPECT_EQ(std::string(p->Bye->Reason), c.wantReason);
  }
}

// APP, feedback and XR: no report record, but the header and the sender SSRC
// so the packet can be attached to its sender.
TEST(ParseRTCPPacket, OtherTypesNameTheirSender) {
  struct Case {
    const char* name;
    Bytes input;
    uint8_t wantType;
    uint8_t wantCount;
    uint32_t wantSSRC;
    std::optional<uint32_t> wantMedia;
  };
  // MediaSSRC is set only when the second word lies inside both the length word and the datagram.
  // Cut to two octets, or with length 1 (8 octets), it stays empty.
  const std::vector<Case> cases = {
      {"APP 204", cat({hdr(1, 204, 3), u32(0x51), {'n', 'a', 'm', 'e'}, u32(0)}), 204, 1, 0x51, {}},
      {"transport feedback 205 (generic NACK)", cat({hdr(1, 205, 3), u32(0x61), u32(0x62), u32(0x00640000)}),
       205, 1, 0x61, 0x62},
      {"payload feedback 206 (PLI)", cat({hdr(1, 206, 2), u32(0x71), u32(0x72)}), 206, 1, 0x71, 0x72},
      {"payload feedback 206 cut before the media source",
       cat({hdr(1, 206, 2), u32(0x71), {0, 0}}),
       206,
       1,
       0x71,
       {}},
      {"feedback whose length word excludes the media source",
       cat({hdr(1, 205, 1), u32(0x61), u32(0x62)}),
       205,
       1,
       0x61,
       {}},
      {"extended report 207", cat({hdr(0, 207, 3), u32(0x81), {4, 0, 0, 2}, u32(1)}), 207, 0, 0x81, {}},
      {"type 192 (old FIR)", cat({hdr(0, 192, 1), u32(0x91)}), 192, 0, 0x91, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each of these types, including 192, must first be classified as RTCP.
    ASSERT_EQ(ClassifyPacket(c.input), core::PacketKind::RTCP);
    auto p = parse(c.input);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_FALSE(p->SenderReport || p->ReceiverReport || p->SDES || p->Bye);
    ASSERT_TRUE(p->Other);
    EXPECT_EQ(p->Other->Header.PacketType, c.wantType);
    EXPECT_EQ(p->Other->Header.Count, c.wantCount);
    EXPECT_EQ(p->Header.PacketType, c.wantType);
    EXPECT_EQ(p->Other->SSRC, c.wantSSRC);
    EXPECT_EQ(p->SenderSSRC(), c.wantSSRC);
    EXPECT_EQ(p->Other->MediaSSRC, c.wantMedia);
  }
}

// For each packet kind, the first SSRC it carries is the sender. A BYE with count 0 lists no
// source, so its sender reads 0.
TEST(ParseRTCPPacket, SenderSSRCOfEveryKind) {
  EXPECT_EQ(parse(testing::RtcpSenderReport(0x1234))->SenderSSRC(), 0x1234u);
  EXPECT_EQ(parse(testing::RtcpReceiverReport(0x5678, 0x1234, 0, 0, 0))->SenderSSRC(), 0x5678u);
  EXPECT_EQ(parse(cat({hdr(1, 202, 2), u32(0x9), {1, 1, 'a', 0}}))->SenderSSRC(), 0x9u);
  EXPECT_EQ(parse(cat({hdr(1, 203, 1), u32(0xB)}))->SenderSSRC(), 0xBu);
  EXPECT_EQ(parse(cat({hdr(0, 203, 1), {0, 0, 0, 0}}))->SenderSSRC(), 0u);
}

TEST(ParseRTCPPacket, PaddingBitIsRecordedOnly) {
  // Length 8 (36 octets) covers the header, SSRC, one block and a final word whose last octet 4
  // counts the padding octets.
  Bytes in = cat({hdr(1, 201, 8), u32(2), block(0x33), {0, 0, 0, 4}});
  // Sets the P bit. The parser only records it, and the block count is unchanged.
  in[0] |= 0x20;
  auto p = parse(in);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->ReceiverReport->Header.Padding);
  EXPECT_EQ(p->ReceiverReport->ReportBlocks.size(), 1u);
}

// SDES values and the BYE reason are views: parsing a source's packet keeps
// its buffer alive after the packet itself is gone.
TEST(ParseRTCPPacket, ViewsStayValidThroughTheOwner) {
  // Starts as a failure so the result can be assigned inside the inner scope and checked after it.
  core::Result<RTCPPacket> p = core::Fail("unset");
  {
    // Length 4 is 20 octets. The value "host@lan1" starts at octet 10: 4 header, 4 SSRC, 1 type
    // and 1 length.
    Bytes in = cat({hdr(1, 202, 4), u32(0x10), {1, 9, 'h', 'o', 's', 't', '@', 'l', 'a', 'n', '1', 0}});
    core::Packet pkt;
    // Owner holds its own copy and Data views into it, so when in and pkt go out of scope only
    // Owner keeps the bytes alive.
    pkt.Owner = core::CopyBuffer(in);
    pkt.Data = std::span<const uint8_t>(pkt.Owner.get(), in.size());
    pkt.ReceivedAt = core::FromUnix(1, 0);
    p = ParseRTCPPacket(pkt);
  }
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->SDES->Chunks.size(), 1u);
  ASSERT_EQ(p->SDES->Chunks[0].Items.size(), 1u);
  EXPECT_EQ(p->SDES->Chunks[0].Items[0].Value, "host@lan1");
  // Comparing pointers shows the value was not copied but points into the owner's buffer at offset
  // 10.
  EXPECT_EQ(p->SDES->Chunks[0].Items[0].Value.data(), reinterpret_cast<const char*>(p->Owner.get()) + 10);
}

// Inputs kept in the corpus (each named for the claim it makes) parse within
// their packet: no list longer than its count, every view inside the packet's
// declared extent.
TEST(ParseRTCPPacket, CorpusReplay) {
  testing::ForEachCorpusInput("rtcp", [](const std::filesystem::path& path) {
    const Bytes in = testing::ReadFile(path.string());
    auto p = parse(in);
    // Inputs that fail to parse are skipped; only parsed results must stay in bounds.
    if (!p) return;
    // The extent is the smaller of the datagram size and the length word's (Length + 1) * 4.
    const size_t extent = std::min(in.size(), (size_t{p->Header.Length} + 1) * 4);
    auto inside = [&](std::string_view v) {
      // An empty view has no octets to check, so any pointer passes.
      if (v.empty()) return true;
      const auto* b = reinterpret_cast<const uint8_t*>(v.data());
      return b >= in.data() && b + v.size() <= in.data() + extent;
    };
    EXPECT_EQ(p->RawSize, static_cast<int64_t>(in.size()));
    if (p->SenderReport) { EXPECT_LE(p->SenderReport->ReportBlocks.size(), p->Header.Count); }
    if (p->ReceiverReport) { EXPECT_LE(p->ReceiverReport->ReportBlocks.size(), p->Header.Count); }
    if (p->SDES) {
      EXPECT_LE(p->SDES->Chunks.size(), p->Header.Count);
      for (const auto& c : p->SDES->Chunks) {
        for (const auto& item : c.Items) { EXPECT_TRUE(inside(item.Value)); }
      }
    }
    if (p->Bye) {
      EXPECT_LE(p->Bye->SSRCs.size(), p->Header.Count);
      EXPECT_TRUE(inside(p->Bye->Reason));
    }
  });
}

}  // namespace
}  // namespace kvor::rtp
