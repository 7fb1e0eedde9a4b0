#include "reorder/buffer.hpp"

#include <limits>
#include <span>
#include <utility>

namespace kvor::reorder {

namespace {

constexpr int64_t kDefaultWindow = 64;
constexpr core::Duration kDefaultLatency = std::chrono::milliseconds(100);
// Up to this many held packets the duplicate check scans the heap array; above
// it a hash set of the held numbers is kept, and dropped again once the heap
// has shrunk to a quarter of it.
constexpr int64_t kScanLimit = 64;

// a - b, clamped to the range of a duration (capture times are untrusted).
core::Duration since(core::TimePoint a, core::TimePoint b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &r)) {
    r = a > b ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return core::Duration(r);
}

core::Duration saturatingAdd(core::Duration a, core::Duration b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &r)) {
    r = b.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return core::Duration(r);
}

}  // namespace

// ---- PacketHeap ----

void PacketHeap::Swap(size_t i, size_t j) {
  std::swap(items_[i], items_[j]);
  items_[i].index = static_cast<int64_t>(i);
  items_[j].index = static_cast<int64_t>(j);
}

void PacketHeap::Push(BufferedPacket x) {
  x.index = Len();
  items_.push_back(std::move(x));
  up(items_.size() - 1);
}

BufferedPacket PacketHeap::Pop() {
  const size_t last = items_.size() - 1;
  Swap(0, last);
  BufferedPacket x = std::move(items_.back());
  items_.pop_back();
  if (!items_.empty()) down(0);
  x.index = -1;
  return x;
}

void PacketHeap::up(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    Swap(i, parent);
    i = parent;
  }
}

void PacketHeap::down(size_t i) {
  const size_t n = items_.size();
  for (;;) {
    const size_t left = 2 * i + 1;
    if (left >= n) break;
    size_t least = left;
    if (left + 1 < n && Less(left + 1, left)) least = left + 1;
    if (!Less(least, i)) break;
    Swap(i, least);
    i = least;
  }
}

// ---- ReorderBuffer ----

ReorderBuffer::ReorderBuffer(int64_t windowPkts_, core::Duration maxLatency_, bool dropLate_)
    : windowPkts(windowPkts_), maxLatency(maxLatency_), dropLate(dropLate_) {}

std::unique_ptr<ReorderBuffer> NewReorderBuffer(int64_t latencyMs, int64_t windowPkts, bool dropLate) {
  const int64_t window = windowPkts == 0 ? kDefaultWindow : windowPkts;
  // Milliseconds to nanoseconds, saturating: the value comes from the command line.
  int64_t ns = 0;
  if (__builtin_mul_overflow(latencyMs, int64_t{1000000}, &ns)) {
    ns = latencyMs > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  const core::Duration latency = ns == 0 ? kDefaultLatency : core::Duration(ns);
  return std::make_unique<ReorderBuffer>(window, latency, dropLate);
}

// Signed, so a packet before the first across the zero point numbers below zero.
int64_t ExtendSequence(int64_t highest, uint16_t seq) {
  const int64_t r = highest + 1;
  int64_t d = int64_t{seq} - (r & 0xFFFF);
  if (d < -32768) {
    d += 65536;
  } else if (d > 32767) {
    d -= 65536;
  }
  return r + d;
}

// The extended number of seq for this SSRC: the first packet keeps its 16-bit
// number; later ones are placed within -32767..+32768 of the highest number
// accepted so far.
int64_t ReorderBuffer::extendSequence(const SSRCBuffer& buf, uint16_t seq) const {
  if (!buf.initialized) return seq;
  return ExtendSequence(buf.highestSeqSeen, seq);
}

SSRCBuffer& ReorderBuffer::getOrCreateBuffer(uint32_t ssrc) {
  if (last_ != nullptr && lastSSRC_ == ssrc) return *last_;
  auto it = ssrcBuffers.find(ssrc);
  SSRCBuffer* buf = nullptr;
  if (it != ssrcBuffers.end()) {
    buf = it->second;
  } else {
    buf = &buffers_.emplace_back();
    ssrcBuffers.emplace(ssrc, buf);
  }
  lastSSRC_ = ssrc;
  last_ = buf;
  return *buf;
}

bool ReorderBuffer::isHeld(const SSRCBuffer& buf, int64_t extSeq) const {
  if (buf.indexed) return buf.heldIndex.contains(extSeq);
  for (const auto& e : buf.packets.Items()) {
    if (e.ExtSeq == extSeq) return true;
  }
  return false;
}

void ReorderBuffer::hold(SSRCBuffer& buf, BufferedPacket bp) {
  const int64_t ext = bp.ExtSeq;
  buf.packets.Push(std::move(bp));
  if (buf.indexed) {
    buf.heldIndex.insert(ext);
  } else if (buf.packets.Len() > kScanLimit) {
    for (const auto& e : buf.packets.Items()) buf.heldIndex.insert(e.ExtSeq);
    buf.indexed = true;
  }
}

BufferedPacket ReorderBuffer::popHead(SSRCBuffer& buf) {
  BufferedPacket bp = buf.packets.Pop();
  if (buf.indexed) {
    if (buf.packets.Len() < kScanLimit / 4) {
      buf.heldIndex.clear();
      buf.indexed = false;
    } else {
      buf.heldIndex.erase(bp.ExtSeq);
    }
  }
  return bp;
}

PushResult ReorderBuffer::Push(PacketRef packet) {
  ++metrics.PacketsIn;
  PushResult result;
  std::vector<PacketRef>& out = result.Released;

  SSRCBuffer& buf = getOrCreateBuffer(packet->Header.SSRC);
  int64_t ext = extendSequence(buf, packet->Header.SequenceNumber);

  // A sender that restarted its numbering: hand over what is held and start
  // this SSRC afresh with the packet as its first.
  if (buf.initialized && buf.nextExpectedSeq - ext > kRestartDistance) {
    flushBuffer(buf, out);
    buf.initialized = false;
    buf.nextExpectedSeq = 0;
    buf.highestSeqSeen = 0;
    ext = extendSequence(buf, packet->Header.SequenceNumber);
  }
  result.OutOfOrder = buf.initialized && ext < buf.highestSeqSeen;

  if (buf.initialized && ext < buf.nextExpectedSeq && dropLate) {
    ++metrics.LateDrops;
    result.Outcome = PushOutcome::Late;
    return result;
  }
  if (isHeld(buf, ext)) {
    ++metrics.DuplicateDrops;
    result.Outcome = PushOutcome::Duplicate;
    return result;
  }
  if (result.OutOfOrder) ++metrics.ReorderedIn;
  if (ext > buf.highestSeqSeen) buf.highestSeqSeen = ext;

  const core::TimePoint now = packet->ReceivedAt;
  hold(buf, BufferedPacket{std::move(packet), ext, now, -1});

  const int64_t depth = buf.packets.Len();
  if (depth > metrics.QueueDepthMax) metrics.QueueDepthMax = depth;
  metrics.QueueDepthSum += static_cast<uint64_t>(depth);
  ++metrics.QueueDepthCount;

  if (!buf.initialized) {
    buf.nextExpectedSeq = ext;
    buf.initialized = true;
  }

  emitReady(buf, now, out);
  countReorderedOut(out);
  return result;
}

std::vector<PacketRef> ReorderBuffer::ReleaseDue(core::TimePoint now) {
  std::vector<PacketRef> out;
  for (SSRCBuffer& buf : buffers_) {
    if (buf.packets.Empty()) continue;
    const size_t from = out.size();
    emitReady(buf, now, out);
    countReorderedOut(std::span<const PacketRef>(out).subspan(from));
  }
  return out;
}

void ReorderBuffer::countReorderedOut(std::span<const PacketRef> batch) {
  for (size_t i = 1; i < batch.size(); ++i) {
    if (batch[i]->Header.SequenceNumber < batch[i - 1]->Header.SequenceNumber) ++metrics.ReorderedOut;
  }
}

// The release loop: looks only at the head (lowest number). The next expected
// packet goes out in order; any other head goes out by force once it has
// waited the latency limit or the queue holds a whole window. Numbers skipped
// by a forced release are given up.
void ReorderBuffer::emitReady(SSRCBuffer& buf, core::TimePoint now, std::vector<PacketRef>& out) {
  while (!buf.packets.Empty()) {
    const BufferedPacket& head = buf.packets.Head();
    if (head.ExtSeq == buf.nextExpectedSeq) {
      BufferedPacket bp = popHead(buf);
      ++buf.nextExpectedSeq;
      ++metrics.PacketsOut;
      metrics.LatencySum = saturatingAdd(metrics.LatencySum, since(now, bp.ReceivedAt));
      ++metrics.LatencyCount;
      out.push_back(std::move(bp.Packet));
      continue;
    }
    const core::Duration age = since(now, head.ReceivedAt);
    if (age < maxLatency && buf.packets.Len() < windowPkts) break;
    // A forced packet ahead of the next expected number gives up the numbers
    // before it. A held late packet (kept when late packets are not dropped)
    // leaves the next expected number alone: moving it on would skip a packet
    // that has not been released, and every later packet would then wait for
    // the window or the latency limit for the rest of the stream.
    BufferedPacket bp = popHead(buf);
    if (bp.ExtSeq > buf.nextExpectedSeq) buf.nextExpectedSeq = bp.ExtSeq + 1;
    ++metrics.PacketsOut;
    out.push_back(std::move(bp.Packet));
  }
}

void ReorderBuffer::flushBuffer(SSRCBuffer& buf, std::vector<PacketRef>& out) {
  while (!buf.packets.Empty()) {
    out.push_back(popHead(buf).Packet);
    ++metrics.PacketsOut;
  }
}

std::vector<PacketRef> ReorderBuffer::FlushAll() {
  std::vector<PacketRef> out;
  for (SSRCBuffer& buf : buffers_) flushBuffer(buf, out);
  return out;
}

}  // namespace kvor::reorder
