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
      live_(capture::IsNetworkSource(config_.SourceSpec)) {
  if (config_.ReorderLatencyMs > 0)
    buffer_ = reorder::NewReorderBuffer(config_.ReorderLatencyMs, config_.ReorderWindow, config_.DropLate);
  if (config_.AnalyzeInput)
    analysis_ = std::make_unique<analyze::Session>(capture::SourceType(config_.SourceSpec));
}

core::Result<std::unique_ptr<Relay>> NewRelay(const RelayConfig& config) {
  auto dest = exporter::ResolveDestination(config.DestSpec);
  if (!dest)
    return core::Fail(
        core::Error(ErrInvalidDestination, "invalid destination address: " + dest.error().message()));
  return std::make_unique<Relay>(config, *dest);
}

core::Duration Relay::TickInterval() const {
  if (!buffer_ || !live_) return core::Duration::zero();
  return std::clamp(buffer_->MaxLatency() / 20, kMinTick, kMaxTick);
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
  return o;
}

core::Result<pipeline::RunInfo> Relay::Run(core::Context& ctx, core::Duration limit, ReportFn report) {
  report_ = std::move(report);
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
  auto sender = exporter::UDPSender::Open(dest_);
  if (!sender) return core::Wrap("failed to create destination socket", sender.error());
  sender_.emplace(std::move(*sender));
  sourceAddress_ = source.Address();
  startedAt_ = core::SteadyNow();
  log::Info("Relay started: %s -> %s", sourceAddress_.c_str(), dest_.String().c_str());
  if (buffer_) {
    log::Info("Reorder buffer: %lldms latency, %lld packet window, late packets %s",
              static_cast<long long>(config_.ReorderLatencyMs), static_cast<long long>(buffer_->WindowPkts()),
              config_.DropLate ? "dropped" : "kept");
  }
  if (analysis_) return analysis_->Started(source);
  return {};
}

core::Status Relay::Consume(const core::Packet& pkt) {
  ++stats_.PacketsIn;
  inputClock_ = pkt.ReceivedAt;
  switch (pkt.Kind) {
    case core::PacketKind::RTP:
      ++stats_.RTPPackets;
      handleRTP(pkt);
      return {};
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
  // Classified RTP, so it parses (one classification for every command);
  // parsed once, for the relay and the input analysis alike.
  auto parsed = rtp::ParseRTPPacket(pkt);
  if (analysis_) analysis_->ConsumeRTP(pkt, parsed ? &*parsed : nullptr);
  if (!parsed) {
    send(pkt.Data);
    return;
  }
  if (!buffer_) {
    // One copy, in arrival order, mirror or not: the output order is the
    // order of the arrivals.
    if (sendOrdered(*parsed)) ++stats_.InputOutOfOrder;
    return;
  }
  if (config_.Mirror) send(pkt.Data);
  auto ref = std::make_shared<const rtp::RTPPacket>(std::move(*parsed));
  reorder::PushResult pushed = buffer_->Push(ref);
  if (pushed.OutOfOrder) {
    ++stats_.InputOutOfOrder;
    // An out-of-order arrival the buffer took is tracked until it leaves; one
    // it refused (late, duplicate) never leaves.
    if (pushed.Outcome == reorder::PushOutcome::Held) heldOutOfOrder_.insert(ref.get());
  }
  sendReleased(pushed.Released);
}

void Relay::sendReleased(const std::vector<PacketRef>& released) {
  for (const PacketRef& p : released) sendOrdered(*p);
}

bool Relay::sendOrdered(const rtp::RTPPacket& p) {
  const bool wasOutOfOrder = !heldOutOfOrder_.empty() && heldOutOfOrder_.erase(&p) > 0;
  StreamOrder& s = streamFor(p.Header.SSRC);
  const int64_t ext =
      s.started ? ExtendSequence(s.highest, p.Header.SequenceNumber) : int64_t{p.Header.SequenceNumber};
  bool outOfOrder = false;
  if (!s.started || s.highest - ext > reorder::ReorderBuffer::kRestartDistance) {
    // The stream's first packet, or a sender that restarted its numbering.
    s.started = true;
    s.highest = p.Header.SequenceNumber;
  } else if (ext < s.highest) {
    outOfOrder = true;
    ++stats_.OutputOutOfOrder;
  } else {
    s.highest = ext;
  }
  if (wasOutOfOrder && !outOfOrder) ++stats_.ReorderingFixed;
  ++stats_.OrderedOut;
  send(p.Raw);
  stats_.AddedLatency.Add(now() - p.ReceivedAt);
  return outOfOrder;
}

void Relay::send(std::span<const uint8_t> data) {
  if (auto st = sender_->Send(data); !st) {
    ++stats_.SendErrors;
    log::Debug("Send error: %s", st.error().what());
    return;
  }
  ++stats_.PacketsOut;
}

Relay::StreamOrder& Relay::streamFor(uint32_t ssrc) {
  if (last_ != nullptr && lastSSRC_ == ssrc) return *last_;
  // Elements of an unordered_map keep their addresses when it grows.
  last_ = &streams_[ssrc];
  lastSSRC_ = ssrc;
  return *last_;
}

core::TimePoint Relay::now() const { return live_ ? core::SteadyNow() : inputClock_; }

core::Status Relay::Tick() {
  if (buffer_ && live_) sendReleased(buffer_->ReleaseDue(core::SteadyNow()));
  return {};
}

core::Status Relay::Finish(const pipeline::RunInfo& info) {
  // Whatever ended the run (end of input, time limit, signal), the held
  // packets go out, each stream in order.
  if (buffer_) sendReleased(buffer_->FlushAll());
  endedAt_ = core::SteadyNow();
  info_ = info;
  if (analysis_) {
    if (auto st = analysis_->Finish(info); !st) return st;
  }
  if (report_) return report_(*this, info);
  return {};
}

RelayStats Relay::Stats() const {
  RelayStats s = stats_;
  if (buffer_) s.Buffer = buffer_->Metrics();
  return s;
}

output::RelayStats Relay::Figures() const {
  const RelayStats s = Stats();
  output::RelayStats f;
  f.InputOOOPercent = percent(s.InputOutOfOrder, s.RTPPackets);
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
  r.EndTime = core::IsZero(endedAt_) ? core::SteadyNow() : endedAt_;
  r.DurationSec = core::IsZero(startedAt_) ? 0.0 : core::Seconds(r.EndTime - startedAt_);
  r.Relay = Figures();
  return r;
}

}  // namespace kvor::relay
