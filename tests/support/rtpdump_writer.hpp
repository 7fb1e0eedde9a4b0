// Builds rtpdump files for tests, field by field: the text line, the 16-byte
// file header and records in either layout (this program's own, where plen
// equals length, or the rtptools one, where length counts the 8-byte record
// header and plen is 0 for RTCP), plus raw bytes for damaged records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/rtp_builder.hpp"

namespace kvor::testing {

class RTPDumpWriter {
 public:
  // The text line exactly as written, line feed included.
  std::string Line = "#!rtpplay1.0 127.0.0.1/5004\n";
  uint32_t StartSec = 0;
  uint32_t StartUsec = 0;
  std::array<uint8_t, 4> SourceIP{127, 0, 0, 1};
  uint16_t SourcePort = 5004;

  RTPDumpWriter& line(std::string v) {
    Line = std::move(v);
    return *this;
  }
  RTPDumpWriter& start(uint32_t sec, uint32_t usec) {
    StartSec = sec;
    StartUsec = usec;
    return *this;
  }
  RTPDumpWriter& source(std::array<uint8_t, 4> ip, uint16_t port) {
    SourceIP = ip;
    SourcePort = port;
    return *this;
  }

  // A record in this program's own layout: length = plen = packet size.
  RTPDumpWriter& Own(uint32_t offsetMs, const Bytes& packet);
  // A record as rtptools writes it: length = packet size + 8, plen = packet
  // size, or 0 when rtcp.
  RTPDumpWriter& Tools(uint32_t offsetMs, const Bytes& packet, bool rtcp = false);
  // A record header with any values, followed by the given bytes.
  RTPDumpWriter& Raw(uint16_t length, uint16_t plen, uint32_t offsetMs, const Bytes& bytes = {});
  // Bytes appended as they are (a cut record, trailing garbage).
  RTPDumpWriter& Append(const Bytes& bytes);

  // The whole file: line, file header, records.
  Bytes Build() const;
  // Only the line and the first n bytes of the file header.
  Bytes BuildHeaderOnly(size_t n = 16) const;
  void Write(const std::string& path) const;

 private:
  Bytes records_;
};

}  // namespace kvor::testing
