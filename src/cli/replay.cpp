// replay: sends every datagram of a recorded file (RTP, RTCP and anything
// else, in file order) to one UDP destination with the recorded spacing,
// divided by --speed; with --loop, again and again.
//
// Each pass is one run of the run loop with pacing on: the pacing wrapper
// keeps an absolute schedule from the first packet (or from an rtpdump
// file's recorded start), so the replay does not drift however long it runs.
#include <string>
#include <unordered_map>

#include "analyze/session.hpp"
#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/rtp_clock.hpp"
#include "cli/validate.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"
#include "pipeline/run.hpp"
#include "pipeline/signals.hpp"
#include "relay/sender.hpp"
#include "rtp/session.hpp"

namespace kvor::cli {

namespace {

enum class Pacing : uint8_t { Capture, RTPTimestamp };

core::Result<Pacing> parsePacing(const std::string& mode) {
  // "wallclock" and "original" are the same schedule: capture times played
  // against the wall clock.
  if (mode == "original" || mode == "wallclock") return Pacing::Capture;
  if (mode == "rtp-timestamp") return Pacing::RTPTimestamp;
  return core::Fail(core::Format(
      "invalid value \"%s\" for --pacing: must be original, wallclock or rtp-timestamp", mode.c_str()));
}

// Sends each datagram as it is delivered (the run loop has already waited
// for its time) and counts the pass.
class replayConsumer : public pipeline::Consumer {
 public:
  explicit replayConsumer(relay::UDPSender& out) : out_(out) {}

  core::Status Consume(const core::Packet& pkt) override {
    ++count_;
    (void)out_.Send(pkt.Data);  // counted by the sender, reported once per pass
    return {};
  }

  uint64_t Count() const { return count_; }

 private:
  relay::UDPSender& out_;
  uint64_t count_ = 0;
};

// The RTP clock rate of every stream of the file, by the analysis's rules:
// the rate the analysis settled on, or the static table's rate of the
// stream's payload type (90 kHz for dynamic types).
core::Status streamClockRates(core::Context& ctx, const std::string& file, const std::string& filter,
                              std::unordered_map<uint32_t, uint32_t>& rates) {
  pipeline::Options options;
  options.Source = capture::SourceConfig(file);
  options.Source.Filter = filter;
  options.HandleSignals = false;  // the replay's own watcher ends ctx
  analyze::Session analysis(capture::SourceType(file));
  auto ran = pipeline::Run(ctx, options, analysis);
  if (!ran) return core::Fail(ran.error());
  if (auto stats = analysis.Stats()) {
    for (const output::SSRCStats& row : stats->Sessions) {
      const uint32_t rate = row.ClockRateHz != 0 ? row.ClockRateHz : rtp::guessClockRate(row.PayloadType);
      rates[row.SSRC] = rate;
      log::Info("Pacing SSRC 0x%08X (PT %u) by its RTP timestamps at %u Hz", row.SSRC,
                unsigned{row.PayloadType}, rate);
    }
  }
  return {};
}

}  // namespace

core::Status RunReplay(const std::string& file, const ReplayFlags& flags) {
  log::SetNoANSI(flags.NoANSI);
  ApplyLogLevel(flags.LogLevel);
  if (auto st = CheckOutputFormat(flags.Output); !st) return st;
  if (auto st = CheckSourceFlags(flags.Filter, 0); !st) return st;
  auto pacing = parsePacing(flags.PacingMode);
  if (!pacing) return core::Fail(pacing.error());
  if (flags.Destination.empty()) return core::Fail("destination required (--dest)");
  auto dest = relay::ResolveDestination(flags.Destination);
  if (!dest) return core::Wrap("invalid destination", dest.error());
  auto sender = relay::UDPSender::Open(*dest);
  if (!sender) return core::Wrap("failed to create UDP socket", sender.error());

  // Each datagram's wait must end on time, also on a busy machine.
  relay::PreferPromptWakeups();

  log::Info("Replaying %s to %s", file.c_str(), dest->String().c_str());
  const bool live = capture::SourceType(file) == "udp";
  // One watcher for the whole replay rather than one per pass: between two
  // passes a run's own watcher is being taken down, and a Ctrl-C landing then
  // would be lost and the loop would go on.
  const core::Context never;
  core::Context ctx;
  pipeline::SignalWatcher signals(ctx, never);

  std::unordered_map<uint32_t, uint32_t> clockRates;
  if (*pacing == Pacing::RTPTimestamp && !live) {
    if (auto st = streamClockRates(ctx, file, flags.Filter, clockRates); !st) return st;
    if (signals.Signalled()) return {};
  }

  pipeline::Options options;
  options.Source = capture::SourceConfig(file);
  options.Source.Filter = flags.Filter;
  options.Pace = true;  // live sources are never paced
  options.Speed = flags.SpeedMult;
  options.HandleSignals = false;

  for (;;) {
    auto source = capture::NewSource(options.Source);
    if (!source) return core::Fail(source.error());
    std::unique_ptr<capture::Source> input = std::move(*source);
    if (*pacing == Pacing::RTPTimestamp && !live)
      input = std::make_unique<RTPClockSource>(std::move(input), clockRates);

    replayConsumer consumer(*sender);
    sender->ResetCounts();
    auto ran = pipeline::RunSource(ctx, options, std::move(input), consumer);
    if (!ran) return core::Fail(ran.error());
    log::Info("Replayed %llu packets", static_cast<unsigned long long>(consumer.Count()));
    relay::WarnSendFailures(*sender, consumer.Count());

    // A pass that a signal ended is the last.
    if (!flags.Loop || ran->Reason != pipeline::StopReason::EndOfInput || signals.Signalled()) return {};
    if (consumer.Count() == 0) {
      // Looping over a file without a datagram would spin for ever.
      log::Warn("%s holds no datagram to replay: not looping", file.c_str());
      return {};
    }
    log::Info("Looping...");
  }
}

}  // namespace kvor::cli
