#include "capture/pcap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "capture/errors.hpp"
#include "capture/frame.hpp"
#include "core/byte_reader.hpp"
#include "core/fd.hpp"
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

// Reads a file through one large buffer. Views returned by Fill stay valid
// until the next Fill or Skip.
class FileReader {
 public:
  FileReader() = default;
  FileReader(core::FD fd, std::string path, size_t bufferSize)
      : fd_(std::move(fd)), path_(std::move(path)), bufferSize_(std::max<size_t>(bufferSize, 1)) {}

  // Buffers at least n bytes at the cursor, fewer only when the file ends
  // first, and returns a view of everything buffered from the cursor on.
  core::Result<std::span<const uint8_t>> Fill(size_t n) {
    if (end_ - pos_ >= n || eof_) return std::span<const uint8_t>(buf_.get() + pos_, end_ - pos_);
    return refill(n);
  }

  void Consume(size_t n) { pos_ += std::min(n, end_ - pos_); }

  // The buffer that views returned by Fill point into. Packets keep it as
  // their owner instead of copying their bytes: bytes already handed out are
  // never written again, since a buffer still shared with a packet is
  // replaced, not compacted, when the reader needs room.
  Buffer Owner() const { return buf_; }

  // Moves the cursor n bytes forward; ErrUnexpectedEOF when the file ends first.
  core::Status Skip(uint64_t n) {
    while (n > 0) {
      auto v = Fill(1);
      if (!v) return core::Fail(v.error());
      if (v->empty()) return core::Fail(core::ErrUnexpectedEOF);
      size_t step = static_cast<size_t>(std::min<uint64_t>(n, v->size()));
      Consume(step);
      n -= step;
    }
    return {};
  }

  // Closes the file and drops what is buffered, so later reads fail.
  core::Status Close() {
    pos_ = end_ = 0;
    eof_ = false;
    if (!fd_.Valid()) return {};
    if (fd_.Reset() != 0) return core::Fail(core::SystemError("close", path_, errno));
    return {};
  }

 private:
  // Fill's slow path: reads until n bytes are buffered or the file ends.
  core::Result<std::span<const uint8_t>> refill(size_t n) {
    if (!fd_.Valid()) return core::Fail(core::Error("read " + path_ + ": file is closed"));
    if (cap_ - pos_ < n) {
      // Not enough room after the cursor: move the unread bytes to the
      // front, into a larger buffer when one record needs more than it holds
      // (the caller has validated that length).
      size_t keep = end_ - pos_;
      if (n > cap_ || buf_.use_count() > 1) {
        size_t size = std::max(n, bufferSize_);
        // A plain array, not make_shared_for_overwrite: some standard
        // libraries walk every element of an array control block when it is
        // released, a loop over the whole buffer for nothing.
        std::shared_ptr<uint8_t[]> fresh(new uint8_t[size]);
        if (keep) std::memcpy(fresh.get(), buf_.get() + pos_, keep);
        buf_ = std::move(fresh);
        cap_ = size;
      } else if (keep) {
        std::memmove(buf_.get(), buf_.get() + pos_, keep);
      }
      pos_ = 0;
      end_ = keep;
    }
    while (end_ - pos_ < n) {
      ssize_t r = ::read(fd_.Get(), buf_.get() + end_, cap_ - end_);
      if (r < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::SystemError("read", path_, errno));
      }
      if (r == 0) {
        eof_ = true;
        break;
      }
      end_ += static_cast<size_t>(r);
    }
    return std::span<const uint8_t>(buf_.get() + pos_, end_ - pos_);
  }

  core::FD fd_;
  std::string path_;
  size_t bufferSize_ = kDefaultReadBuffer;
  std::shared_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// The end-of-input error for an exact read that found n of want bytes.
core::Error shortRead(size_t n) {
  return n == 0 ? core::Error(core::ErrEOF) : core::Error(core::ErrUnexpectedEOF);
}

struct BlockHeader {
  uint32_t type = 0;
  uint32_t length = 0;
};

}  // namespace

struct PCAPCapture::Impl {
  std::string path;
  FileReader in;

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

  uint16_t u16(const uint8_t* p) const { return bigEndian ? LoadU16BE(p) : LoadU16LE(p); }
  uint32_t u32(const uint8_t* p) const { return bigEndian ? LoadU32BE(p) : LoadU32LE(p); }

  core::Status readHeader();
  core::Status readPCAPHeader();
  core::Status readPCAPNGHeader();
  core::Result<BlockHeader> nextBlock();
  core::Status readInterface(uint32_t length);
  void readInterfaceOptions(std::span<const uint8_t> options, Interface& itf);

  core::Result<Packet> readPCAPPacket();
  core::Result<Packet> readPCAPNGPacket(core::Context& ctx);
  core::Result<Packet> readEnhancedPacketBlock(uint32_t length);
  static std::optional<core::TimePoint> pcapngTime(const Interface& itf, uint64_t units);
  core::Result<Packet> extractUDPPayload(uint32_t link, std::span<const uint8_t> frame,
                                         core::TimePoint captured) const;

  // Ends the reader after a fault that leaves no way to the next record.
  core::Error stop(core::Error e) {
    atEnd = true;
    return e;
  }
};

core::Result<std::unique_ptr<PCAPCapture>> NewPCAPCapture(const std::string& path, size_t readBufferSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Wrap("failed to open file", core::SystemError("open", path, errno));
  std::unique_ptr<PCAPCapture> c(new PCAPCapture());
  c->impl_ = std::make_unique<PCAPCapture::Impl>();
  PCAPCapture::Impl& m = *c->impl_;
  m.path = path;
  m.in = FileReader(core::FD(fd), path, readBufferSize);
  if (auto st = m.readHeader(); !st) {
    (void)m.in.Close();
    return core::Fail(st.error());
  }
  return c;
}

core::Status PCAPCapture::Impl::readHeader() {
  auto v = in.Fill(4);
  if (!v) return core::Wrap("failed to read magic", v.error());
  if (v->size() < 4) return core::Wrap("failed to read magic", shortRead(v->size()));
  uint32_t magic = LoadU32LE(v->data());
  switch (magic) {
    case kMagicMicroLE:
    case kMagicMicroBE:
    case kMagicNanoLE:
    case kMagicNanoBE:
      bigEndian = magic == kMagicMicroBE || magic == kMagicNanoBE;
      fractionNanos = (magic == kMagicNanoLE || magic == kMagicNanoBE) ? 1 : 1000;
      in.Consume(4);
      return readPCAPHeader();
    case kBlockSHB:
      isPCAPNG = true;
      in.Consume(4);
      return readPCAPNGHeader();
    default:
      return core::Fail(ErrInvalidPCAP);
  }
}

core::Status PCAPCapture::Impl::readPCAPHeader() {
  constexpr size_t rest = kClassicFileHeader - 4;
  auto v = in.Fill(rest);
  if (!v) return core::Wrap("failed to read PCAP header", v.error());
  if (v->size() < rest) return core::Wrap("failed to read PCAP header", shortRead(v->size()));
  // Offsets below are file offsets minus the 4 magic bytes already consumed.
  snapLen = u32(v->data() + 12);
  uint32_t word = u32(v->data() + 16);
  linkType = (word & kLinkTypeReserved) == 0 ? (word & 0xFFFF) : word;
  in.Consume(rest);
  return {};
}

core::Status PCAPCapture::Impl::readPCAPNGHeader() {
  // The section header's type is consumed; its total length and byte-order magic follow.
  auto v = in.Fill(8);
  if (!v) return core::Fail(v.error());
  if (v->size() < 8) return core::Fail(shortRead(v->size()));
  uint32_t order = LoadU32LE(v->data() + 4);
  if (order != kByteOrderLE && order != kByteOrderBE) return core::Fail(ErrInvalidPCAP);
  bigEndian = order == kByteOrderBE;
  uint32_t len = u32(v->data());
  auto invalid = [](const std::string& why) {
    return core::Error(ErrInvalidPCAP, "invalid PCAP file: " + why);
  };
  if (len < kMinSHBLength) {
    return core::Fail(invalid(
        core::Format("section header block total length %u is below the minimum %u", len, kMinSHBLength)));
  }
  if (auto bad = checkBlockLength(len)) return core::Fail(invalid("section header " + bad->message()));
  in.Consume(8);
  if (auto st = in.Skip(len - kBlockFraming); !st) return st;

  // Up to the first interface description, every block is passed over.
  for (;;) {
    auto h = nextBlock();
    if (!h) {
      if (h.error().is(core::ErrEOF)) {
        atEnd = true;
        return {};
      }
      return core::Fail(h.error());
    }
    if (h->type == kBlockIDB) {
      if (auto st = readInterface(h->length); !st) return st;
      linkType = interfaces.front().linkType;
      snapLen = interfaces.front().snapLen;
      return {};
    }
    if (auto st = in.Skip(h->length - 8); !st) return st;
  }
}

// Reads the type and total length of the next block and checks the length.
// At a section header the byte order switches to that section's own, so a
// later section of the other byte order is framed correctly. Consumes the 8
// header bytes. Errors: ErrEOF at a clean end, ErrUnexpectedEOF, ErrBadLength
// and ErrInvalidPCAP for framing that cannot be followed.
core::Result<BlockHeader> PCAPCapture::Impl::nextBlock() {
  // Type, total length and, for a section header, its byte-order magic.
  auto v = in.Fill(12);
  if (!v) return core::Fail(v.error());
  if (v->size() < 8) {
    in.Consume(v->size());
    return core::Fail(shortRead(v->size()));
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
      return core::Fail(
          core::Error(ErrInvalidPCAP,
                      core::Format("invalid PCAP file: section byte-order magic 0x%08x is unknown", order)));
    }
    bigEndian = order == kByteOrderBE;
  }
  h.length = u32(v->data() + 4);
  if (auto bad = checkBlockLength(h.length)) return core::Fail(*bad);
  if (h.type == kBlockSHB && h.length < kMinSHBLength) {
    return core::Fail(
        lengthError("section header block total length %u is below the minimum %u", h.length, kMinSHBLength));
  }
  in.Consume(8);
  return h;
}

// Reads an interface description block whose header is consumed and adds
// the interface to the section's list. A block too short to describe an
// interface still takes its place in the list, so the interfaces after it
// keep their numbers; it is an error here, and packets that name it are
// errors too (an undecodable link type).
core::Status PCAPCapture::Impl::readInterface(uint32_t length) {
  Interface& itf = interfaces.emplace_back();
  itf.linkType = std::numeric_limits<uint32_t>::max();
  if (length < kMinIDBLength) {
    if (auto st = in.Skip(length - 8); !st) return st;
    return core::Fail(lengthError("interface description block total length %u is below the minimum %u",
                                  length, kMinIDBLength));
  }
  size_t rest = length - 8;  // body and trailing length
  auto v = in.Fill(rest);
  if (!v) return core::Fail(v.error());
  // A missing trailing length is tolerated; the next read then ends the input.
  if (v->size() < rest - 4) {
    in.Consume(v->size());
    return core::Fail(core::ErrUnexpectedEOF);
  }
  std::span<const uint8_t> body = v->first(rest - 4);
  itf.linkType = u16(body.data());
  itf.snapLen = u32(body.data() + 4);
  readInterfaceOptions(body.subspan(8), itf);
  in.Consume(rest);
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
                path.c_str(), binary ? "2" : "10", exp);
      continue;
    }
    itf.tsBinary = binary;
    itf.tsExp = exp;
  }
}

core::Result<Packet> PCAPCapture::Impl::readPCAPPacket() {
  if (atEnd) return core::Fail(core::ErrEOF);
  auto v = in.Fill(kClassicRecordHeader);
  if (!v) return core::Fail(v.error());
  if (v->size() < kClassicRecordHeader) {
    in.Consume(v->size());
    return core::Fail(stop(shortRead(v->size())));
  }
  // Seconds (4), fraction (4), captured length (4), original length (4).
  uint32_t sec = u32(v->data());
  uint32_t frac = u32(v->data() + 4);
  uint32_t capLen = u32(v->data() + 8);
  if (capLen > kMaxClassicCapture) {
    return core::Fail(
        stop(lengthError("record captured length %u is above the limit %u", capLen, kMaxClassicCapture)));
  }
  size_t need = kClassicRecordHeader + capLen;
  if (v->size() < need) {
    v = in.Fill(need);
    if (!v) return core::Fail(v.error());
    if (v->size() < need) {
      in.Consume(v->size());
      return core::Fail(stop(core::ErrUnexpectedEOF));
    }
  }
  std::span<const uint8_t> frame = v->subspan(kClassicRecordHeader, capLen);
  in.Consume(need);
  // Fits: at most 2^32 s plus 2^32 us in nanoseconds, below 2^63.
  core::TimePoint captured = core::FromUnix(int64_t{sec}, int64_t{frac} * fractionNanos);
  return extractUDPPayload(linkType, frame, captured);
}

core::Result<Packet> PCAPCapture::Impl::readPCAPNGPacket(core::Context& ctx) {
  while (!ctx.Done()) {
    if (atEnd) return core::Fail(core::ErrEOF);
    auto h = nextBlock();
    if (!h) return core::Fail(stop(h.error()));
    if (h->type == kBlockEPB) return readEnhancedPacketBlock(h->length);
    if (h->type == kBlockIDB) {
      // A damaged description is the error of this read; the reader stands
      // at the next block unless the file ended inside this one.
      if (auto st = readInterface(h->length); !st) {
        if (st.error().is(core::ErrUnexpectedEOF)) return core::Fail(stop(st.error()));
        return core::Fail(st.error());
      }
      continue;
    }
    // Interface numbers count from 0 again in each section.
    if (h->type == kBlockSHB) interfaces.clear();
    if (auto st = in.Skip(h->length - 8); !st) return core::Fail(stop(st.error()));
  }
  return core::Fail(ctx.Err());
}

core::Result<Packet> PCAPCapture::Impl::readEnhancedPacketBlock(uint32_t length) {
  size_t rest = length - 8;  // body and trailing length; the header is consumed
  auto v = in.Fill(rest);
  if (!v) return core::Fail(v.error());
  if (v->size() < rest) {
    in.Consume(v->size());
    return core::Fail(stop(core::ErrUnexpectedEOF));
  }
  // The whole block is buffered and consumed: whatever is wrong inside it,
  // the next read starts at the following block.
  std::span<const uint8_t> block = v->first(rest);
  in.Consume(rest);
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
  return extractUDPPayload(itf.linkType, block.subspan(kEPBFixed, capLen), *captured);
}

// Converts a timestamp in the interface's units to a time point; nothing when
// it lies beyond what a time point holds (about the year 2262).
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

core::Result<Packet> PCAPCapture::Impl::extractUDPPayload(uint32_t link, std::span<const uint8_t> frame,
                                                          core::TimePoint captured) const {
  UDPDatagram d;
  if (auto st = ExtractUDP(link, frame, d); !st) return core::Fail(st.error());
  core::Result<Packet> r(std::in_place);
  Packet& p = *r;
  // The payload is a view into the read buffer, which the packet keeps alive.
  p.Owner = in.Owner();
  p.Data = d.Payload;
  p.ReceivedAt = captured;
  p.SourceAddr.IP = d.Source.IP;
  p.SourceAddr.IPLen = d.Source.IPLen;
  p.SourceAddr.Port = d.Source.Port;
  p.DestAddr.IP = d.Destination.IP;
  p.DestAddr.IPLen = d.Destination.IPLen;
  p.DestAddr.Port = d.Destination.Port;
  p.Kind = rtp::ClassifyPacket(p.Data);
  return r;
}

PCAPCapture::~PCAPCapture() = default;

std::string PCAPCapture::Address() const { return impl_->path; }

core::Status PCAPCapture::Close() { return impl_->in.Close(); }

core::Result<Packet> PCAPCapture::ReadPacket(core::Context& ctx) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  return impl_->isPCAPNG ? impl_->readPCAPNGPacket(ctx) : impl_->readPCAPPacket();
}

core::Status PCAPCapture::Start(core::Context&) { return {}; }

}  // namespace kvor::capture
