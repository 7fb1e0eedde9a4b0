#include "output/stats.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "core/fd.hpp"
#include "core/format.hpp"
#include "rtp/extensions.hpp"

namespace kvor::output {

size_t JitterBucket(double jitterMs) {
  for (size_t i = 0; i < kJitterBucketUpper.size(); ++i)
    if (jitterMs < kJitterBucketUpper[i]) return i;
  return kJitterBucketUpper.size();
}

void RTPStats::CalcSummary() {
  if (Sessions.empty()) return;  // nothing to average; keep what is there

  uint64_t bytes = 0;
  int64_t lost = 0;
  uint64_t duplicates = 0;
  uint64_t outOfOrder = 0;
  double bitrate = 0;
  double lossRate = 0;
  double jitterMs = 0;
  size_t withJitter = 0;
  int64_t ptChanges = 0;
  int64_t sourceIPChanges = 0;
  uint64_t restarts = 0;
  for (const SSRCStats& row : Sessions) {
    ptChanges += row.PTChanges;
    sourceIPChanges += row.SourceIPChanges;
    restarts += row.SequenceRestarts;
    bytes += row.BytesReceived;
    lost += row.LostPackets;
    duplicates += row.DuplicatePackets;
    outOfOrder += row.OutOfOrderPackets;
    bitrate += row.BitrateKbps;
    lossRate += row.LossRate;
    if (row.HasJitter()) {
      jitterMs += row.JitterMs;
      ++withJitter;
    }
  }
  const auto rows = static_cast<double>(Sessions.size());

  Summary.TotalSSRCs = static_cast<int64_t>(Sessions.size());
  Summary.TotalPackets = RTPPackets;
  Summary.TotalBytes = bytes;
  Summary.TotalBitrateKbps = bitrate;
  // Plain means: a quiet stream weighs as much as a busy one.
  Summary.AvgLossRate = lossRate / rows;
  // Over the streams that have jitter figures: one whose clock is unknown
  // has none, not a jitter of 0.
  Summary.AvgJitterMs = withJitter != 0 ? jitterMs / static_cast<double>(withJitter) : 0;

  Anomalies.TotalLost = lost;
  Anomalies.TotalDuplicates = duplicates;
  Anomalies.TotalOutOfOrder = outOfOrder;
  Anomalies.PTChanges = ptChanges;
  Anomalies.SourceIPChanges = sourceIPChanges;
  Anomalies.SequenceRestarts = restarts;
}

std::vector<ExtensionStat> RTPStats::GetExtensionStats() const {
  std::vector<ExtensionStat> list;
  list.reserve(ExtensionCounts.size());
  for (const auto& [id, count] : ExtensionCounts) {
    std::optional<rtp::ExtensionInfo> info = rtp::LookupExtension(id);
    std::string name = info ? std::string(info->Name) : core::Format("ext-%u", unsigned{id});
    list.push_back(ExtensionStat{id, std::move(name), count});
  }
  // Most frequent first; equal counts stay in ID order.
  std::stable_sort(list.begin(), list.end(),
                   [](const ExtensionStat& a, const ExtensionStat& b) { return a.Count > b.Count; });
  return list;
}

std::string FormatBitrate(double kbps) {
  if (kbps >= 1000) return core::Format("%.1f Mbps", kbps / 1000);
  return core::Format("%.0f kbps", kbps);
}

std::string FormatBytes(uint64_t bytes) {
  const auto b = static_cast<double>(bytes);
  if (bytes >= (uint64_t{1} << 30)) return core::Format("%.1f GB", b * 0x1p-30);
  if (bytes >= (uint64_t{1} << 20)) return core::Format("%.1f MB", b * 0x1p-20);
  if (bytes < 1024) return core::Format("%" PRIu64 " B", bytes);
  return core::Format("%.1f KB", b * 0x1p-10);
}

std::string FormatNumber(uint64_t n) {
  std::string digits = core::Format("%" PRIu64, n);
  if (digits.size() <= 3) return digits;
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

core::Status WriteReport(int fd, std::string_view text) {
  if (core::WriteAll(fd, text.data(), text.size())) return {};
  const int err = errno;
  const char* name = fd == 1 ? "stdout" : fd == 2 ? "stderr" : nullptr;
  if (name) return core::Fail(core::SystemError("write", name, err));
  return core::Fail(core::SystemError("write", err));
}

}  // namespace kvor::output
