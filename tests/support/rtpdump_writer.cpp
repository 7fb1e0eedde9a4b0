#include "support/rtpdump_writer.hpp"

#include <algorithm>

#include "support/testing.hpp"

namespace kvor::testing {

namespace {
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
}  // namespace

RTPDumpWriter& RTPDumpWriter::Own(uint32_t offsetMs, const Bytes& packet) {
  auto n = static_cast<uint16_t>(packet.size());
  return Raw(n, n, offsetMs, packet);
}

RTPDumpWriter& RTPDumpWriter::Tools(uint32_t offsetMs, const Bytes& packet, bool rtcp) {
  auto n = static_cast<uint16_t>(packet.size());
  return Raw(static_cast<uint16_t>(n + 8), rtcp ? uint16_t{0} : n, offsetMs, packet);
}

RTPDumpWriter& RTPDumpWriter::Raw(uint16_t length, uint16_t plen, uint32_t offsetMs, const Bytes& bytes) {
  put16(records_, length);
  put16(records_, plen);
  put32(records_, offsetMs);
  return Append(bytes);
}

RTPDumpWriter& RTPDumpWriter::Append(const Bytes& bytes) {
  records_.insert(records_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes RTPDumpWriter::BuildHeaderOnly(size_t n) const {
  Bytes hdr;
  put32(hdr, StartSec);
  put32(hdr, StartUsec);
  hdr.insert(hdr.end(), SourceIP.begin(), SourceIP.end());
  put16(hdr, SourcePort);
  put16(hdr, 0);  // padding
  Bytes out(Line.begin(), Line.end());
  out.insert(out.end(), hdr.begin(), hdr.begin() + static_cast<std::ptrdiff_t>(std::min(n, hdr.size())));
  return out;
}

Bytes RTPDumpWriter::Build() const {
  Bytes out = BuildHeaderOnly();
  out.insert(out.end(), records_.begin(), records_.end());
  return out;
}

void RTPDumpWriter::Write(const std::string& path) const { WriteFile(path, Build()); }

}  // namespace kvor::testing
