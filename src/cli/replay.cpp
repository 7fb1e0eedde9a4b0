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
#include "analyze/tracker.hpp"
#include "capture/rtp_clock.hpp"
#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/validate.hpp"
#include "core/format.hpp"
#include "export/udp_sender.hpp"
#include "log/logger.hpp"
#include "pipeline/run.hpp"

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
// for its time), counts the pass and reports it at its end.
class replayConsumer : public pipeline::Consumer {
 public:
  explicit replayConsumer(exporter::UDPSender& out) : out_(out) { out_.ResetCounts(); }

  core::Status Consume(const core::Packet& pkt) override {
    ++count_;
    (void)out_.Send(pkt.Data);  // counted by the sender, reported once per pass
    return {};
  }

  core::Status Finish(const pipeline::RunInfo&) override {
    log::Info("Replayed %llu packets", static_cast<unsigned long long>(count_));
    exporter::WarnSendFailures(out_, count_);
    return {};
  }

  uint64_t Count() const { return count_; }

 private:
  exporter::UDPSender& out_;
  uint64_t count_ = 0;
};

// The RTP clock rate of every stream of the file, by the analysis's rules:
// the rate the analysis settled on, or the static table's rate of the
// stream's payload type (90 kHz for dynamic types).
core::Status streamClockRates(core::Context& ctx, const std::string& file,
                              std::unordered_map<uint32_t, uint32_t>& rates) {
  pipeline::Options options;
  options.Source = capture::SourceConfig{file, "", 0};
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

ExitCode RunReplay(SignalWatcher& signals, const std::string& file, const ReplayFlags& flags) {
  log::SetNoANSI(flags.NoANSI);
  ApplyLogLevel(flags.LogLevel);
  if (auto format = ParseOutputFormat(flags.Output); !format) return core::Fail(format.error());
  auto pacing = parsePacing(flags.PacingMode);
  if (!pacing) return core::Fail(pacing.error());
  if (flags.Destination.empty()) return core::Fail("destination required (--dest)");
  auto dest = exporter::ResolveDestination(flags.Destination);
  if (!dest) return core::Wrap("invalid destination", dest.error());
  auto sender = exporter::UDPSender::Open(*dest);
  if (!sender) return core::Wrap("failed to create UDP socket", sender.error());

  // Each datagram's wait must end on time, also on a busy machine.
  exporter::PreferPromptWakeups();

  log::Info("Replaying %s to %s", file.c_str(), dest->String().c_str());
  const bool live = capture::SourceType(file) == "udp";
  // Every pass runs under the command's context: a signal between two passes
  // ends the replay as surely as one during a pass.
  core::Context& ctx = signals.Context();

  std::unordered_map<uint32_t, uint32_t> clockRates;
  if (*pacing == Pacing::RTPTimestamp && !live) {
    if (auto st = streamClockRates(ctx, file, clockRates); !st) return core::Fail(st.error());
    if (ctx.Done()) return 0;
  }

  pipeline::Options options;
  options.Source = capture::SourceConfig{file, "", 0};
  options.Pace = true;  // live sources are never paced
  options.Speed = flags.SpeedMult;

  for (;;) {
    auto source = capture::NewSource(options.Source);
    if (!source) return core::Fail(source.error());
    std::unique_ptr<capture::Source> input = std::move(*source);
    if (*pacing == Pacing::RTPTimestamp && !live)
      input = std::make_unique<capture::RTPClockSource>(std::move(input), clockRates);

    replayConsumer consumer(*sender);
    auto ran = pipeline::RunSource(ctx, options, std::move(input), consumer);
    if (!ran) return core::Fail(ran.error());

    // A pass that a signal ended is the last.
    if (!flags.Loop || ran->Reason != pipeline::StopReason::EndOfInput || ctx.Done()) return 0;
    if (consumer.Count() == 0) {
      // Looping over a file without a datagram would spin for ever.
      log::Warn("%s holds no datagram to replay: not looping", file.c_str());
      return 0;
    }
    log::Info("Looping...");
  }
}

}  // namespace kvor::cli
