#include "export/jsonl_writer.hpp"

#include <charconv>
#include <string_view>

#include "output/json.hpp"
#include "rtp/header.hpp"
#include "rtp/rtcp.hpp"

namespace kvor::exporter {

using output::AppendQuotedJSONString;
using output::FormatUTC;
using output::UTCPrecision;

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
      return std::to_string(type);
  }
}

// "0x%08X", without a printf per datagram.
std::string ssrcText(uint32_t ssrc) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "0x00000000";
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

namespace {

// Appends the line of r to out. The members are written straight from the
// record, keys as literal text: the log writes one line per datagram, and a
// general JSON writer (its nesting stack, keys quoted at run time) would cost
// more than the rest of the line.
void appendJSONLPacket(std::string& out, const JSONLPacket& r) {
  auto str = [&out](std::string_view key, std::string_view v) {
    out += key;
    AppendQuotedJSONString(out, v);
  };
  auto num = [&out](std::string_view key, auto v) {
    out += key;
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  str("{\"timestamp\":", r.Timestamp);
  str(",\"type\":", r.Type);
  str(",\"source_ip\":", r.SourceIP);
  num(",\"source_port\":", r.SourcePort);
  num(",\"size\":", r.Size);
  // The optional members, each only when it holds more than its zero value.
  if (!r.SSRC.empty()) str(",\"ssrc\":", r.SSRC);
  if (r.PayloadType != 0) num(",\"payload_type\":", unsigned{r.PayloadType});
  if (r.SequenceNumber != 0) num(",\"sequence_number\":", unsigned{r.SequenceNumber});
  if (r.RTPTimestamp != 0) num(",\"rtp_timestamp\":", r.RTPTimestamp);
  if (r.Marker) out += ",\"marker\":true";
  if (r.HasExtension) out += ",\"has_extension\":true";
  if (r.PayloadSize != 0) num(",\"payload_size\":", r.PayloadSize);
  if (!r.RTCPType.empty()) str(",\"rtcp_type\":", r.RTCPType);
  out += "}\n";
}

}  // namespace

std::string EncodeJSONLPacket(const JSONLPacket& r) {
  std::string line;
  appendJSONLPacket(line, r);
  return line;
}

core::Result<std::unique_ptr<JSONL>> NewJSONL(const std::string& path, core::WriteMode mode) {
  auto file = core::FileWriter::Create(path, mode);
  if (!file) return core::Fail(file.error());
  return std::unique_ptr<JSONL>(new JSONL(std::move(*file)));
}

JSONL::~JSONL() { (void)Close(); }

core::Status JSONL::WritePacket(const core::Packet& pkt) {
  line_.clear();
  appendJSONLPacket(line_, NewJSONLPacket(pkt));
  return file_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line_.data()), line_.size()));
}

core::Status JSONL::Flush() { return file_->Flush(); }

core::Status JSONL::Close() { return file_->Close(); }

}  // namespace kvor::exporter
