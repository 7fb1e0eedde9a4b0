#include "export/rtpdump_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/byte_store.hpp"
#include "core/format.hpp"

namespace kvor::exporter {

namespace {

constexpr size_t kRecordHeader = 8;
constexpr size_t kMaxPacket = std::numeric_limits<uint16_t>::max() - kRecordHeader;
// A first datagram later than this after the writer's creation starts the
// recording itself: it comes from a capture file, not from the wire.
constexpr core::Duration kMaxStartDelay = std::chrono::hours(24 * 49);

// The start time as the file header can hold it: whole microseconds since the
// Unix epoch, within the 32-bit seconds field.
core::TimePoint headerTime(core::TimePoint t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  const auto lo = core::TimePoint{};
  const auto hi = core::FromUnix(std::numeric_limits<uint32_t>::max(), 999999000);
  return std::clamp<core::TimePoint>(time_point_cast<core::Duration>(us), lo, hi);
}

// Milliseconds from start to t, truncated, kept inside the 32-bit field.
uint32_t offsetMillis(core::TimePoint start, core::TimePoint t) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

core::Result<std::unique_ptr<RTPDumpWriter>> NewRTPDumpWriter(const std::string& path,
                                                              const core::UDPAddr& source,
                                                              core::WriteMode mode) {
  auto file = core::FileWriter::Create(path, mode);
  if (!file) return core::Fail(file.error());
  std::unique_ptr<RTPDumpWriter> w(new RTPDumpWriter(std::move(*file), headerTime(core::Now()), source));
  const std::array<uint8_t, 4>& ip = w->sourceIP_;
  const std::string line =
      core::Format("#!rtpplay1.0 %u.%u.%u.%u/%u\n", ip[0], ip[1], ip[2], ip[3], w->port_);
  w->headerOffset_ = line.size();
  // Line and file header in one write: a file is never left without its header.
  std::vector<uint8_t> head(line.begin(), line.end());
  const std::array<uint8_t, 16> header = w->fileHeader();
  head.insert(head.end(), header.begin(), header.end());
  if (auto st = w->file_->Write(head); !st) return core::Fail(st.error());
  return w;
}

RTPDumpWriter::RTPDumpWriter(std::unique_ptr<core::FileWriter> file, core::TimePoint start,
                             const core::UDPAddr& source)
    : file_(std::move(file)), startTime_(start), port_(static_cast<uint16_t>(source.Port)) {
  if (source.IsV4()) sourceIP_ = source.V4Bytes();
}

RTPDumpWriter::~RTPDumpWriter() { (void)Close(); }

std::array<uint8_t, 16> RTPDumpWriter::fileHeader() const {
  const int64_t us = core::UnixNanos(startTime_) / 1000;
  std::array<uint8_t, 16> h{};
  core::StoreU32BE(h.data(), static_cast<uint32_t>(us / 1000000));
  core::StoreU32BE(h.data() + 4, static_cast<uint32_t>(us % 1000000));
  std::memcpy(h.data() + 8, sourceIP_.data(), 4);
  core::StoreU16BE(h.data() + 12, port_);
  return h;  // padding stays 0
}

core::Status RTPDumpWriter::WritePacket(const core::Packet& pkt) {
  if (pkt.Data.size() > kMaxPacket) {
    return core::Fail(core::Format("datagram of %zu bytes does not fit in an rtpdump record (at most %zu)",
                                   pkt.Data.size(), kMaxPacket));
  }
  if (!started_) {
    const core::TimePoint t = pkt.ReceivedAt;
    if (t < startTime_ || t - startTime_ > kMaxStartDelay) {
      // The header goes first: cut off after it, the file still reads as a
      // recording that starts here and holds no record of this datagram.
      const core::TimePoint before = startTime_;
      startTime_ = headerTime(t);
      if (auto st = file_->WriteAt(headerOffset_, fileHeader()); !st) {
        startTime_ = before;
        return st;
      }
    }
    started_ = true;
  }

  const size_t size = kRecordHeader + pkt.Data.size();
  record_.resize(size);
  uint8_t* r = record_.data();
  core::StoreU16BE(r, static_cast<uint16_t>(size));
  core::StoreU16BE(r + 2, pkt.Kind == core::PacketKind::RTCP ? 0 : static_cast<uint16_t>(pkt.Data.size()));
  core::StoreU32BE(r + 4, offsetMillis(startTime_, pkt.ReceivedAt));
  if (!pkt.Data.empty()) std::memcpy(r + kRecordHeader, pkt.Data.data(), pkt.Data.size());
  return file_->Write(record_);
}

core::Status RTPDumpWriter::Flush() { return file_->Flush(); }

core::Status RTPDumpWriter::Close() { return file_->Close(); }

}  // namespace kvor::exporter
