// ReorderBuffer: a per-SSRC reorder buffer. Parsed RTP packets go in in
// arrival order and come out in sequence-number order, one independent queue
// per SSRC. (The --jitter-buffer flags of pipe and relay set its latency; the
// word "jitter" is otherwise the RFC 3550 interarrival figure.)
//
// A packet that is not the next one expected is held until the missing one
// arrives, until its queue holds a whole window of packets, or until it has
// waited longer than the latency limit. Waiting is measured in packet receive
// times (the receive time of the packet being pushed minus that of the held
// packet), so a capture file behaves like the live stream it recorded. There
// is no timer: packets are released only inside Push and FlushAll.
//
// The buffer holds shared references to the parsed packets; each RTPPacket
// keeps its datagram buffer (Owner) alive, so no payload byte is copied and a
// released packet's Raw and Payload views stay valid for as long as the caller
// keeps the reference.
//
// One thread uses a buffer: nothing in it is locked.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/time.hpp"
#include "rtp/types.hpp"

namespace kvor::reorder {

// A parsed packet as the buffer takes and returns it: the same reference that
// went in comes out.
using PacketRef = std::shared_ptr<const rtp::RTPPacket>;

struct ReorderMetrics {
  uint64_t PacketsIn = 0;        // every Push, counted before any decision
  uint64_t PacketsOut = 0;       // every packet released, FlushAll included
  uint64_t LateDrops = 0;        // refused: its place was already passed
  uint64_t DuplicateDrops = 0;   // refused: a held packet has the same number
  int64_t QueueDepthMax = 0;     // largest queue length right after an accepted packet
  uint64_t QueueDepthSum = 0;    // sum of those lengths
  uint64_t QueueDepthCount = 0;  // one sample per accepted packet
  core::Duration LatencySum{0};  // waiting time of packets released in order
  uint64_t LatencyCount = 0;     // packets added to LatencySum
  uint64_t ReorderedIn = 0;      // accepted below the highest number accepted before
  uint64_t ReorderedOut = 0;     // adjacent pairs of one release whose 16-bit numbers decrease
};

// One held packet. ExtSeq is the extended sequence number as a signed value, so
// that a packet lying before its SSRC's first packet across the 16-bit zero
// point (sequence 65530 after a first packet 5) numbers below zero and
// compares as older than everything accepted.
struct BufferedPacket {
  PacketRef Packet;
  int64_t ExtSeq = 0;
  core::TimePoint ReceivedAt;
  int64_t index = -1;  // position in the heap; -1 once popped
};

// A binary min-heap of held packets ordered by ExtSeq. Every entry knows its
// position (index), kept up to date by swaps, pushes and pops. ExtSeq values
// are distinct (a duplicate is refused before it enters), so no tie-break.
class PacketHeap {
 public:
  int64_t Len() const { return static_cast<int64_t>(items_.size()); }
  bool Less(size_t i, size_t j) const { return items_[i].ExtSeq < items_[j].ExtSeq; }
  void Swap(size_t i, size_t j);
  // Adds x and restores the heap order.
  void Push(BufferedPacket x);
  // Removes and returns the entry with the lowest ExtSeq; the heap must not be empty.
  BufferedPacket Pop();
  const BufferedPacket& Head() const { return items_.front(); }
  bool Empty() const { return items_.empty(); }
  // The entries in heap-array order (for scans that need no order).
  const std::vector<BufferedPacket>& Items() const { return items_; }

 private:
  void up(size_t i);
  void down(size_t i);
  std::vector<BufferedPacket> items_;
};

// What became of a pushed packet.
enum class PushOutcome : uint8_t {
  Held,       // taken: held, or released at once (then it is in Released)
  Late,       // refused: its place in the order had already passed
  Duplicate,  // refused: a held packet has the same number
};

// What one Push did.
struct PushResult {
  PushOutcome Outcome = PushOutcome::Held;
  // The packet's number lay below the highest one its SSRC had before (never
  // for an SSRC's first packet or a restart), taken or refused.
  bool OutOfOrder = false;
  std::vector<PacketRef> Released;  // released by this push, in release order
};

// The state of one SSRC: its queue and its order.
struct SSRCBuffer {
  PacketHeap packets;
  int64_t nextExpectedSeq = 0;  // the extended number that may be released next
  int64_t highestSeqSeen = 0;   // the highest extended number accepted (0 before the first)
  bool initialized = false;     // false until the first packet has been accepted

  // Set of held ExtSeq values, kept only while the heap is large, so that the
  // duplicate check stays cheap with a large window. Small heaps are scanned.
  std::unordered_set<int64_t> heldIndex;
  bool indexed = false;
};

class ReorderBuffer {
 public:
  ReorderBuffer(int64_t windowPkts, core::Duration maxLatency, bool dropLate);
  ReorderBuffer(const ReorderBuffer&) = delete;
  ReorderBuffer& operator=(const ReorderBuffer&) = delete;

  // Takes a packet (not null; its Header.SSRC, Header.SequenceNumber and
  // ReceivedAt are used) and tells what became of it, with the packets this
  // push released, in release order (none when the packet was refused or
  // nothing became ready). A packet whose number lies more than
  // kRestartDistance behind the next expected one is taken as a sender that
  // restarted its numbering: the SSRC's held packets are released in
  // ascending order, then the packet starts the SSRC afresh.
  PushResult Push(PacketRef packet);
  // Returns every held packet, SSRC by SSRC in order of first appearance, each
  // SSRC's in ascending sequence order, and empties all queues. Per-SSRC state
  // (next expected number, highest seen) stays.
  std::vector<PacketRef> FlushAll();
  // Runs the release loop of every SSRC with now as the current time, without
  // a new packet: what has waited the latency limit by now goes out. A live
  // relay calls it on its timer, so a held packet leaves on time even while
  // no further packet arrives. Returns the released packets in release order.
  std::vector<PacketRef> ReleaseDue(core::TimePoint now);

  const ReorderMetrics& Metrics() const { return metrics; }
  int64_t WindowPkts() const { return windowPkts; }
  core::Duration MaxLatency() const { return maxLatency; }
  bool DropLate() const { return dropLate; }

  // How far behind the next expected number a packet must lie to count as a
  // restart of the sender's numbering rather than a late packet.
  static constexpr int64_t kRestartDistance = 3000;

 private:
  int64_t extendSequence(const SSRCBuffer& buf, uint16_t seq) const;
  SSRCBuffer& getOrCreateBuffer(uint32_t ssrc);
  void emitReady(SSRCBuffer& buf, core::TimePoint now, std::vector<PacketRef>& out);
  void flushBuffer(SSRCBuffer& buf, std::vector<PacketRef>& out);
  // ReorderedOut: adjacent pairs of one release batch whose 16-bit numbers decrease.
  void countReorderedOut(std::span<const PacketRef> batch);
  bool isHeld(const SSRCBuffer& buf, int64_t extSeq) const;
  void hold(SSRCBuffer& buf, BufferedPacket bp);
  BufferedPacket popHead(SSRCBuffer& buf);

  int64_t windowPkts;
  core::Duration maxLatency;
  bool dropLate;
  // Buffers live in a deque (stable addresses) in order of first appearance;
  // the map finds them by SSRC. Entries are never removed.
  std::deque<SSRCBuffer> buffers_;
  std::unordered_map<uint32_t, SSRCBuffer*> ssrcBuffers;
  uint32_t lastSSRC_ = 0;
  SSRCBuffer* last_ = nullptr;  // the buffer of the previous push: streams come in runs
  ReorderMetrics metrics;
};

// The extended form of a 16-bit sequence number: the value closest to the
// number after highest (within -32767..+32768 of it) whose low 16 bits are seq.
int64_t ExtendSequence(int64_t highest, uint16_t seq);

// latencyMs: the latency limit in milliseconds (0 gives 100 ms); windowPkts:
// the window in packets (0 gives 64, a negative window stays negative, so that
// every packet is released at once); dropLate: refuse packets whose place was
// already passed.
std::unique_ptr<ReorderBuffer> NewReorderBuffer(int64_t latencyMs, int64_t windowPkts, bool dropLate);

}  // namespace kvor::reorder
