// RTPDumpWriter: records datagrams as an rtpdump file in the layout that
// rtptools and Wireshark read (and so does capture::RTPDumpCapture):
//
//   "#!rtpplay1.0 <address>/<port>\n"
//   file header, 16 bytes, big-endian:
//     start seconds (4) | start microseconds (4) | source IPv4 (4) | source port (2) | padding 0 (2)
//   one record per datagram:
//     length (2)  the record's size: the 8-byte record header plus the packet
//     plen (2)    the packet's length for RTP (and unclassified datagrams), 0 for RTCP
//     offset (4)  milliseconds from the start time, truncated
//     packet      the datagram's bytes
//
// The recording starts when the writer is created, unless the first datagram
// is older than that or more than 49 days later (a capture file being copied):
// then the first datagram's time is the start, and the file header is
// rewritten in place before that datagram's record is written, so offsets keep
// the recorded spacing and a replay paces like the source. Later datagrams
// outside the offset's range (before the start, or beyond 2^32 - 1 ms) get the
// nearest offset that fits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/file_writer.hpp"
#include "core/packet.hpp"
#include "core/time.hpp"
#include "core/udp_addr.hpp"

namespace kvor::exporter {

class RTPDumpWriter : public core::PacketWriter {
 public:
  ~RTPDumpWriter() override;

  // One record, written whole. Errors: a datagram too long for a record
  // ("datagram of N bytes does not fit in an rtpdump record (at most 65527)"),
  // and the file's write errors.
  core::Status WritePacket(const core::Packet& pkt) override;
  core::Status Flush() override;
  core::Status Close() override;

  // The recording's start as the file header now holds it (microseconds).
  core::TimePoint StartTime() const { return startTime_; }

 private:
  friend core::Result<std::unique_ptr<RTPDumpWriter>> NewRTPDumpWriter(const std::string&,
                                                                       const core::UDPAddr&, core::WriteMode);
  RTPDumpWriter(std::unique_ptr<core::FileWriter> file, core::TimePoint start, const core::UDPAddr& source);

  // The 16-byte file header for the current start time.
  std::array<uint8_t, 16> fileHeader() const;

  std::unique_ptr<core::FileWriter> file_;
  core::TimePoint startTime_;
  std::array<uint8_t, 4> sourceIP_{};
  uint16_t port_ = 0;
  uint64_t headerOffset_ = 0;    // where the file header starts: after the text line
  bool started_ = false;         // the first datagram has been seen
  std::vector<uint8_t> record_;  // the record being built, reused
};

// Creates path (or truncates it) and writes the text line and the file header
// with the current time as the start. source is the address and port the line
// and header name: an IPv4 (or IPv4-mapped) address as it is; no address, or
// an IPv6 one (which the format cannot hold), as 0.0.0.0 with the port.
// Errors: "open <path>: <reason>" and the header's write error; the file is
// closed on every error.
core::Result<std::unique_ptr<RTPDumpWriter>> NewRTPDumpWriter(const std::string& path,
                                                              const core::UDPAddr& source,
                                                              core::WriteMode mode);

}  // namespace kvor::exporter
