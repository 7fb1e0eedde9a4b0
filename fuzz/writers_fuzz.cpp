// Fuzz target: the recording writers, round-tripped. The input is a run of
// datagrams, each
//   flags (1) | microseconds since the previous one (4, signed) | length (2) | bytes
// with the flags choosing IPv4 or IPv6 addresses and ports. They are written
// as a PCAPNG capture and an rtpdump file and read back by this program's own
// readers, and each JSON-lines record is parsed by a JSON parser:
//   - PCAPNG gives back every datagram, its time to the nanosecond, its sender;
//   - rtpdump gives back every datagram, at a time within the file's range;
//   - each JSON line is one object whose members tell the datagram's size,
//     classification and, for RTP, its header fields.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture/pcap.hpp"
#include "capture/rtpdump.hpp"
#include "core/format.hpp"
#include "export/jsonl_writer.hpp"
#include "export/pcapng_writer.hpp"
#include "export/rtpdump_writer.hpp"
#include "fuzz_input.hpp"
#include "log/logger.hpp"
#include "rtp/header.hpp"

using namespace kvor;

namespace {

core::UDPAddr addressOf(uint8_t flags, uint16_t port, uint8_t last) {
  if (flags & 1) {
    core::UDPAddr a;
    a.IPLen = 16;
    a.IP[0] = 0xfd;
    a.IP[15] = last;
    a.Port = port;
    return a;
  }
  return core::UDPAddr::V4(10, 0, 0, last, port);
}

std::vector<core::Packet> readBack(core::Result<std::unique_ptr<capture::Source>> src, size_t limit) {
  if (!src) std::abort();
  std::vector<core::Packet> out;
  core::Context ctx;
  for (size_t i = 0; i <= limit; ++i) {
    auto p = (*src)->ReadPacket(ctx);
    if (!p) {
      if (p.error().is(core::ErrEOF)) return out;
      std::abort();  // a file this program wrote has no damaged record
    }
    out.push_back(std::move(*p));
  }
  std::abort();
}

template <typename T>
core::Result<std::unique_ptr<capture::Source>> asSource(core::Result<std::unique_ptr<T>> r) {
  if (!r) return core::Fail(r.error());
  return std::unique_ptr<capture::Source>(std::move(*r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::MemFile pcapng("writers-fuzz-pcapng"), rtpdump("writers-fuzz-rtpdump");
  static const bool quiet = [] { return log::SetLevel("error"); }();
  (void)quiet;
  fuzz::Input in({data, size});
  std::vector<core::Packet> packets;
  core::TimePoint at = core::FromUnix(1'700'000'000, 123'456'789);
  while (!in.Empty()) {
    const uint8_t flags = in.Take<uint8_t>();
    at += std::chrono::microseconds(static_cast<int32_t>(in.Take<uint32_t>()));
    const size_t len = in.Take<uint16_t>() % 2048;
    const auto bytes = in.Bytes(len);
    core::Packet p;
    p.Owner = core::CopyBuffer(bytes);
    p.Data = {p.Owner.get(), bytes.size()};
    p.ReceivedAt = at;
    p.SourceAddr = addressOf(flags, static_cast<uint16_t>(5000 + (flags >> 4)), 1);
    if (flags & 2) p.DestAddr = addressOf(flags, 5004, 2);
    p.Kind = rtp::ClassifyPacket(p.Data);
    packets.push_back(std::move(p));
  }
  if (packets.empty()) return 0;
  // Times a capture cannot hold (before 1970 or after 2262) are not written.
  for (const auto& p : packets)
    if (core::UnixNanos(p.ReceivedAt) < 0) return 0;

  {
    auto w = exporter::NewPCAPNGWriter(pcapng.Path(), 0, core::WriteMode::Gathered);
    auto r = exporter::NewRTPDumpWriter(rtpdump.Path(), packets[0].SourceAddr, core::WriteMode::Gathered);
    if (!w || !r) std::abort();
    for (const auto& p : packets) {
      if (!(*w)->WritePacket(p) || !(*r)->WritePacket(p)) std::abort();
    }
    if (!(*w)->Close() || !(*r)->Close()) std::abort();
  }

  const auto ng = readBack(asSource(capture::NewPCAPCapture(pcapng.Path(), 4096)), packets.size());
  if (ng.size() != packets.size()) std::abort();
  for (size_t i = 0; i < ng.size(); ++i) {
    const core::Packet &want = packets[i], &got = ng[i];
    if (!std::equal(want.Data.begin(), want.Data.end(), got.Data.begin(), got.Data.end())) std::abort();
    if (got.ReceivedAt != want.ReceivedAt || !(got.SourceAddr == want.SourceAddr)) std::abort();
    if (got.Kind != want.Kind) std::abort();
  }

  const auto rd = readBack(asSource(capture::NewRTPDumpCapture(rtpdump.Path(), 4096)), packets.size());
  if (rd.size() != packets.size()) std::abort();
  // The start is the first datagram's time in microseconds (the recording is
  // older than now); each offset the whole milliseconds from it, 0 for a
  // datagram before it and at most 2^32 - 1.
  const core::TimePoint start = std::chrono::floor<std::chrono::microseconds>(packets[0].ReceivedAt);
  for (size_t i = 0; i < rd.size(); ++i) {
    const core::Packet &want = packets[i], &got = rd[i];
    if (!std::equal(want.Data.begin(), want.Data.end(), got.Data.begin(), got.Data.end())) std::abort();
    const int64_t ms = std::clamp<int64_t>(
        std::chrono::floor<std::chrono::milliseconds>(want.ReceivedAt - start).count(), 0, 0xFFFFFFFFll);
    if (got.ReceivedAt != start + std::chrono::milliseconds(ms)) std::abort();
  }

  for (const auto& p : packets) {
    const std::string line = exporter::EncodeJSONLPacket(exporter::NewJSONLPacket(p));
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) std::abort();
    if (j.value("size", int64_t{0}) != static_cast<int64_t>(p.Data.size())) std::abort();
    if (j.value("type", std::string()) != rtp::PacketKindName(p.Kind)) std::abort();
    if (j.value("source_ip", std::string()) != p.SourceAddr.IPString()) std::abort();
    if (p.Kind == core::PacketKind::RTP) {
      auto parsed = rtp::ParseRTPPacket(p);
      if (!parsed) std::abort();
      if (j.value("ssrc", std::string()) != core::Format("0x%08X", parsed->Header.SSRC)) std::abort();
      if (j.value("sequence_number", 0) != parsed->Header.SequenceNumber) std::abort();
      if (j.value("payload_type", 0) != parsed->Header.PayloadType) std::abort();
      if (j.value("marker", false) != parsed->Header.Marker) std::abort();
    }
  }
  return 0;
}
