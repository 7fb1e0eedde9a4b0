/*
 * Turns each captured datagram into one JSON object on its own line. NewJSONLPacket fills a
 * JSONLPacket record with the common members and, when the datagram parses as RTP, its header
 * fields, or for RTCP the name of the first packet's type. EncodeJSONLPacket serializes the record
 * and leaves out optional members at their zero value. JSONL writes each encoded line through a
 * FileWriter that NewJSONL creates.
 */
#include "output/jsonl.hpp"

#include "output/json.hpp"
#include "rtp/header.hpp"
#include "rtp/rtcp.hpp"

namespace kvor::output {

namespace {

std::string rtcpTypeName(uint8_t type) {
  switch (type) {
    case rtp::RTCPTypeSR:
      return "SR";
    case rtp::RTCPTypeRR:
      return "RR";
    case rtp::RTCPTypeSDES:
      return "SDES";
    case rtp::RTCPTypeBYE:
      return "BYE";
    case rtp::RTCPTypeAPP:
      return "APP";
    case rtp::RTCPTypeRTPFB:
      return "RTPFB";
    case rtp::RTCPTypePSFB:
      return "PSFB";
    case rtp::RTCPTypeXR:
      return "XR";
    default:
      // A type with no name here is written as its decimal number.
      return std::to_string(type);
  }
}

// "0x%08X", without a printf per datagram.
std::string ssrcText(uint32_t ssrc) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "0x00000000";
  // Hex digits are filled from the last character leftwards, and the loop stops once the value is
  // exhausted, so leading zeros stay from the template: 0x1A2B gives "0x00001A2B".
  for (size_t i = 9; ssrc != 0; --i, ssrc >>= 4) s[i] = kHex[ssrc & 0xF];
  return s;
}

}  // namespace

std::string FormatJSONLTimestamp(core::TimePoint t) { return FormatUTC(t, UTCPrecision::Micros); }

JSONLPacket NewJSONLPacket(const core::Packet& pkt) {
  JSONLPacket r;
  r.Timestamp = FormatJSONLTimestamp(pkt.ReceivedAt);
  r.Type = rtp::PacketKindName(pkt.Kind);
  r.SourceIP = pkt.SourceAddr.IPString();
  r.SourcePort = pkt.SourceAddr.Port;
  r.Size = static_cast<int64_t>(pkt.Data.size());
  if (pkt.Kind == core::PacketKind::RTP) {
    // A datagram that looked like RTP but does not parse keeps the five
    // common members only.
    if (auto p = rtp::ParseRTPPacket(pkt)) {
      r.SSRC = ssrcText(p->Header.SSRC);
      r.PayloadType = p->Header.PayloadType;
      r.SequenceNumber = p->Header.SequenceNumber;
      r.RTPTimestamp = p->Header.Timestamp;
      r.Marker = p->Header.Marker;
      r.HasExtension = p->Header.Extension;
      r.PayloadSize = static_cast<int64_t>(p->Payload.size());
    }
  } else if (pkt.Kind == core::PacketKind::RTCP && pkt.Data.size() >= 2) {
    // Version and count (1) | packet type (1): the first packet of a compound datagram.
    r.RTCPType = rtcpTypeName(pkt.Data[1]);
  }
  return r;
}

std::string EncodeJSONLPacket(const JSONLPacket& r) {
  JSONWriter w(0);
  w.BeginObject();
  w.Key("timestamp");
  w.String(r.Timestamp);
  w.Key("type");
  w.String(r.Type);
  w.Key("source_ip");
  w.String(r.SourceIP);
  w.Key("source_port");
  w.Int(r.SourcePort);
  w.Key("size");
  w.Int(r.Size);
  // The optional members, each only when it holds more than its zero value.
  if (!r.SSRC.empty()) {
    w.Key("ssrc");
    w.String(r.SSRC);
  }
  // Each test compares against zero, so a header whose payload type, sequence number or RTP
  // timestamp really is 0 omits that member too.
  if (r.PayloadType != 0) {
    w.Key("payload_type");
    w.Uint(r.PayloadType);
  }
  if (r.SequenceNumber != 0) {
    w.Key("sequence_number");
    w.Uint(r.SequenceNumber);
  }
  if (r.RTPTimestamp != 0) {
    w.Key("rtp_timestamp");
    w.Uint(r.RTPTimestamp);
  }
  if (r.Marker) {
    w.Key("marker");
    w.Bool(true);
  }
  if (r.HasExtension) {
    w.Key("has_extension");
    w.Bool(true);
  }
  if (r.PayloadSize != 0) {
    w.Key("payload_size");
    w.Int(r.PayloadSize);
  }
  if (!r.RTCPType.empty()) {
    w.Key("rtcp_type");
    w.String(r.RTCPType);
  }
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

core::Result<std::unique_ptr<JSONL>> NewJSONL(const std::string& path, core::WriteMode mode) {
  auto file = core::FileWriter::Create(path, mode);
  // A file that cannot be created passes its error on, and no JSONL is made.
  if (!file) return core::Fail(file.error());
  return std::unique_ptr<JSONL>(new JSONL(std::move(*file)));
}

// The destructor closes the file and drops the Close status; call Close directly to see a failure.
JSONL::~JSONL() { (void)Close(); }

core::Status JSONL::WritePacket(const core::Packet& pkt) { return WriteRTPPacket(NewJSONLPacket(pkt)); }

core::Status JSONL::WriteRTPPacket(const JSONLPacket& record) {
  const std::string line = EncodeJSONLPacket(record);
  // The line, newline included, goes to the file writer as raw bytes.
  return file_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

core::Status JSONL::Flush() { return file_->Flush(); }

core::Status JSONL::Close() { return file_->Close(); }

}  // namespace kvor::output
