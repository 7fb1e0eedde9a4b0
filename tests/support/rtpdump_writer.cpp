/*
 * Collects rtpdump records in records_ as they are added, and Build puts the text line and 16-byte
 * file header in front of them. Own and Tools fill in the length and plen fields for the two
 * layouts and go through Raw, which writes the 8-byte record header before the bytes. Append adds
 * bytes with no header at all.
 */
#include "support/rtpdump_writer.hpp"

#include <algorithm>

#include "support/testing.hpp"

namespace kvor::testing {

RTPDumpWriter& RTPDumpWriter::Own(uint32_t offsetMs, const Bytes& packet) {
  // The cast keeps only the low 16 bits of the size, which is all the record fields hold.
  auto n = static_cast<uint16_t>(packet.size());
  return Raw(n, n, offsetMs, packet);
}

RTPDumpWriter& RTPDumpWriter::Tools(uint32_t offsetMs, const Bytes& packet, bool rtcp) {
  auto n = static_cast<uint16_t>(packet.size());
  // A 12-byte RTP packet gives length 20 and plen 12; the same packet as RTCP gives plen 0.
  return Raw(static_cast<uint16_t>(n + 8), rtcp ? uint16_t{0} : n, offsetMs, packet);
}

RTPDumpWriter& RTPDumpWriter::Raw(uint16_t length, uint16_t plen, uint32_t offsetMs, const Bytes& bytes) {
  PutU16BE(records_, length);
  PutU16BE(records_, plen);
  PutU32BE(records_, offsetMs);
  return Append(bytes);
}

RTPDumpWriter& RTPDumpWriter::Append(const Bytes& bytes) {
  records_.insert(records_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes RTPDumpWriter::BuildHeaderOnly(size_t n) const {
  Bytes hdr;
  PutU32BE(hdr, StartSec);
  PutU32BE(hdr, StartUsec);
  hdr.insert(hdr.end(), SourceIP.begin(), SourceIP.end());
  PutU16BE(hdr, SourcePort);
  PutU16BE(hdr, 0);  // padding
  Bytes out(Line.begin(), Line.end());
  // n limits how many header bytes follow the line, so n below 16 gives a cut file header, and n
  // above 16 is treated as 16.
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
