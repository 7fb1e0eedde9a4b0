// JSONL: the packet log, one compact JSON object per datagram, one per line.
//
//   {"timestamp":"2024-03-05T14:07:09.120533Z","type":"rtp","source_ip":"192.0.2.7","source_port":40000,
//    "size":172,"ssrc":"0x0000BEEF","payload_type":96,"sequence_number":811,"rtp_timestamp":123840,
//    "marker":true,"payload_size":160}
//   {"timestamp":"2024-03-05T14:07:09.200000Z","type":"rtcp","source_ip":"192.0.2.7","source_port":40001,
//    "size":52,"rtcp_type":"SR"}
//
// (each object on one line in the file). Members holding the zero value of
// their type (empty text, 0, false) after "size" are left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/file_writer.hpp"
#include "core/packet.hpp"
#include "core/time.hpp"

namespace kvor::exporter {

// One log line. The RTP members are filled for datagrams classified RTP that
// parse; RTCPType for datagrams classified RTCP.
struct JSONLPacket {
  std::string Timestamp;  // FormatJSONLTimestamp of the receive time
  std::string Type;       // "rtp", "rtcp" or "unknown"
  std::string SourceIP;   // the sender's address as text
  int64_t SourcePort = 0;
  int64_t Size = 0;  // bytes of the UDP payload
  std::string SSRC;  // "0x%08X"
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t RTPTimestamp = 0;
  bool Marker = false;
  bool HasExtension = false;
  int64_t PayloadSize = 0;  // RTP payload after header, CSRCs, extension and padding
  // The first RTCP packet's type: "SR", "RR", "SDES", "BYE", "APP", "RTPFB",
  // "PSFB", "XR", or its number in decimal.
  std::string RTCPType;
};

// The record of one datagram.
JSONLPacket NewJSONLPacket(const core::Packet& pkt);

// UTC "2006-01-02T15:04:05.000000Z": microseconds, truncated, zeros kept.
std::string FormatJSONLTimestamp(core::TimePoint t);

// The line of a record: the JSON object and its line feed.
std::string EncodeJSONLPacket(const JSONLPacket& record);

class JSONL : public core::PacketWriter {
 public:
  ~JSONL() override;

  // Writes the line of NewJSONLPacket(pkt), as one write in write-through
  // mode.
  core::Status WritePacket(const core::Packet& pkt) override;
  core::Status Flush() override;
  core::Status Close() override;

 private:
  friend core::Result<std::unique_ptr<JSONL>> NewJSONL(const std::string&, core::WriteMode);
  explicit JSONL(std::unique_ptr<core::FileWriter> file) : file_(std::move(file)) {}

  std::unique_ptr<core::FileWriter> file_;
  std::string line_;  // the line being written, reused
};

// Creates path, or empties an existing file. Errors: "open <path>: <reason>".
core::Result<std::unique_ptr<JSONL>> NewJSONL(const std::string& path, core::WriteMode mode);

}  // namespace kvor::exporter
