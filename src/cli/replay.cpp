// replay: sends every datagram of a recorded file (RTP, RTCP and anything
// else, in file order) to the host of --dest with the recorded spacing,
// divided by --speed; with --loop, again and again.
//
// The capture keeps its shape: each datagram goes to the port it was sent to
// in the capture, moved by as much as the first datagram's port is moved to
// the port of --dest; --port-map names the port of any captured port itself
// (and, when it lists the first, sets how far the others move). A capture of
// three streams with their RTCP replays as three streams with their RTCP.
//
// Each pass is one run of the run loop with pacing on: the pacing wrapper
// keeps an absolute schedule from the first packet (or from an rtpdump
// file's recorded start), so the replay does not drift however long it runs.
#include <map>
#include <optional>
#include <span>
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
#include "rtp/header.hpp"

namespace kvor::cli {

namespace {

enum class Pacing : uint8_t { Capture, RTPTimestamp };

core::Result<Pacing> parsePacing(const std::string& mode) {
  // "wallclock" and "original" are the same schedule: capture times played
  // against the wall clock.
  if (mode == "original" || mode == "wallclock") return Pacing::Capture;
  if (mode == "rtp-timestamp") return Pacing::RTPTimestamp;
  return UsageError(core::Format(
      "invalid value \"%s\" for --pacing: must be original, wallclock or rtp-timestamp", mode.c_str()));
}

// Where each datagram goes: the destination host, and a port chosen from the
// port the datagram had in the capture. One connected socket per port.
class Destinations {
 public:
  // Opens the socket of --dest at once: a destination that cannot be sent
  // to is refused before the file is read.
  static core::Result<Destinations> Open(core::UDPAddr base, std::map<uint16_t, uint16_t> portMap) {
    auto sender = exporter::UDPSender::Open(base);
    if (!sender) return core::Wrap("failed to create UDP socket", sender.error());
    Destinations d(std::move(base), std::move(portMap));
    d.senders_.emplace(d.base_.Port, std::move(*sender));
    return d;
  }

  // Sends one datagram that was sent to captured (no address: unknown).
  // Only a socket that cannot be opened is an error; failed sends are counted.
  core::Status Send(const core::UDPAddr& captured, std::span<const uint8_t> data) {
    ++attempted_;
    const int port = portFor(captured, data);
    if (port < 1 || port > 65535) {
      fail(core::Format("port %d of the capture moved to %d, outside 1..65535", captured.Port, port));
      return {};
    }
    auto it = senders_.find(port);
    if (it == senders_.end()) {
      core::UDPAddr to = base_;
      to.Port = port;
      auto sender = exporter::UDPSender::Open(to);
      if (!sender) return core::Wrap("failed to create UDP socket", sender.error());
      if (captured.IPLen != 0)
        log::Info("Datagrams sent to port %d go to %s", captured.Port, to.String().c_str());
      it = senders_.emplace(port, std::move(*sender)).first;
    }
    if (auto st = it->second.Send(data); !st) fail(st.error().message());
    return {};
  }

  uint64_t Attempted() const { return attempted_; }
  uint64_t Failed() const { return failed_; }

  // The send failures of the pass in one warning, and the counts reset.
  void EndPass() {
    if (failed_ != 0)
      log::Warn("Send error: %s (%llu of %llu datagrams not sent)", firstFailure_.c_str(),
                static_cast<unsigned long long>(failed_), static_cast<unsigned long long>(attempted_));
    attempted_ = failed_ = 0;
    firstFailure_.clear();
  }
  const std::string& FirstFailure() const { return firstFailure_; }

 private:
  Destinations(core::UDPAddr base, std::map<uint16_t, uint16_t> portMap)
      : base_(std::move(base)), portMap_(std::move(portMap)) {}

  // A listed port goes where the list says; any other keeps its distance
  // from the first datagram's port, which goes where the list says or to
  // the port of --dest. A datagram whose port the capture does not tell goes
  // to --dest.
  //
  // A sender often reports before its first media packet, so a capture can
  // open with the sender report on the odd port beside the media port. That
  // report stands for its media port: the media goes to --dest and the
  // report to the port after it, as they were sent, never the media to the
  // port below --dest.
  int portFor(const core::UDPAddr& captured, std::span<const uint8_t> data) {
    if (captured.IPLen == 0) return base_.Port;
    const auto mapped = portMap_.find(static_cast<uint16_t>(captured.Port));
    if (!offset_) {
      int anchor = captured.Port;
      if (mapped == portMap_.end() && captured.Port % 2 == 1 && rtp::IsRTCP(data)) anchor = captured.Port - 1;
      offset_ = (mapped != portMap_.end() ? mapped->second : base_.Port) - anchor;
    }
    if (mapped != portMap_.end()) return mapped->second;
    return captured.Port + *offset_;
  }
  void fail(std::string why) {
    if (failed_++ == 0) firstFailure_ = std::move(why);
  }

  core::UDPAddr base_;
  std::map<uint16_t, uint16_t> portMap_;
  std::optional<int> offset_;  // how far the first datagram's port moved
  std::map<int, exporter::UDPSender> senders_;
  uint64_t attempted_ = 0, failed_ = 0;
  std::string firstFailure_;
};

// Sends each datagram as it is delivered (the run loop has already waited
// for its time), counts the pass and reports it at its end.
class ReplayConsumer : public pipeline::Consumer {
 public:
  ReplayConsumer(Destinations& out, std::string announce) : out_(out), announce_(std::move(announce)) {}

  // Said once the file is open: a replay of a missing file announces nothing.
  core::Status Started(const capture::Source&) override {
    if (!announce_.empty()) log::Info("%s", announce_.c_str());
    return {};
  }

  core::Status Consume(const core::Packet& pkt) override {
    ++count_;
    return out_.Send(pkt.DestAddr, pkt.Data);
  }

  core::Status Finish(const pipeline::RunInfo&) override {
    log::Info("Replayed %llu packets", static_cast<unsigned long long>(count_));
    // A pass of which not one datagram left is a failed replay, not a quiet one.
    if (out_.Attempted() != 0 && out_.Failed() == out_.Attempted()) failure_ = out_.FirstFailure();
    out_.EndPass();
    return {};
  }

  // Why no datagram of the pass could be sent; empty when any could.
  const std::string& Failure() const { return failure_; }

  uint64_t Count() const { return count_; }

 private:
  Destinations& out_;
  std::string announce_;
  std::string failure_;
  uint64_t count_ = 0;
};

// The RTP clock rate of every stream of the file, by the analysis's rules:
// the rate the analysis settled on, or the static table's rate of the
// stream's payload type (90 kHz for dynamic types).
core::Status streamClockRates(core::Context& ctx, const std::string& file, const std::string& filter,
                              std::unordered_map<uint32_t, uint32_t>& rates) {
  pipeline::Options options;
  options.Source = capture::SourceConfig{file, "", 0};
  options.Source.Filter = filter;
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
  if (auto st = CheckSourceFlags(flags.Filter, 0); !st) return core::Fail(st.error());
  auto pacing = parsePacing(flags.PacingMode);
  if (!pacing) return core::Fail(pacing.error());
  if (flags.Destination.empty()) return UsageError("destination required (--dest)");
  auto dest = exporter::ResolveDestination(flags.Destination);
  if (!dest) return UsageError("invalid destination: " + dest.error().message());
  auto portMap = ParsePortMapFlag(flags.PortMap);
  if (!portMap) return core::Fail(portMap.error());
  auto opened = Destinations::Open(*dest, std::move(*portMap));
  if (!opened) return core::Fail(opened.error());
  Destinations& out = *opened;

  // Each datagram's wait must end on time, also on a busy machine.
  exporter::PreferPromptWakeups();

  const bool live = capture::IsNetworkSource(file);
  // Every pass runs under the command's context: a signal between two passes
  // ends the replay as surely as one during a pass.
  core::Context& ctx = signals.Context();

  std::unordered_map<uint32_t, uint32_t> clockRates;
  if (*pacing == Pacing::RTPTimestamp && !live) {
    if (auto st = streamClockRates(ctx, file, flags.Filter, clockRates); !st) return core::Fail(st.error());
    if (ctx.Done()) return 0;
  }

  pipeline::Options options;
  options.Source = capture::SourceConfig{file, "", 0};
  options.Source.Filter = flags.Filter;
  options.Pace = true;  // live sources are never paced
  options.Speed = flags.SpeedMult;

  for (bool first = true;; first = false) {
    auto source = capture::NewSource(options.Source);
    if (!source) return core::Fail(source.error());
    std::unique_ptr<capture::Source> input = std::move(*source);
    if (*pacing == Pacing::RTPTimestamp && !live)
      input = std::make_unique<capture::RTPClockSource>(std::move(input), clockRates);

    ReplayConsumer consumer(
        out,
        first ? core::Format("Replaying %s to %s", file.c_str(), dest->String().c_str()) : std::string());
    auto ran = pipeline::RunSource(ctx, options, std::move(input), consumer);
    if (!ran) return core::Fail(ran.error());
    if (!consumer.Failure().empty())
      return core::Fail(core::Error(pipeline::ErrRunFailed, "no datagram could be sent: " + consumer.Failure()));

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
