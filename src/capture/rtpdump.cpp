#include "capture/rtpdump.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "capture/errors.hpp"
#include "core/byte_reader.hpp"
#include "core/format.hpp"
#include "rtp/header.hpp"

namespace kvor::capture {

namespace {

constexpr std::string_view kMagic = "#!rtpplay1.0";
// A first line longer than this is not an rtpdump text line.
constexpr size_t kMaxLineLen = 64 * 1024;
constexpr size_t kFileHeaderLen = 16;
constexpr size_t kRecordHeaderLen = 8;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first line as it may be shown in an error: at most 80 bytes, anything
// unprintable escaped.
std::string printableLine(std::string_view s) {
  constexpr size_t kShown = 80;
  return core::Printable(s.substr(0, kShown)) + (s.size() > kShown ? "..." : "");
}

// "224.2.0.1/5004" in the second space-separated field of the first line:
// address before the last "/", port from the leading digits after it (0 when
// there are none or they exceed 65535).
void parseLineAddress(std::string_view line, std::string& address, uint16_t& port) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view field = line.substr(sp + 1);
  field = field.substr(0, field.find(' '));
  auto slash = field.rfind('/');
  if (slash == std::string_view::npos) return;
  address = std::string(field.substr(0, slash));
  uint32_t value = 0;
  size_t digits = 0;
  for (char c : field.substr(slash + 1)) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    ++digits;
    if (value > 65535) return;
  }
  if (digits > 0) port = static_cast<uint16_t>(value);
}

}  // namespace

core::Result<std::unique_ptr<RTPDumpCapture>> NewRTPDumpCapture(const std::string& path,
                                                                size_t readBufferSize) {
  auto in = OpenFileReader(path, readBufferSize);
  if (!in) return core::Fail(in.error());
  return WithHeaderRead(NewRTPDumpCaptureFrom(std::move(*in)), path);
}

std::unique_ptr<RTPDumpCapture> NewRTPDumpCaptureFrom(FileReader in) {
  std::unique_ptr<RTPDumpCapture> c(new RTPDumpCapture());
  c->in_ = std::move(in);
  return c;
}

// Scans the buffered input for the line feed that ends the text line, reading
// more as needed. Returns the line's length, line feed included, or
// kMaxLineLen when no line feed comes within that many bytes.
core::Result<size_t> RTPDumpCapture::peekLine(const core::Context& ctx) {
  size_t scanned = 0;
  for (;;) {
    auto v = in_.Fill(scanned + 1, ctx);
    if (!v) return core::Fail(v.error());
    // The input ended before a line feed.
    if (v->size() <= scanned) return core::Fail(scanned == 0 ? ErrEmptyFile : core::ErrEOF);
    const size_t limit = std::min(v->size(), kMaxLineLen);
    const void* lf = std::memchr(v->data() + scanned, '\n', limit - scanned);
    if (lf) return static_cast<size_t>(static_cast<const uint8_t*>(lf) - v->data()) + 1;
    scanned = limit;
    if (scanned == kMaxLineLen) return scanned;
  }
}

core::Status RTPDumpCapture::ReadHeader(const core::Context& ctx) {
  if (headerRead_) return {};
  auto lineLen = peekLine(ctx);
  if (!lineLen) {
    if (lineLen.error().is(ErrEmptyFile)) return core::Fail(lineLen.error());
    return core::Wrap("failed to read header", lineLen.error());
  }
  auto v = in_.Fill(*lineLen, ctx);
  if (!v) return core::Wrap("failed to read header", v.error());
  const std::string_view raw(reinterpret_cast<const char*>(v->data()), *lineLen);
  const bool complete = raw.ends_with('\n');
  std::string_view line = trimSpace(raw);
  if (!line.starts_with(kMagic)) return core::Fail("invalid rtpdump magic: " + printableLine(line));
  if (!complete)
    return core::Fail(core::Format("failed to read header: first line longer than %zu bytes", kMaxLineLen));
  std::string address;
  uint16_t port = 0;
  parseLineAddress(line, address, port);

  v = in_.Fill(*lineLen + kFileHeaderLen, ctx);
  if (!v) return core::Wrap("failed to read binary header", v.error());
  if (v->size() < *lineLen + kFileHeaderLen)
    return core::Wrap("failed to read binary header", ShortRead(v->size() - *lineLen));
  core::ByteReader r(v->subspan(*lineLen, kFileHeaderLen));
  fileStartSec_ = *r.U32BE();
  fileStartUsec_ = *r.U32BE();
  auto ip = *r.Bytes(4);
  std::copy(ip.begin(), ip.end(), sourceIP_.begin());
  sourcePort_ = *r.U16BE();
  in_.Consume(*lineLen + kFileHeaderLen);

  // The address is shown in logs and reports: escape sequences stay text.
  address_ = core::Printable(address);
  port_ = port;
  // The line names where the traffic was sent: it becomes every packet's
  // destination when it is an IPv4 address (names are not looked up).
  if (in_addr a{}; !address_.empty() && ::inet_pton(AF_INET, address_.c_str(), &a) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    destAddr_ = core::UDPAddr::V4(b[0], b[1], b[2], b[3], port_);
  }
  headerRead_ = true;
  return {};
}

core::TimePoint RTPDumpCapture::FileStart() const {
  return core::FromUnix(int64_t{fileStartSec_}, int64_t{fileStartUsec_} * 1000);
}

core::Status RTPDumpCapture::Start(core::Context& /*ctx*/) { return {}; }

std::optional<core::TimePoint> RTPDumpCapture::PacingOrigin() const { return FileStart(); }

core::Result<Packet> RTPDumpCapture::ReadPacket(core::Context& ctx) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (!headerRead_) {
    if (headerFailure_) return core::Fail(*headerFailure_);
    if (auto st = ReadHeader(ctx); !st) {
      if (core::IsContextError(st.error())) return core::Fail(st.error());
      headerFailure_ = HeaderFailure(in_.Name(), st.error());
      return core::Fail(*headerFailure_);
    }
  }
  if (ended_) return core::Fail(core::ErrEOF);

  auto v = in_.Fill(kRecordHeaderLen, ctx);
  if (!v) return core::Fail(v.error());
  if (v->size() < kRecordHeaderLen) {
    in_.Consume(v->size());
    return core::Fail(ShortRead(v->size()));
  }
  core::ByteReader r(v->first(kRecordHeaderLen));
  const uint16_t length = *r.U16BE();
  const uint16_t plen = *r.U16BE();
  const uint32_t offset = *r.U32BE();

  size_t packetLen = length;
  if (plen != length) {
    if (length < kRecordHeaderLen) {
      ended_ = true;
      return core::Fail(core::Error(
          ErrBadLength,
          core::Format("damaged rtpdump record: length %u is shorter than the 8-byte record header (plen %u)",
                       length, plen)));
    }
    packetLen = length - kRecordHeaderLen;
  }

  const size_t need = kRecordHeaderLen + packetLen;
  v = in_.Fill(need, ctx);
  if (!v) return core::Fail(v.error());
  if (v->size() < need) {
    // A record cut short by the end of the input.
    in_.Consume(v->size());
    return core::Fail(core::ErrUnexpectedEOF);
  }

  Packet p;
  // The packet is a view into the read buffer, which it keeps alive.
  p.Owner = in_.Owner();
  p.Data = v->subspan(kRecordHeaderLen, packetLen);
  in_.Consume(need);
  p.ReceivedAt = FileStart() + std::chrono::milliseconds(offset);
  p.SourceAddr = core::UDPAddr::V4(sourceIP_[0], sourceIP_[1], sourceIP_[2], sourceIP_[3], sourcePort_);
  p.DestAddr = destAddr_;
  p.Kind = rtp::ClassifyPacket(p.Data);
  return p;
}

std::string RTPDumpCapture::Address() const {
  if (!address_.empty()) return core::Format("%s:%d (rtpdump)", address_.c_str(), int{port_});
  return in_.Name();
}

core::Status RTPDumpCapture::Close() { return in_.Close(); }

}  // namespace kvor::capture
