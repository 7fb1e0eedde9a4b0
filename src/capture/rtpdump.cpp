#include "capture/rtpdump.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "capture/errors.hpp"
#include "core/byte_reader.hpp"
#include "core/format.hpp"
#include "rtp/header.hpp"

namespace kvor::capture {

namespace {

constexpr std::string_view kMagic = "#!rtpplay1.0";
constexpr size_t kBufferSize = 64 * 1024;
// A first line longer than the read buffer is not an rtpdump text line.
constexpr size_t kMaxLineLen = kBufferSize;
constexpr size_t kFileHeaderLen = 16;
constexpr size_t kRecordHeaderLen = 8;
// The longest single sleep of the pacing wait, so cancellation is noticed.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first line as it may be shown in an error: at most 80 bytes, anything
// unprintable escaped, so a binary file cannot write control sequences to the
// user's terminal.
std::string printable(std::string_view s) {
  constexpr size_t kShown = 80;
  std::string out;
  for (size_t i = 0; i < s.size() && i < kShown; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += core::Format("\\x%02x", c);
  }
  if (s.size() > kShown) out += "...";
  return out;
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

core::Result<std::unique_ptr<RTPDumpCapture>> NewRTPDumpCapture(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Wrap("failed to open file", core::SystemError("open", path, errno));
  std::unique_ptr<RTPDumpCapture> c(new RTPDumpCapture());
  c->path_ = path;
  c->file_ = core::FD(fd);
  c->buf_.resize(kBufferSize);
  if (auto st = c->readHeader(); !st) {
    c->file_.Reset();
    return core::Fail(st.error());
  }
  return c;
}

core::Result<bool> RTPDumpCapture::fill() {
  bufPos_ = bufEnd_ = 0;
  for (;;) {
    ssize_t n = ::read(file_.Get(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SystemError("read", path_, errno));
    }
    bufEnd_ = static_cast<size_t>(n);
    return n > 0;
  }
}

core::Status RTPDumpCapture::readFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (bufPos_ == bufEnd_) {
      auto more = fill();
      if (!more) return core::Fail(more.error());
      if (!*more) return core::Fail(done == 0 ? core::ErrEOF : core::ErrUnexpectedEOF);
    }
    size_t take = std::min(out.size() - done, bufEnd_ - bufPos_);
    std::memcpy(out.data() + done, buf_.data() + bufPos_, take);
    bufPos_ += take;
    done += take;
  }
  return {};
}

core::Result<std::pair<std::string, bool>> RTPDumpCapture::readLine(size_t maxLen) {
  std::string line;
  for (;;) {
    if (bufPos_ == bufEnd_) {
      auto more = fill();
      if (!more) return core::Fail(more.error());
      if (!*more) return core::Fail(core::ErrEOF);
    }
    std::string_view avail(reinterpret_cast<const char*>(buf_.data() + bufPos_), bufEnd_ - bufPos_);
    size_t room = maxLen - line.size();
    auto lf = avail.substr(0, room).find('\n');
    if (lf != std::string_view::npos) {
      line.append(avail.substr(0, lf + 1));
      bufPos_ += lf + 1;
      return std::pair{std::move(line), true};
    }
    size_t take = std::min(avail.size(), room);
    line.append(avail.substr(0, take));
    bufPos_ += take;
    if (line.size() >= maxLen) return std::pair{std::move(line), false};
  }
}

core::Status RTPDumpCapture::readHeader() {
  auto got = readLine(kMaxLineLen);
  if (!got) return core::Wrap("failed to read header", got.error());
  auto& [raw, complete] = *got;
  std::string_view line = trimSpace(raw);
  if (!line.starts_with(kMagic)) return core::Fail("invalid rtpdump magic: " + printable(line));
  if (!complete)
    return core::Fail(core::Format("failed to read header: first line longer than %zu bytes", kMaxLineLen));
  parseLineAddress(line, address_, port_);
  // The line names where the traffic was sent: it becomes every packet's
  // destination when it is an IPv4 address (names are not looked up).
  if (in_addr a{}; !address_.empty() && ::inet_pton(AF_INET, address_.c_str(), &a) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    destAddr_ = core::UDPAddr::V4(b[0], b[1], b[2], b[3], port_);
  }

  std::array<uint8_t, kFileHeaderLen> hdr{};
  if (auto st = readFull(hdr); !st) return core::Wrap("failed to read binary header", st.error());
  core::ByteReader r(hdr);
  fileStartSec_ = *r.U32BE();
  fileStartUsec_ = *r.U32BE();
  auto ip = *r.Bytes(4);
  std::copy(ip.begin(), ip.end(), sourceIP_.begin());
  sourcePort_ = *r.U16BE();
  return {};
}

core::TimePoint RTPDumpCapture::FileStart() const {
  return core::FromUnix(int64_t{fileStartSec_}, int64_t{fileStartUsec_} * 1000);
}

core::Status RTPDumpCapture::Start(core::Context& /*ctx*/) { return {}; }

std::optional<core::TimePoint> RTPDumpCapture::PacingOrigin() const { return FileStart(); }

core::Result<Packet> RTPDumpCapture::ReadPacket(core::Context& ctx) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (!file_.Valid()) return core::Fail("rtpdump file is closed");
  if (ended_) return core::Fail(core::ErrEOF);

  std::array<uint8_t, kRecordHeaderLen> hdr{};
  if (auto st = readFull(hdr); !st) return core::Fail(st.error());
  core::ByteReader r(hdr);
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

  auto owner = std::make_shared_for_overwrite<uint8_t[]>(std::max<size_t>(packetLen, 1));
  std::span<uint8_t> bytes(owner.get(), packetLen);
  if (auto st = readFull(bytes); !st) {
    // A record cut short by the end of the file.
    if (st.error().is(core::ErrEOF)) return core::Fail(core::ErrUnexpectedEOF);
    return core::Fail(st.error());
  }

  const core::Duration elapsed = std::chrono::milliseconds(offset);

  Packet p;
  p.Owner = std::move(owner);
  p.Data = std::span<const uint8_t>(p.Owner.get(), packetLen);
  p.ReceivedAt = FileStart() + elapsed;
  p.SourceAddr = core::UDPAddr::V4(sourceIP_[0], sourceIP_[1], sourceIP_[2], sourceIP_[3], sourcePort_);
  p.DestAddr = destAddr_;
  p.Kind = rtp::ClassifyPacket(p.Data);
  return p;
}


std::string RTPDumpCapture::Address() const {
  if (!address_.empty()) return core::Format("%s:%d (rtpdump)", address_.c_str(), int{port_});
  return path_;
}

core::Status RTPDumpCapture::Close() {
  if (!file_.Valid()) return {};
  if (file_.Reset() != 0) return core::Fail(core::SystemError("close", path_, errno));
  return {};
}

}  // namespace kvor::capture
