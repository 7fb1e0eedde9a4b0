// RTPDumpCapture: the packet source for rtpdump files.
//
// File layout (all numbers big-endian):
//   "#!rtpplay1.0 <address>/<port>\n"        text line; address and port optional
//   file header, 16 bytes:
//     start seconds (4) | start microseconds (4) | source IPv4 (4) | source port (2) | padding (2)
//   records until the end of the file:
//     length (2) | plen (2) | offset in ms from the start time (4) | packet bytes
//
// Two record layouts are in use and both are read, record by record:
//   - this program's own writer: plen == length == number of packet bytes;
//   - rtptools and Wireshark: length counts the 8-byte record header too, plen
//     is the RTP packet length or 0 for RTCP; the packet is length - 8 bytes.
// So when plen equals length the packet is length bytes, otherwise length - 8;
// a length below 8 in the second case is a damaged record, and since nothing
// after it can be trusted to start a record, the input ends after it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/source.hpp"
#include "core/fd.hpp"

namespace kvor::capture {

class RTPDumpCapture : public Source {
 public:
  // "%s:%d (rtpdump)" with the text line's address and port, or the path as
  // given when the line names no address.
  std::string Address() const override;
  core::Status Close() override;
  // The next record as a Packet stamped with the file's start time plus the
  // record's offset, from the file header's source address, to the text
  // line's address when it names one. A damaged or cut record is the error of
  // that one call.
  core::Result<Packet> ReadPacket(core::Context& ctx) override;
  // Nothing to open; never fails.
  core::Status Start(core::Context& ctx) override;
  // Offsets count from the file header's start time, so a replay waits for a
  // first record with a non-zero offset.
  std::optional<core::TimePoint> PacingOrigin() const override;

  // The start time from the file header.
  core::TimePoint FileStart() const;
  uint16_t SourcePort() const { return sourcePort_; }
  std::array<uint8_t, 4> SourceIP() const { return sourceIP_; }

 private:
  friend core::Result<std::unique_ptr<RTPDumpCapture>> NewRTPDumpCapture(const std::string& path);
  RTPDumpCapture() = default;

  core::Status readHeader();

  // Buffered reading of file_: every read goes through buf_.
  // fill() refills the drained buffer; false at end of file, an error
  // on a read failure.
  core::Result<bool> fill();
  // Exactly out.size() bytes: ErrEOF when none are left, ErrUnexpectedEOF when
  // some but not all are.
  core::Status readFull(std::span<uint8_t> out);
  // Up to and including the first line feed, at most maxLen bytes; the bool
  // tells whether a line feed ended it.
  core::Result<std::pair<std::string, bool>> readLine(size_t maxLen);

  std::string path_;
  core::FD file_;
  std::vector<uint8_t> buf_;
  size_t bufPos_ = 0;
  size_t bufEnd_ = 0;
  bool ended_ = false;  // a damaged record was met: nothing more is read

  std::string address_;
  uint16_t port_ = 0;
  core::UDPAddr destAddr_;
  uint32_t fileStartSec_ = 0;
  uint32_t fileStartUsec_ = 0;
  std::array<uint8_t, 4> sourceIP_{};
  uint16_t sourcePort_ = 0;
};

// Opens path and reads the text line and the file header, leaving the reader
// at the first record. Errors: "failed to open file: %w",
// "failed to read header: %w", "invalid rtpdump magic: %s",
// "failed to read binary header: %w"; the file is closed on every error.
core::Result<std::unique_ptr<RTPDumpCapture>> NewRTPDumpCapture(const std::string& path);

}  // namespace kvor::capture
