/*
 * Adds the stream rows into the snapshot's summary and anomaly counters, lists header extensions
 * by frequency, formats numbers for the console reports and writes report text to a descriptor.
 * CalcSummary runs on a finished snapshot before any report reads it.
 */
#include "output/stats.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "core/fd.hpp"
#include "core/format.hpp"
#include "rtp/extensions.hpp"

namespace kvor::output {

// Linear scan over the bounds: 3.0 ms falls in bucket 2 (below 5). NaN fails every comparison and
// lands in the last bucket, index 9.
size_t JitterBucket(double jitterMs) {
  for (size_t i = 0; i < kJitterBucketUpper.size(); ++i)
    if (jitterMs < kJitterBucketUpper[i]) return i;
  return kJitterBucketUpper.size();
}

void RTPStats::CalcSummary() {
  // Starting from Ended puts retired streams into the totals as well as the listed rows.
  StreamTotals t = Ended;
  for (const SSRCStats& row : Sessions) t.Add(row);
  if (t.Streams == 0) return;  // nothing to average; keep what is there
  const auto rows = static_cast<double>(t.Streams);

  Summary.TotalSSRCs = static_cast<int64_t>(t.Streams);
  // Taken from RTPPackets rather than summed over the rows, so untracked streams' packets count
  // too.
  Summary.TotalPackets = RTPPackets;
  Summary.TotalBytes = t.Bytes;
  Summary.TotalBitrateKbps = t.BitrateKbps;
  // Plain means: a quiet stream weighs as much as a busy one.
  Summary.AvgLossRate = t.LossRate / rows;
  Summary.AvgJitterMs = t.JitterMs / rows;

  Anomalies.TotalLost = t.Lost;
  Anomalies.TotalDuplicates = t.Duplicates;
  Anomalies.TotalOutOfOrder = t.OutOfOrder;
  Anomalies.PTChanges = t.PTChanges;
  Anomalies.SourceIPChanges = t.SourceIPChanges;
  Anomalies.SequenceRestarts = t.SequenceRestarts;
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
  // For example, 1500 kbps gives "1.5 Mbps".
  if (kbps >= 1000) return core::Format("%.1f Mbps", kbps / 1000);
  return core::Format("%.0f kbps", kbps);
}

std::string FormatBytes(uint64_t bytes) {
  const auto b = static_cast<double>(bytes);
  // Multiplying by 0x1p-30 divides by 2^30; 1572864 bytes falls through to the MB line and gives
  // "1.5 MB".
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
    // A comma goes before a digit when the digits left, counting it, are a multiple of three:
    // 1234567 gives "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

core::Status WriteReport(int fd, std::string_view text) {
  if (core::WriteAll(fd, text.data(), text.size())) return {};
  // errno is copied at once, before later calls can change it.
  const int err = errno;
  return core::Fail(core::WriteError(fd == 1 ? "stdout" : fd == 2 ? "stderr" : "", err));
}

}  // namespace kvor::output
