#include "relay/relay.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "capture/source.hpp"
#include "log/logger.hpp"
#include "rtp/header.hpp"

namespace kvor::relay {

namespace {

// Bounds of the live relay's tick: a twentieth of the buffer latency, so a
// held packet leaves at most 5 % late, but no more often than every
// millisecond and at least every 5 ms.
constexpr core::Duration kMinTick = std::chrono::milliseconds(1);
constexpr core::Duration kMaxTick = std::chrono::milliseconds(5);

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

double millis(core::Duration d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

// ---- LatencyHistogram ----

void LatencyHistogram::Add(core::Duration d) {
  const uint64_t v = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  size_t index = 0;
  if (v < 64) {
    index = static_cast<size_t>(v);
  } else {
    const int e = static_cast<int>(std::bit_width(v)) - 1;  // 6..63
    const uint64_t sub = (v >> (e - kSubBits)) & ((1u << kSubBits) - 1);
    index = 64 + static_cast<size_t>(e - 6) * (size_t{1} << kSubBits) + static_cast<size_t>(sub);
  }
  ++buckets_[std::min(index, kBuckets - 1)];
  ++count_;
}

core::Duration LatencyHistogram::Quantile(double q) const {
  if (count_ == 0) return core::Duration::zero();
  q = std::clamp(q, 0.0, 1.0);
  // The rank of the sample asked for, from 1.
  const auto rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    if (seen < rank) continue;
    if (i < 64) return core::Duration(static_cast<int64_t>(i));
    const size_t e = 6 + (i - 64) / (size_t{1} << kSubBits);
    const uint64_t sub = (i - 64) % (size_t{1} << kSubBits);
    const uint64_t width = uint64_t{1} << (e - kSubBits);
    const uint64_t low = (uint64_t{1} << e) + sub * width;
    return core::Duration(static_cast<int64_t>(std::min<uint64_t>(low + width / 2, INT64_MAX)));
  }
  return core::Duration::zero();
}

// ---- Relay ----

Relay::Relay(RelayConfig config, core::UDPAddr dest)
    : config_(std::move(config)),
      dest_(std::move(dest)),
      live_(capture::SourceType(config_.SourceSpec) == "udp" ||
            capture::SourceType(config_.SourceSpec) == "iface") {
  if (config_.JitterBufferMs > 0)
    jb_ = NewJitterBuffer(config_.JitterBufferMs, config_.ReorderWindow, config_.DropLate);
  if (config_.AnalyzeInput)
    analysis_ = std::make_unique<analyze::Session>(capture::SourceType(config_.SourceSpec));
}

core::Result<std::unique_ptr<Relay>> NewRelay(const RelayConfig& config) {
  auto dest = ResolveDestination(config.DestSpec);
  if (!dest) return core::Wrap("invalid destination address", dest.error());
  return std::make_unique<Relay>(config, *dest);
}

core::Duration Relay::TickInterval() const {
  if (!jb_ || !live_) return core::Duration::zero();
  return std::clamp(jb_->MaxLatency() / 20, kMinTick, kMaxTick);
}

pipeline::Options Relay::RunOptions(core::Duration limit) const {
  pipeline::Options o;
  // RTCP arrives with the RTP it describes or not at all: forwarded to the
  // destination's one port, RTCP from a port of its own would land on the
  // destination's RTP port.
  o.Source = capture::SourceConfig(config_.SourceSpec, config_.Interface, config_.BufferSize);
  o.Source.Filter = config_.Filter;
  o.Source.RTCPPort = 0;
  o.Duration = limit;
  o.TickInterval = TickInterval();
  o.Pace = false;  // capture files are relayed as fast as they can be read
  o.HandleSignals = true;
  return o;
}

core::Result<pipeline::RunInfo> Relay::Run(core::Context& ctx, core::Duration limit) {
  const pipeline::Options options = RunOptions(limit);
  auto source = capture::NewSource(options.Source);
  if (!source) return core::Wrap("failed to create source", source.error());
  auto ran = pipeline::RunSource(ctx, options, std::move(*source), *this);
  // Set-up errors before Started are the source's own.
  if (!ran && !started_ && !ran.error().is(pipeline::ErrRunFailed))
    return core::Wrap("failed to start source", ran.error());
  return ran;
}

core::Status Relay::Started(const capture::Source& source) {
  started_ = true;
  auto sender = UDPSender::Open(dest_);
  if (!sender) return core::Wrap("failed to create destination socket", sender.error());
  sender_.emplace(std::move(*sender));
  sourceAddress_ = source.Address();
  startedAt_ = core::Now();
  log::Info("Relay started: %s -> %s", sourceAddress_.c_str(), dest_.String().c_str());
  if (jb_) {
    log::Info("Reorder buffer: %lldms latency, %lld packet window, late packets %s",
              static_cast<long long>(config_.JitterBufferMs), static_cast<long long>(jb_->WindowPkts()),
              config_.DropLate ? "dropped" : "kept");
  }
  if (analysis_) return analysis_->Started(source);
  return {};
}

core::Status Relay::Consume(const core::Packet& pkt) {
  ++stats_.PacketsIn;
  stats_.BytesIn += pkt.Data.size();
  inputClock_ = pkt.ReceivedAt;
  switch (pkt.Kind) {
    case core::PacketKind::RTP:
      ++stats_.RTPPackets;
      handleRTP(pkt);
      break;
    case core::PacketKind::RTCP:
      ++stats_.RTCPPackets;
      send(pkt.Data);
      break;
    case core::PacketKind::Other:
      ++stats_.UnknownPackets;
      send(pkt.Data);
      break;
  }
  if (analysis_) return analysis_->Consume(pkt);
  return {};
}

void Relay::handleRTP(const core::Packet& pkt) {
  auto parsed = rtp::ParseRTPPacket(pkt);
  if (!parsed) {
    // Forwarded once, unchanged: it has no place in any order.
    ++stats_.RTPParseErrors;
    log::Debug("RTP parse error: %s", parsed.error().what());
    send(pkt.Data);
    return;
  }
  streamOrder& s = streamFor(parsed->Header.SSRC);
  bool outOfOrder = false;
  const int64_t ext = s.inStarted ? ExtendSequence(s.inHighest, parsed->Header.SequenceNumber)
                                  : int64_t{parsed->Header.SequenceNumber};
  if (!s.inStarted || s.inHighest - ext > JitterBuffer::kRestartDistance) {
    // The stream's first packet, or a sender that restarted its numbering.
    s.inStarted = true;
    s.inHighest = parsed->Header.SequenceNumber;
  } else if (ext < s.inHighest) {
    outOfOrder = true;
    ++stats_.InputOutOfOrder;
  } else {
    s.inHighest = ext;
  }

  if (!jb_) {
    // One copy, in arrival order, mirror or not.
    sendOrdered(*parsed);
    return;
  }
  if (config_.Mirror) send(pkt.Data);
  auto ref = std::make_shared<const rtp::RTPPacket>(std::move(*parsed));
  if (!outOfOrder) {
    sendReleased(jb_->Push(ref));
    return;
  }
  // An out-of-order arrival is tracked until it leaves; one the buffer
  // refuses (late, duplicate) never leaves and is forgotten at once.
  const JitterMetrics before = jb_->Metrics();
  heldOutOfOrder_.insert(ref.get());
  sendReleased(jb_->Push(ref));
  const JitterMetrics after = jb_->Metrics();
  if (after.LateDrops != before.LateDrops || after.DuplicateDrops != before.DuplicateDrops)
    heldOutOfOrder_.erase(ref.get());
}

void Relay::sendReleased(const std::vector<PacketRef>& released) {
  for (const PacketRef& p : released) sendOrdered(*p);
}

void Relay::sendOrdered(const rtp::RTPPacket& p) {
  const bool wasOutOfOrder = !heldOutOfOrder_.empty() && heldOutOfOrder_.erase(&p) > 0;
  streamOrder& s = streamFor(p.Header.SSRC);
  const int64_t ext =
      s.outStarted ? ExtendSequence(s.outHighest, p.Header.SequenceNumber) : int64_t{p.Header.SequenceNumber};
  if (!s.outStarted || s.outHighest - ext > JitterBuffer::kRestartDistance) {
    s.outStarted = true;
    s.outHighest = p.Header.SequenceNumber;
    if (wasOutOfOrder) ++stats_.ReorderingFixed;
  } else if (ext < s.outHighest) {
    ++stats_.OutputOutOfOrder;
  } else {
    s.outHighest = ext;
    if (wasOutOfOrder) ++stats_.ReorderingFixed;
  }
  ++stats_.OrderedOut;
  send(p.Raw);
  stats_.AddedLatency.Add(now() - p.ReceivedAt);
}

void Relay::send(std::span<const uint8_t> data) {
  if (auto st = sender_->Send(data); !st) {
    ++stats_.SendErrors;
    log::Debug("Send error: %s", st.error().what());
    return;
  }
  ++stats_.PacketsOut;
  stats_.BytesOut += data.size();
}

Relay::streamOrder& Relay::streamFor(uint32_t ssrc) {
  if (last_ != nullptr && lastSSRC_ == ssrc) return *last_;
  // Elements of an unordered_map keep their addresses when it grows.
  last_ = &streams_[ssrc];
  lastSSRC_ = ssrc;
  return *last_;
}

core::TimePoint Relay::now() const { return live_ ? core::Now() : inputClock_; }

core::Status Relay::Tick() {
  if (jb_ && live_) sendReleased(jb_->ReleaseDue(core::Now()));
  return {};
}

core::Status Relay::Finish(const pipeline::RunInfo& info) {
  // Whatever ended the run (end of input, time limit, signal), the held
  // packets go out, each stream in order.
  if (jb_) sendReleased(jb_->FlushAll());
  endedAt_ = core::Now();
  info_ = info;
  if (analysis_) return analysis_->Finish(info);
  return {};
}

RelayStats Relay::Stats() const {
  RelayStats s = stats_;
  if (jb_) s.Buffer = jb_->Metrics();
  return s;
}

output::RelayStats Relay::Figures() const {
  const RelayStats s = Stats();
  output::RelayStats f;
  f.InputOOOPercent = percent(s.InputOutOfOrder, s.RTPPackets - s.RTPParseErrors);
  f.OutputOOOPercent = percent(s.OutputOutOfOrder, s.OrderedOut);
  f.LateDrops = s.Buffer.LateDrops;
  f.QueueDepthAvg = s.Buffer.QueueDepthCount == 0 ? 0.0
                                                  : static_cast<double>(s.Buffer.QueueDepthSum) /
                                                        static_cast<double>(s.Buffer.QueueDepthCount);
  f.QueueDepthMax = s.Buffer.QueueDepthMax;
  f.AddedLatencyP50Ms = millis(s.AddedLatency.Quantile(0.50));
  f.AddedLatencyP95Ms = millis(s.AddedLatency.Quantile(0.95));
  f.ReorderingFixRate = percent(s.ReorderingFixed, s.InputOutOfOrder);
  return f;
}

output::RTPStats Relay::Report() const {
  output::RTPStats r;
  if (analysis_) {
    if (auto a = analysis_->Stats()) r = std::move(*a);
  }
  if (r.Source.empty()) {
    // Without the analysis: the counters of the run alone.
    r.Source = sourceAddress_;
    r.InputType = capture::SourceType(config_.SourceSpec);
    r.StartTime = startedAt_;
    r.TotalPackets = stats_.PacketsIn;
    r.RTPPackets = stats_.RTPPackets;
    r.RTCPPackets = stats_.RTCPPackets;
    r.UnknownPkts = stats_.UnknownPackets;
    r.DamagedRecords = info_.DamagedRecords;
    r.SkippedFrames = info_.SkippedFrames;
  }
  r.EndTime = core::IsZero(endedAt_) ? core::Now() : endedAt_;
  r.DurationSec = core::IsZero(startedAt_) ? 0.0 : core::Seconds(r.EndTime - startedAt_);
  r.Relay = Figures();
  return r;
}

}  // namespace kvor::relay
