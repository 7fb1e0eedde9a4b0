// Relay: the relay engine. Forwards every datagram of a source (UDP unicast or
// multicast, or a capture file) to one UDP destination.
//
// RTP datagrams pass through an optional per-SSRC reorder buffer, so the
// destination receives each stream in sequence order; RTCP and other
// datagrams are forwarded unchanged and at once, also while RTP packets are
// held. In mirror mode each RTP datagram is also forwarded unchanged on
// arrival, so the destination receives both the arrival order and the
// reordered stream. A datagram that fails to send (a destination that
// refuses it) is counted and the relay goes on.
//
// The relay is a consumer of the run loop: the loop owns the source and the
// duration limit, the caller's context the signals. For a live source with a buffer the loop
// ticks every few milliseconds and held packets whose waiting time has run
// out leave on time even while no further packet arrives. A capture file is
// read as fast as possible; there the buffer waits in capture time. When the
// run ends, for whatever reason, the packets still held are sent, and then
// the caller's report step writes its final output, still inside the run.
//
// Everything runs on the thread that runs the loop; no counter is locked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "analyze/session.hpp"
#include "core/error.hpp"
#include "core/packet.hpp"
#include "core/time.hpp"
#include "core/udp_addr.hpp"
#include "export/udp_sender.hpp"
#include "output/stats.hpp"
#include "pipeline/run.hpp"
#include "reorder/buffer.hpp"
#include "rtp/types.hpp"

namespace kvor::relay {

// The destination text does not name a UDP address (the message says why).
inline constexpr core::ErrorKind ErrInvalidDestination{"invalid destination address"};

using reorder::ExtendSequence;
using reorder::PacketRef;
using reorder::ReorderMetrics;

struct RelayConfig {
  std::string SourceSpec;        // the source string
  std::string DestSpec;          // destination "host:port"
  std::string Interface;         // network interface for a multicast source
  int64_t BufferSize = 0;        // UDP receive buffer size in bytes; 0 keeps the default
  std::string Filter;            // capture filter (libpcap syntax); empty: none
  int64_t ReorderLatencyMs = 0;  // reorder-buffer latency in milliseconds; 0 or less: no buffer
  int64_t ReorderWindow = 0;     // reorder window in packets
  bool DropLate = false;         // discard packets whose place in the order has passed
  bool Mirror = false;           // also forward every RTP datagram unchanged on arrival
  bool AnalyzeInput = false;     // also analyse the input streams, for a full report
};

// A distribution of durations in bounded memory: exact below 64 ns, above it
// 32 buckets per power of two, so a quantile is within about 1.6 % of the
// true value however many samples there are.
class LatencyHistogram {
 public:
  void Add(core::Duration d);
  uint64_t Count() const { return count_; }
  // The q-quantile (q from 0 to 1), as the middle of its bucket; zero when empty.
  core::Duration Quantile(double q) const;

 private:
  static constexpr int kSubBits = 5;  // 32 buckets per power of two
  static constexpr size_t kBuckets = 64 + (63 - 6) * 32;
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
};

// What a relay run did. The report's relay figures come from here (Figures).
struct RelayStats {
  uint64_t PacketsIn = 0;       // datagrams read from the source
  uint64_t PacketsOut = 0;      // datagrams sent without error (mirror copies count)
  uint64_t RTPPackets = 0;      // datagrams classified RTP (rtp::ClassifyPacket: they parse)
  uint64_t RTCPPackets = 0;     // datagrams classified RTCP
  uint64_t UnknownPackets = 0;  // all other datagrams
  uint64_t SendErrors = 0;      // sends that failed; those datagrams are lost
  // Order of the RTP streams, per SSRC. An arrival is out of order when its
  // sequence number is below the highest one its stream had before (the
  // reorder buffer's order when there is one: the arrivals; without one the
  // output is the arrival order); the same rule applied to the ordered output
  // (every datagram but the mirror copies) counts what still leaves out of
  // order.
  uint64_t InputOutOfOrder = 0;
  uint64_t OrderedOut = 0;        // RTP datagrams sent in the ordered output
  uint64_t OutputOutOfOrder = 0;  // of those, sent out of order
  uint64_t ReorderingFixed = 0;   // out-of-order arrivals that left in order
  ReorderMetrics Buffer;          // the reorder buffer's own counters (zero without one)
  // Time from a datagram's arrival to its sending, for the RTP datagrams of
  // the ordered output. Live sources: wall clock from the kernel's receive
  // time. Capture files (read as fast as possible): capture time, from the
  // packet's own to that of the packet whose arrival released it, so it is
  // the waiting the buffer adds to the recorded stream.
  LatencyHistogram AddedLatency;
};

class Relay : public pipeline::Consumer {
 public:
  // Use NewRelay.
  Relay(RelayConfig config, core::UDPAddr dest);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The final step of a run, after the held packets are sent: the command's
  // report. Its error is the run's.
  using ReportFn = std::function<core::Status(const Relay&, const pipeline::RunInfo&)>;

  // Runs the source through the relay until the end of input, the time limit
  // (0 or less: none) or the end of ctx (a signal); then sends what the
  // buffer still holds and calls report. Errors: "failed to create source: ",
  // "failed to start source: " or "failed to create destination socket: "
  // followed by the cause's message; a failure after the start is
  // pipeline::ErrRunFailed.
  core::Result<pipeline::RunInfo> Run(core::Context& ctx, core::Duration limit, ReportFn report = {});
  // The run loop's options for this relay (what Run uses).
  pipeline::Options RunOptions(core::Duration limit) const;

  core::Status Started(const capture::Source& source) override;
  core::Status Consume(const core::Packet& pkt) override;
  core::Status Tick() override;
  core::Status Finish(const pipeline::RunInfo& info) override;

  RelayStats Stats() const;
  // The relay figures of the reports (percentages 0..100, latency in ms).
  output::RelayStats Figures() const;
  // The run as a report: the input analysis when AnalyzeInput was set (the
  // counters alone otherwise), with the relay figures.
  output::RTPStats Report() const;

  const core::UDPAddr& Destination() const { return dest_; }
  // The destination socket (with its failed-send count), once the run started.
  const exporter::UDPSender* Sender() const { return sender_ ? &*sender_ : nullptr; }
  bool Buffered() const { return buffer_ != nullptr; }
  // How often a live relay with a buffer releases due packets without traffic.
  core::Duration TickInterval() const;

 private:
  // The order of one SSRC's ordered output: the highest extended number sent.
  // (The order of the arrivals is the reorder buffer's.)
  struct StreamOrder {
    int64_t highest = 0;
    bool started = false;
  };

  void handleRTP(const core::Packet& pkt);
  // Sends p as part of the ordered output and accounts for its order and
  // latency; true when it left out of order.
  bool sendOrdered(const rtp::RTPPacket& p);
  void send(std::span<const uint8_t> data);
  void sendReleased(const std::vector<PacketRef>& released);
  StreamOrder& streamFor(uint32_t ssrc);
  // The current time of the relay's clock: the wall clock for live sources,
  // the capture time of the packet being handled for files.
  core::TimePoint now() const;

  RelayConfig config_;
  ReportFn report_;
  core::UDPAddr dest_;
  bool live_ = false;
  std::optional<exporter::UDPSender> sender_;
  std::unique_ptr<reorder::ReorderBuffer> buffer_;
  std::unique_ptr<analyze::Session> analysis_;
  bool started_ = false;
  std::string sourceAddress_;
  core::TimePoint startedAt_{};
  core::TimePoint endedAt_{};
  pipeline::RunInfo info_;
  core::TimePoint inputClock_{};  // capture time of the latest packet (files)
  RelayStats stats_;
  std::unordered_map<uint32_t, StreamOrder> streams_;
  uint32_t lastSSRC_ = 0;
  StreamOrder* last_ = nullptr;
  // Out-of-order arrivals held in the buffer; a released one that leaves in
  // order counts as fixed.
  std::unordered_set<const rtp::RTPPacket*> heldOutOfOrder_;
};

// Resolves the destination ("invalid destination address: %w") and builds
// the reorder buffer when ReorderLatencyMs > 0. Opens nothing.
core::Result<std::unique_ptr<Relay>> NewRelay(const RelayConfig& config);

}  // namespace kvor::relay
