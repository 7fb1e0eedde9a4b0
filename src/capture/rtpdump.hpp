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
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/file_reader.hpp"
#include "capture/source.hpp"

namespace kvor::capture {

class RTPDumpCapture : public Source {
 public:
  // "%s:%d (rtpdump)" with the text line's address and port, or the path as
  // given (the input's name) when the line names no address.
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

  // Reads the text line and the file header unless that is done. On a pipe
  // it waits as long as ctx allows; cut short by ctx it returns ctx's error
  // and can be called again. Errors of the header itself are final.
  core::Status ReadHeader(const core::Context& ctx);

  // The start time from the file header.
  core::TimePoint FileStart() const;
  uint16_t SourcePort() const { return sourcePort_; }
  std::array<uint8_t, 4> SourceIP() const { return sourceIP_; }

 private:
  friend std::unique_ptr<RTPDumpCapture> NewRTPDumpCaptureFrom(FileReader in);
  RTPDumpCapture() = default;

  // The length of the text line, line feed included, once it is buffered.
  core::Result<size_t> peekLine(const core::Context& ctx);

  FileReader in_;
  bool headerRead_ = false;
  std::optional<core::Error> headerFailure_;  // the header read by ReadPacket failed
  bool ended_ = false;                        // a damaged record was met: nothing more is read

  std::string address_;
  uint16_t port_ = 0;
  core::UDPAddr destAddr_;
  uint32_t fileStartSec_ = 0;
  uint32_t fileStartUsec_ = 0;
  std::array<uint8_t, 4> sourceIP_{};
  uint16_t sourcePort_ = 0;
};

// Opens path and reads the text line and the file header, leaving the reader
// at the first record. Errors: "failed to open file: " and the cause's
// message, and with the path in front "empty file", "failed to read header: "
// and the cause's message, "invalid rtpdump magic: %s", "failed to read
// binary header: " and the cause's message; the file is closed on every
// error.
core::Result<std::unique_ptr<RTPDumpCapture>> NewRTPDumpCapture(const std::string& path);

// A reader over an input that is already open (standard input). Nothing is
// read here: the first ReadPacket reads the header, waiting for it as data
// arrives.
std::unique_ptr<RTPDumpCapture> NewRTPDumpCaptureFrom(FileReader in);

}  // namespace kvor::capture
