#include "capture/pcap.hpp"

#include <algorithm>
#include <cstdarg>
#include <limits>
#include <optional>
#include <vector>

#include "capture/errors.hpp"
#include "capture/file_reader.hpp"
#include "capture/filter.hpp"
#include "capture/frame.hpp"
#include "core/byte_reader.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"
#include "rtp/header.hpp"

namespace kvor::capture {

namespace {

using core::LoadU16BE;
using core::LoadU16LE;
using core::LoadU32BE;
using core::LoadU32LE;

// The first four bytes of the file read as a little-endian number:
//   D4 C3 B2 A1  classic, little-endian, microseconds
//   A1 B2 C3 D4  classic, big-endian,    microseconds
//   4D 3C B2 A1  classic, little-endian, nanoseconds
//   A1 B2 3C 4D  classic, big-endian,    nanoseconds
//   0A 0D 0D 0A  PCAPNG section header block (byte order from the section)
constexpr uint32_t kMagicMicroLE = 0xA1B2C3D4;
constexpr uint32_t kMagicMicroBE = 0xD4C3B2A1;
constexpr uint32_t kMagicNanoLE = 0xA1B23C4D;
constexpr uint32_t kMagicNanoBE = 0x4D3CB2A1;
constexpr uint32_t kBlockSHB = 0x0A0D0D0A;  // the same in both byte orders

// A PCAPNG section's byte-order magic, as read little-endian.
constexpr uint32_t kByteOrderLE = 0x1A2B3C4D;
constexpr uint32_t kByteOrderBE = 0x4D3C2B1A;

constexpr uint32_t kBlockIDB = 1;
constexpr uint32_t kBlockEPB = 6;

constexpr size_t kClassicFileHeader = 24;
constexpr size_t kClassicRecordHeader = 16;
// Largest captured length a classic record may claim; anything above is a
// damaged length, and the records after it cannot be found again.
constexpr uint32_t kMaxClassicCapture = 262144;
// Bits 16-25 of the classic link-type word are reserved; 26-31 describe a
// frame check sequence at the end of each frame. The link type is the low 16.
constexpr uint32_t kLinkTypeReserved = 0x03FF0000;

// PCAPNG block framing: type (4), total length (4), body, total length (4).
constexpr uint32_t kBlockFraming = 12;
constexpr uint32_t kMaxBlockLength = 16 * 1024 * 1024;
// Section header: framing + byte-order magic (4) + versions (4) + section length (8).
constexpr uint32_t kMinSHBLength = kBlockFraming + 16;
// Interface description: framing + link type (2) + reserved (2) + snap length (4).
constexpr uint32_t kMinIDBLength = kBlockFraming + 8;
// Enhanced packet: framing + interface (4) + timestamp (8) + captured (4) + original (4).
constexpr uint32_t kEPBFixed = 20;
constexpr uint32_t kMinEPBLength = kBlockFraming + kEPBFixed;

constexpr uint16_t kOptEndOfOpt = 0;
constexpr uint16_t kOptTsResol = 9;
constexpr uint8_t kTsResolBinary = 0x80;
constexpr uint8_t kMaxTsResolDecimal = 19;  // 10^19 is the largest power of ten in 64 bits
constexpr uint8_t kMaxTsResolBinary = 63;

core::Error lengthError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
core::Error lengthError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string m = core::VFormat(fmt, ap);
  va_end(ap);
  return core::Error(ErrBadLength, std::move(m));
}

// The framing faults of a block's total length, or nothing when it is sound.
std::optional<core::Error> checkBlockLength(uint32_t len) {
  if (len < kBlockFraming)
    return lengthError("block total length %u is below the minimum %u", len, kBlockFraming);
  if (len % 4 != 0) return lengthError("block total length %u is not a multiple of 4", len);
  if (len > kMaxBlockLength)
    return lengthError("block total length %u is above the limit %u", len, kMaxBlockLength);
  return std::nullopt;
}

struct BlockHeader {
  uint32_t type = 0;
  uint32_t length = 0;
};

// The capture times of neighbouring records. A capture's clock moves on at
// the pace of its traffic; a record whose time lies more than a year from the
// record before (a damaged or fuzzed file: 1970 between two records of 2007)
// is a damaged record, not a gap of 39 years in the streams, and its
// neighbours are measured against the last record taken, not against it.
// Captures of different years put together are not damage: a record after
// such a jump is taken when the record after it follows it closely, as
// traffic does (the reader looks at that record where it has it at hand), or
// else once kReanchor records in a row agree among themselves.
class RecordTimes {
 public:
  static constexpr core::Duration kMaxJump = std::chrono::hours(24 * 365);
  static constexpr core::Duration kFollow = std::chrono::minutes(1);
  static constexpr int kReanchor = 8;

  // Takes the record's time t, or says how far it jumped. next is the time
  // of the record after it, when the reader has that one at hand.
  std::optional<core::Error> Check(core::TimePoint t, std::optional<core::TimePoint> next) {
    if (!has_ || near(t, last_)) return take(t);
    if (next && *next > t && *next - t <= kFollow) return take(t);
    if (run_ > 0 && near(t, candidate_)) {
      if (++run_ >= kReanchor) return take(t);
    } else {
      candidate_ = t;
      run_ = 1;
    }
    const auto days = std::chrono::duration_cast<std::chrono::hours>(t - last_).count() / 24;
    return core::Error(ErrBadTimestamp,
                       core::Format("packet time jumps %lld days from the record before (limit %lld)",
                                    static_cast<long long>(days),
                                    static_cast<long long>(kMaxJump / std::chrono::hours(24))));
  }
  // Whether t would be taken without looking further.
  bool Expected(core::TimePoint t) const { return !has_ || near(t, last_); }

 private:
  static bool near(core::TimePoint a, core::TimePoint b) {
    const core::Duration d = a > b ? a - b : b - a;
    return d <= kMaxJump;
  }
  std::optional<core::Error> take(core::TimePoint t) {
    has_ = true;
    last_ = t;
    run_ = 0;
    return std::nullopt;
  }

  bool has_ = false;
  core::TimePoint last_{};
  core::TimePoint candidate_{};  // the first of a run of records that disagree with last_
  int run_ = 0;                  // records in that run
};

}  // namespace

// How far the file header has been read. Each step consumes whole blocks
// only, so a step cut short by the context is simply taken again.
enum class HeaderStage : uint8_t { Magic, FindInterface, Done };

struct PCAPCapture::Impl {
  FileReader in;
  HeaderStage stage = HeaderStage::Magic;
  std::optional<core::Error> headerFailure;  // the header read by ReadPacket failed

  bool isPCAPNG = false;
  bool bigEndian = false;  // of the classic file, or of the current PCAPNG section
  uint32_t snapLen = 0;    // classic: of the file; PCAPNG: of the first interface
  uint32_t linkType = 0;   // classic: of the file; PCAPNG: of the first interface

  // Classic: nanoseconds per unit of the record's fraction field.
  int64_t fractionNanos = 1000;

  // PCAPNG: the interfaces the current section describes, in the order of
  // their description blocks; an enhanced packet block names one by its index.
  // A new section starts a new list.
  struct Interface {
    uint32_t linkType = 0;
    uint32_t snapLen = 0;
    bool tsBinary = false;  // timestamp unit 2^-tsExp s instead of 10^-tsExp s
    uint8_t tsExp = 6;      // microseconds unless if_tsresol says otherwise
  };
  std::vector<Interface> interfaces;

  // Set once the file is exhausted or its framing is lost: every later read
  // reports end of input.
  bool atEnd = false;

  RecordTimes times;

  uint16_t u16(const uint8_t* p) const { return bigEndian ? LoadU16BE(p) : LoadU16LE(p); }
  uint32_t u32(const uint8_t* p) const { return bigEndian ? LoadU32BE(p) : LoadU32LE(p); }

  core::Status readHeader(const core::Context& ctx);
  core::Status readMagic(const core::Context& ctx);
  core::Status readPCAPNGSection(const core::Context& ctx);
  core::Status findInterface(const core::Context& ctx);
  core::Result<BlockHeader> peekBlock(const core::Context& ctx);
  core::Result<std::span<const uint8_t>> takeBlock(uint32_t length, const core::Context& ctx);
  core::Status readInterface(uint32_t length, const core::Context& ctx);
  void readInterfaceOptions(std::span<const uint8_t> options, Interface& itf);

  core::Status readPCAPPacket(const core::Context& ctx, Packet& out);
  core::Status readPCAPNGPacket(const core::Context& ctx, Packet& out);
  core::Status readEnhancedPacketBlock(uint32_t length, const core::Context& ctx, Packet& out);
  static std::optional<core::TimePoint> pcapngTime(const Interface& itf, uint64_t units);
  // The time of the next block when it is an enhanced packet block in the
  // read buffer (readEnhancedPacketBlock reads its head in where a jump
  // needs it).
  std::optional<core::TimePoint> nextPacketTime() const;
  core::Status extractUDPPayload(uint32_t link, std::span<const uint8_t> frame, core::TimePoint captured,
                                 Packet& out) const;

  // TCP segments with a payload are delivered too (SetTCPSegments).
  bool tcpSegments = false;
  // The capture filter; null without --filter. Frames it leaves out are read
  // past within one read.
  std::shared_ptr<CaptureFilter> filter;

  // The packet being read into, while a read runs: its hold on the read
  // buffer is let go before the buffer is refilled, so that a buffer nobody
  // else holds is reused instead of replaced.
  Packet* out = nullptr;
  core::Result<std::span<const uint8_t>> fill(size_t n, const core::Context& ctx) {
    if (out && !in.Has(n)) out->Owner.reset();
    return in.Fill(n, ctx);
  }

  // Ends the reader after a fault that leaves no way to the next record. A
  // context that ended is no fault: the same read can be made again.
  core::Error stop(core::Error e) {
    if (!core::IsContextError(e)) atEnd = true;
    return e;
  }
};

core::Result<std::unique_ptr<PCAPCapture>> NewPCAPCapture(const std::string& path, size_t readBufferSize) {
  auto in = OpenFileReader(path, readBufferSize);
  if (!in) return core::Fail(in.error());
  return WithHeaderRead(NewPCAPCaptureFrom(std::move(*in)), path);
}

std::unique_ptr<PCAPCapture> NewPCAPCaptureFrom(FileReader in) {
  std::unique_ptr<PCAPCapture> c(new PCAPCapture());
  c->impl_ = std::make_unique<PCAPCapture::Impl>();
  c->impl_->in = std::move(in);
  return c;
}

core::Status PCAPCapture::Impl::readHeader(const core::Context& ctx) {
  if (stage == HeaderStage::Magic) {
    if (auto st = readMagic(ctx); !st) return st;
  }
  if (stage == HeaderStage::FindInterface) return findInterface(ctx);
  return {};
}

// The magic, then the classic file header or the PCAPNG section header.
core::Status PCAPCapture::Impl::readMagic(const core::Context& ctx) {
  auto v = in.Fill(4, ctx);
  if (!v) return core::Wrap("failed to read magic", v.error());
  if (v->empty()) return core::Fail(ErrEmptyFile);
  if (v->size() < 4) return core::Wrap("failed to read magic", ShortRead(v->size()));
  const uint32_t magic = LoadU32LE(v->data());
  switch (magic) {
    case kMagicMicroLE:
    case kMagicMicroBE:
    case kMagicNanoLE:
    case kMagicNanoBE:
      break;
    case kBlockSHB:
      isPCAPNG = true;
      return readPCAPNGSection(ctx);
    default:
      return core::Fail(ErrInvalidPCAP);
  }
  bigEndian = magic == kMagicMicroBE || magic == kMagicNanoBE;
  fractionNanos = (magic == kMagicNanoLE || magic == kMagicNanoBE) ? 1 : 1000;
  v = in.Fill(kClassicFileHeader, ctx);
  if (!v) return core::Wrap("failed to read PCAP header", v.error());
  if (v->size() < kClassicFileHeader)
    return core::Wrap("failed to read PCAP header", ShortRead(v->size() - 4));
  // Magic (4), versions (4), time zone (4), sigfigs (4), snap length (4), link type (4).
  snapLen = u32(v->data() + 16);
  const uint32_t word = u32(v->data() + 20);
  linkType = (word & kLinkTypeReserved) == 0 ? (word & 0xFFFF) : word;
  in.Consume(kClassicFileHeader);
  stage = HeaderStage::Done;
  return {};
}

// The first section header block, checked and consumed whole.
core::Status PCAPCapture::Impl::readPCAPNGSection(const core::Context& ctx) {
  // Type (4), total length (4), byte-order magic (4).
  auto v = in.Fill(12, ctx);
  if (!v) return core::Wrap("failed to read section header", v.error());
  if (v->size() < 12) return core::Wrap("failed to read section header", ShortRead(v->size() - 4));
  const uint32_t order = LoadU32LE(v->data() + 8);
  if (order != kByteOrderLE && order != kByteOrderBE) return core::Fail(ErrInvalidPCAP);
  bigEndian = order == kByteOrderBE;
  const uint32_t len = u32(v->data() + 4);
  auto invalid = [](const std::string& why) {
    return core::Error(ErrInvalidPCAP, "invalid PCAP file: " + why);
  };
  if (len < kMinSHBLength) {
    return core::Fail(invalid(
        core::Format("section header block total length %u is below the minimum %u", len, kMinSHBLength)));
  }
  if (auto bad = checkBlockLength(len)) return core::Fail(invalid("section header " + bad->message()));
  if (auto b = takeBlock(len, ctx); !b) return core::Fail(b.error());
  stage = HeaderStage::FindInterface;
  return {};
}

// Up to the first interface description (or packet), every block is passed over.
core::Status PCAPCapture::Impl::findInterface(const core::Context& ctx) {
  for (;;) {
    auto h = peekBlock(ctx);
    if (!h) {
      if (h.error().is(core::ErrEOF)) {
        atEnd = true;
        stage = HeaderStage::Done;
        return {};
      }
      return core::Fail(h.error());
    }
    if (h->type == kBlockIDB) {
      if (auto st = readInterface(h->length, ctx); !st) return st;
      linkType = interfaces.front().linkType;
      snapLen = interfaces.front().snapLen;
      stage = HeaderStage::Done;
      return {};
    }
    // A packet before any interface description is a damaged record for the
    // packet reads to count, not part of the header to pass over.
    if (h->type == kBlockEPB) {
      stage = HeaderStage::Done;
      return {};
    }
    if (auto b = takeBlock(h->length, ctx); !b) return core::Fail(b.error());
  }
}

// Reads the type and total length of the block at the cursor and checks the
// length, without consuming anything. At a section header the byte order
// switches to that section's own, so a later section of the other byte order
// is framed correctly. Errors: ErrEOF at a clean end, ErrUnexpectedEOF (the
// bytes are consumed then), ErrBadLength and ErrInvalidPCAP for framing that
// cannot be followed, or the context's error.
core::Result<BlockHeader> PCAPCapture::Impl::peekBlock(const core::Context& ctx) {
  // Type, total length and, for a section header, its byte-order magic.
  auto v = fill(12, ctx);
  if (!v) return core::Fail(v.error());
  if (v->size() < 8) {
    in.Consume(v->size());
    return core::Fail(ShortRead(v->size()));
  }
  BlockHeader h;
  h.type = u32(v->data());
  if (h.type == kBlockSHB) {
    if (v->size() < 12) {
      in.Consume(v->size());
      return core::Fail(core::ErrUnexpectedEOF);
    }
    uint32_t order = LoadU32LE(v->data() + 8);
    if (order != kByteOrderLE && order != kByteOrderBE) {
      // Nothing after it can be framed: the input ends here, and the user
      // learns how much of it was not read.
      const uint64_t at = in.Offset();
      std::string unread = "the rest of the input";
      if (auto size = in.FileSize(); size && *size >= at)
        unread = core::Format("%llu bytes", static_cast<unsigned long long>(*size - at));
      log::Warn(
          "%s: section header at offset %llu has an unknown byte-order magic 0x%08x; reading ends, %s "
          "left unread",
          in.Name().c_str(), static_cast<unsigned long long>(at), order, unread.c_str());
      atEnd = true;
      return core::Fail(core::ErrEOF);
    }
    bigEndian = order == kByteOrderBE;
  }
  h.length = u32(v->data() + 4);
  if (auto bad = checkBlockLength(h.length)) return core::Fail(*bad);
  if (h.type == kBlockSHB && h.length < kMinSHBLength) {
    return core::Fail(
        lengthError("section header block total length %u is below the minimum %u", h.length, kMinSHBLength));
  }
  return h;
}

// Buffers and consumes the whole block at the cursor, header included, and
// returns a view of it. A block the input cuts short is consumed and is
// ErrUnexpectedEOF.
core::Result<std::span<const uint8_t>> PCAPCapture::Impl::takeBlock(uint32_t length,
                                                                    const core::Context& ctx) {
  auto v = fill(length, ctx);
  if (!v) return core::Fail(v.error());
  if (v->size() < length) {
    in.Consume(v->size());
    return core::Fail(core::ErrUnexpectedEOF);
  }
  in.Consume(length);
  return v->first(length);
}

// Reads the interface description block at the cursor and adds the
// interface to the section's list. A block too short to describe an
// interface still takes its place in the list, so the interfaces after it
// keep their numbers; it is an error here, and packets that name it are
// errors too (an undecodable link type). The interface is added only once
// the block is consumed, so a read the context ends can be made again.
core::Status PCAPCapture::Impl::readInterface(uint32_t length, const core::Context& ctx) {
  if (length < kMinIDBLength) {
    if (auto b = takeBlock(length, ctx); !b) return core::Fail(b.error());
    interfaces.emplace_back().linkType = std::numeric_limits<uint32_t>::max();
    return core::Fail(lengthError("interface description block total length %u is below the minimum %u",
                                  length, kMinIDBLength));
  }
  auto v = in.Fill(length, ctx);
  if (!v) return core::Fail(v.error());
  // A missing trailing length is tolerated; the next read then ends the input.
  if (v->size() < length - 4) {
    in.Consume(v->size());
    interfaces.emplace_back().linkType = std::numeric_limits<uint32_t>::max();
    return core::Fail(core::ErrUnexpectedEOF);
  }
  // The body lies between the 8 header bytes and the trailing length.
  std::span<const uint8_t> body = v->subspan(8, length - kBlockFraming);
  Interface& itf = interfaces.emplace_back();
  itf.linkType = u16(body.data());
  itf.snapLen = u32(body.data() + 4);
  readInterfaceOptions(body.subspan(8), itf);
  in.Consume(std::min<size_t>(length, v->size()));
  return {};
}

// Options: code (2), length (2), value padded to 4 bytes; ended by code 0 or
// by the end of the body. Only the timestamp resolution is used; an option
// that is malformed, repeated or runs past the body is ignored.
void PCAPCapture::Impl::readInterfaceOptions(std::span<const uint8_t> options, Interface& itf) {
  core::ByteReader r(options);
  bool seenTsResol = false;
  while (r.Has(4)) {
    uint16_t code = *r.U16(bigEndian);
    uint16_t len = *r.U16(bigEndian);
    if (code == kOptEndOfOpt) break;
    auto value = r.Bytes(len);
    if (!value) break;
    r.Skip(std::min<size_t>((4 - len % 4) % 4, r.Remaining()));
    if (code != kOptTsResol || len != 1 || seenTsResol) continue;
    seenTsResol = true;
    uint8_t resol = (*value)[0];
    bool binary = (resol & kTsResolBinary) != 0;
    uint8_t exp = resol & static_cast<uint8_t>(~kTsResolBinary);
    if ((binary && exp > kMaxTsResolBinary) || (!binary && exp > kMaxTsResolDecimal)) {
      log::Warn("%s: ignoring interface timestamp resolution %s^-%u; reading timestamps as microseconds",
                in.Name().c_str(), binary ? "2" : "10", exp);
      continue;
    }
    itf.tsBinary = binary;
    itf.tsExp = exp;
  }
}

core::Status PCAPCapture::Impl::readPCAPPacket(const core::Context& ctx, Packet& out) {
  if (atEnd) return core::Fail(core::ErrEOF);
  auto v = fill(kClassicRecordHeader, ctx);
  if (!v) return core::Fail(v.error());
  if (v->size() < kClassicRecordHeader) {
    in.Consume(v->size());
    return core::Fail(stop(ShortRead(v->size())));
  }
  // Seconds (4), fraction (4), captured length (4), original length (4).
  uint32_t capLen = u32(v->data() + 8);
  if (capLen > kMaxClassicCapture) {
    return core::Fail(
        stop(lengthError("record captured length %u is above the limit %u", capLen, kMaxClassicCapture)));
  }
  size_t need = kClassicRecordHeader + capLen;
  if (v->size() < need) {
    v = fill(need, ctx);
    if (!v) return core::Fail(v.error());
    if (v->size() < need) {
      in.Consume(v->size());
      return core::Fail(stop(core::ErrUnexpectedEOF));
    }
  }
  // Fits: at most 2^32 s plus 2^32 us in nanoseconds, below 2^63.
  auto classicTime = [this](const uint8_t* header) {
    return core::FromUnix(int64_t{u32(header)}, int64_t{u32(header + 4)} * fractionNanos);
  };
  const core::TimePoint captured = classicTime(v->data());
  // The next record's time, where a jump needs it: its header is read in
  // (unless the input ends first), so the answer never depends on how much
  // the reader happened to have buffered.
  std::optional<core::TimePoint> next;
  if (!times.Expected(captured)) {
    if (v->size() < need + kClassicRecordHeader) {
      v = fill(need + kClassicRecordHeader, ctx);
      if (!v) return core::Fail(v.error());
    }
    if (v->size() >= need + kClassicRecordHeader) next = classicTime(v->data() + need);
  }
  std::span<const uint8_t> frame = v->subspan(kClassicRecordHeader, capLen);
  in.Consume(need);
  if (auto jump = times.Check(captured, next)) return core::Fail(std::move(*jump));
  return extractUDPPayload(linkType, frame, captured, out);
}

core::Status PCAPCapture::Impl::readPCAPNGPacket(const core::Context& ctx, Packet& out) {
  while (!ctx.Done()) {
    if (atEnd) return core::Fail(core::ErrEOF);
    auto h = peekBlock(ctx);
    if (!h) return core::Fail(stop(h.error()));
    if (h->type == kBlockEPB) return readEnhancedPacketBlock(h->length, ctx, out);
    if (h->type == kBlockIDB) {
      // A damaged description is the error of this read; the reader stands
      // at the next block unless the input ended inside this one.
      if (auto st = readInterface(h->length, ctx); !st) {
        if (st.error().is(core::ErrUnexpectedEOF)) return core::Fail(stop(st.error()));
        return core::Fail(st.error());
      }
      continue;
    }
    if (auto b = takeBlock(h->length, ctx); !b) return core::Fail(stop(b.error()));
    // Interface numbers count from 0 again in each section.
    if (h->type == kBlockSHB) interfaces.clear();
  }
  return core::Fail(ctx.Err());
}

core::Status PCAPCapture::Impl::readEnhancedPacketBlock(uint32_t length, const core::Context& ctx,
                                                        Packet& out) {
  // A time jump is judged with the next block's time: where this block's
  // time jumps, the head of the next one is read in before this block is
  // taken, so the answer never depends on how much the reader happened to
  // have buffered. (A read that fails here fails again below, where it is
  // reported.)
  constexpr size_t kHead = 28;  // block header (8), interface (4), timestamp (8), lengths (8)
  if (length >= kMinEPBLength) {
    if (auto v = fill(length, ctx); v && v->size() >= kHead) {
      const uint32_t index = u32(v->data() + 8);
      const uint64_t units = (uint64_t{u32(v->data() + 12)} << 32) | u32(v->data() + 16);
      if (index < interfaces.size()) {
        const auto t = pcapngTime(interfaces[index], units);
        if (t && !times.Expected(*t)) (void)fill(size_t{length} + 20, ctx);
      }
    }
  }
  // The whole block is buffered and consumed: whatever is wrong inside it,
  // the next read starts at the following block.
  auto taken = takeBlock(length, ctx);
  if (!taken) return core::Fail(stop(taken.error()));
  std::span<const uint8_t> block = taken->subspan(8);  // body and trailing length
  const size_t rest = block.size();
  if (length < kMinEPBLength) {
    return core::Fail(
        lengthError("enhanced packet block total length %u is below the minimum %u", length, kMinEPBLength));
  }
  uint32_t trailer = u32(block.data() + rest - 4);
  if (trailer != length) {
    return core::Fail(
        lengthError("block trailing length %u does not match total length %u", trailer, length));
  }
  // Interface ID (4), timestamp high (4), timestamp low (4), captured length (4), original length (4).
  const uint8_t* b = block.data();
  uint32_t ifIndex = u32(b);
  uint64_t ts = (uint64_t{u32(b + 4)} << 32) | u32(b + 8);
  uint32_t capLen = u32(b + 12);
  uint32_t room = length - kMinEPBLength;
  if (capLen > room) {
    return core::Fail(lengthError(
        "enhanced packet block captured length %u exceeds the %u bytes its block holds", capLen, room));
  }
  if (ifIndex >= interfaces.size()) {
    return core::Fail(
        core::Error(ErrUnknownInterface,
                    core::Format("enhanced packet block names interface %u; the section describes %zu",
                                 ifIndex, interfaces.size())));
  }
  const Interface& itf = interfaces[ifIndex];
  auto captured = pcapngTime(itf, ts);
  if (!captured) {
    return core::Fail(core::Error(ErrBadTimestamp, core::Format("packet timestamp %llu is out of range",
                                                                static_cast<unsigned long long>(ts))));
  }
  if (auto jump = times.Check(*captured, times.Expected(*captured) ? std::nullopt : nextPacketTime()))
    return core::Fail(std::move(*jump));
  return extractUDPPayload(itf.linkType, block.subspan(kEPBFixed, capLen), *captured, out);
}

// Converts a timestamp in the interface's units to a time point; nothing when
// it lies beyond what a time point holds (about the year 2262).
std::optional<core::TimePoint> PCAPCapture::Impl::nextPacketTime() const {
  // Type (4), total length (4), interface (4), timestamp high (4) and low (4).
  constexpr size_t kNeed = 20;
  const std::span<const uint8_t> v = in.Buffered();
  if (v.size() < kNeed || u32(v.data()) != kBlockEPB) return std::nullopt;
  const uint32_t ifIndex = u32(v.data() + 8);
  if (ifIndex >= interfaces.size()) return std::nullopt;
  return pcapngTime(interfaces[ifIndex], (uint64_t{u32(v.data() + 12)} << 32) | u32(v.data() + 16));
}

std::optional<core::TimePoint> PCAPCapture::Impl::pcapngTime(const Interface& itf, uint64_t units) {
  constexpr uint64_t kMaxNanos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const bool tsBinary = itf.tsBinary;
  const uint8_t tsExp = itf.tsExp;
  if (!tsBinary && tsExp <= 9) {
    uint64_t mult = 1;
    for (uint8_t i = tsExp; i < 9; ++i) mult *= 10;
    if (units > kMaxNanos / mult) return std::nullopt;
    return core::TimePoint(core::Duration(static_cast<int64_t>(units * mult)));
  }
  // units * 10^9 / units-per-second, exact in 128 bits (below 2^94 before the division).
  __extension__ using U128 = unsigned __int128;
  U128 perSecond = 1;
  for (uint8_t i = 0; i < tsExp; ++i) perSecond *= tsBinary ? 2 : 10;
  U128 total = U128{units} * 1000000000u / perSecond;
  if (total > kMaxNanos) return std::nullopt;
  return core::TimePoint(core::Duration(static_cast<int64_t>(total)));
}

core::Status PCAPCapture::Impl::extractUDPPayload(uint32_t link, std::span<const uint8_t> frame,
                                                  core::TimePoint captured, Packet& p) const {
  if (filter && !filter->Matches(link, frame)) return core::Fail(ErrFilteredOut);
  p.TCP = false;
  if (auto st = tcpSegments ? ExtractUDPOrTCP(link, frame, p) : ExtractUDP(link, frame, p); !st) return st;
  p.Kind = p.TCP ? core::PacketKind::Other : rtp::ClassifyPacket(p.Data);
  // The payload is a view into the read buffer, which the packet keeps
  // alive; a packet that holds this buffer already keeps its hold.
  if (p.Owner.get() != in.BufferRef().get()) p.Owner = in.BufferRef();
  p.ReceivedAt = captured;
  return {};
}

PCAPCapture::~PCAPCapture() = default;

std::string PCAPCapture::Address() const { return impl_->in.Name(); }

core::Status PCAPCapture::Close() { return impl_->in.Close(); }

core::Status PCAPCapture::ReadHeader(const core::Context& ctx) { return impl_->readHeader(ctx); }

core::Result<Packet> PCAPCapture::ReadPacket(core::Context& ctx) {
  core::Result<Packet> r(std::in_place);
  if (auto st = ReadInto(ctx, *r); !st) return core::Fail(st.error());
  return r;
}

core::Status PCAPCapture::ReadInto(core::Context& ctx, Packet& pkt) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (impl_->stage != HeaderStage::Done) {
    if (impl_->headerFailure) return core::Fail(*impl_->headerFailure);
    if (auto st = impl_->readHeader(ctx); !st) {
      if (core::IsContextError(st.error())) return st;
      impl_->headerFailure = HeaderFailure(impl_->in.Name(), st.error());
      return core::Fail(*impl_->headerFailure);
    }
  }
  impl_->out = &pkt;
  core::Status st;
  for (;;) {
    st = impl_->isPCAPNG ? impl_->readPCAPNGPacket(ctx, pkt) : impl_->readPCAPPacket(ctx, pkt);
    if (st || !st.error().is(ErrFilteredOut)) break;
    // A long run of frames the filter leaves out still ends on Ctrl-C.
    if (ctx.Done()) {
      st = core::Fail(ctx.Err());
      break;
    }
  }
  impl_->out = nullptr;
  return st;
}

core::Status PCAPCapture::Start(core::Context&) { return {}; }

void PCAPCapture::SetTCPSegments(bool on) { impl_->tcpSegments = on; }

std::optional<core::FileID> PCAPCapture::Identity() const { return impl_->in.Identity(); }

void PCAPCapture::SetFilter(std::shared_ptr<CaptureFilter> filter) { impl_->filter = std::move(filter); }

}  // namespace kvor::capture
