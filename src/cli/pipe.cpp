// pipe: RTP packets (or their bare payloads) from any source to standard
// output, for media tools such as ffmpeg and ffplay. Standard output carries
// nothing but packet bytes with nothing between them;
// log lines go to standard error.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/validate.hpp"
#include "core/context.hpp"
#include "core/fd.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"
#include "pipeline/run.hpp"
#include "reorder/buffer.hpp"
#include "rtp/header.hpp"

namespace kvor::cli {

namespace {

// Writes packets to standard output with nothing between them. A live source
// gets one write per packet, so a media tool sees each datagram as soon as it
// arrives. A file is read as fast as possible and nobody waits on a single
// packet: there the bytes are gathered into large writes, because one system
// call per packet would cap the rate at what the kernel can take per call.
// The byte stream is the same either way.
class PacketWriter {
 public:
  PacketWriter(bool payloadOnly, bool gather) : payloadOnly_(payloadOnly) {
    if (gather) pending_.reserve(kGatherBytes);
  }

  // The whole datagram as received, or its payload (a packet without payload
  // writes nothing).
  core::Status Write(const rtp::RTPPacket& p) {
    std::span<const uint8_t> bytes = payloadOnly_ ? p.Payload : p.Raw;
    if (bytes.empty()) return {};
    ++written_;
    if (pending_.capacity() == 0) return writeOut(bytes);
    if (pending_.size() + bytes.size() > kGatherBytes) {
      if (auto st = Flush(); !st) return st;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return {};
  }

  core::Status Flush() {
    if (pending_.empty()) return {};
    auto st = writeOut(pending_);
    pending_.clear();
    return st;
  }

  // Packets that wrote bytes (or will, once flushed).
  uint64_t Written() const { return written_; }

 private:
  static constexpr size_t kGatherBytes = 256 * 1024;

  static core::Status writeOut(std::span<const uint8_t> bytes) {
    if (!core::WriteAll(STDOUT_FILENO, bytes.data(), bytes.size())) {
      return core::Fail(core::WriteError("stdout", errno));
    }
    return {};
  }

  bool payloadOnly_;
  std::vector<uint8_t> pending_;
  uint64_t written_ = 0;
};

// What a pipe run does, from its flags, parsed and checked once.
struct PipeSettings {
  capture::SourceConfig Source;
  bool PayloadOnly = false;
  rtp::PacketSelection Selection;  // --ssrc, --pt
  int64_t ReorderLatencyMs = 0;    // --jitter-buffer; 0: no reorder buffer
  int64_t ReorderWindow = 0;
  bool Gather = false;  // gather the output into large writes (a file source)
};

core::Result<PipeSettings> parsePipeFlags(const std::string& source, const PipeFlags& flags) {
  auto selection = ParseSelection(flags.FilterSSRC, flags.FilterPT);
  if (!selection) return core::Fail(selection.error());
  if (auto st = CheckSourceFlags(flags.Filter, flags.RTCPPort); !st) return core::Fail(st.error());
  if (auto st = CheckNotNegative("jitter-buffer", flags.JitterBuffer); !st) return core::Fail(st.error());
  if (auto st = CheckAtLeast("reorder-window", flags.ReorderWindow, 1); !st) return core::Fail(st.error());
  PipeSettings s;
  s.Source = capture::SourceConfig{source, flags.Interface, flags.BufferSize};
  s.Source.Filter = flags.Filter;
  s.Source.RTCPPort = flags.RTCPPort;
  s.PayloadOnly = flags.PayloadOnly;
  s.Selection = *selection;
  s.ReorderLatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(flags.JitterBuffer).count();
  s.ReorderWindow = flags.ReorderWindow;
  // Files are read as fast as possible, without the recorded pacing, and their
  // output is gathered into large writes; UDP and standard input are live.
  s.Gather = !capture::IsLiveSource(source);
  return s;
}

// The pipe consumer: RTP packets through the filters and the optional
// reorder buffer to standard output.
class PipeConsumer : public pipeline::Consumer {
 public:
  explicit PipeConsumer(const PipeSettings& settings)
      : settings_(settings), out_(settings.PayloadOnly, settings.Gather) {
    if (settings.ReorderLatencyMs > 0)
      reorder_ =
          reorder::NewReorderBuffer(settings.ReorderLatencyMs, settings.ReorderWindow, /*dropLate=*/true);
  }

  core::Status Started(const capture::Source& source) override {
    log::Info("Piping from %s", source.Address().c_str());
    if (reorder_) {
      log::Info("Jitter buffer enabled: %lldms latency, %lld packet window",
                static_cast<long long>(settings_.ReorderLatencyMs),
                static_cast<long long>(settings_.ReorderWindow));
    }
    return {};
  }

  core::Status Consume(const core::Packet& pkt) override {
    if (pkt.Kind != core::PacketKind::RTP) return {};
    auto parsed = rtp::ParseRTPPacket(pkt);
    if (!parsed) return {};
    if (filtering() && !matches(parsed->Header)) {
      ++filteredOut_;
      return {};
    }
    if (!reorder_) return out_.Write(*parsed);
    for (const auto& p :
         reorder_->Push(std::make_shared<const rtp::RTPPacket>(std::move(*parsed))).Released) {
      if (auto st = out_.Write(*p); !st) return st;
    }
    return {};
  }

  // At the end of input, on a signal or at the duration limit: what the
  // reorder buffer still holds is written, in order; then one line tells what
  // was written and what was left out, with a warning when the filters let
  // nothing through.
  core::Status Finish(const pipeline::RunInfo&) override {
    if (reorder_) {
      for (const auto& p : reorder_->FlushAll()) {
        if (auto st = out_.Write(*p); !st) return st;
      }
    }
    if (auto st = out_.Flush(); !st) return st;

    std::string line =
        core::Format("Wrote %llu packets; %llu filtered out", ull(out_.Written()), ull(filteredOut_));
    if (reorder_) {
      const reorder::ReorderMetrics& m = reorder_->Metrics();
      line += core::Format("; reorder buffer dropped %llu late, %llu duplicate", ull(m.LateDrops),
                           ull(m.DuplicateDrops));
    }
    log::Info("%s", line.c_str());
    if (filtering() && matched_ == 0) {
      log::Warn("No RTP packet matched %s; seen: %s", filterText().c_str(), seenText().c_str());
    }
    return {};
  }

 private:
  static unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

  bool filtering() const { return settings_.Selection.Selects(); }

  // Whether a packet passes the filters; notes what the stream carries, for
  // the warning when nothing passes.
  bool matches(const rtp::RTPHeader& h) {
    const bool ok = settings_.Selection.Matches(h);
    if (ok) {
      ++matched_;
    } else if (!seen_.contains(h.SSRC)) {
      if (seen_.size() < kSeenShown) {
        seen_.emplace(h.SSRC, h.PayloadType);
      } else {
        moreSeen_ = true;
      }
    }
    return ok;
  }

  // "--ssrc 0x00001234 --pt 96", as the filters were given.
  std::string filterText() const {
    std::string out;
    const rtp::PacketSelection& sel = settings_.Selection;
    if (sel.SSRC) out += core::Format("--ssrc 0x%08X", *sel.SSRC);
    if (sel.PayloadType) out += core::Format("%s--pt %u", out.empty() ? "" : " ", unsigned{*sel.PayloadType});
    return out;
  }

  // "SSRC 0x00005151 (PT 0), SSRC 0x00000007 (PT 96)", or that there was no RTP.
  std::string seenText() const {
    if (seen_.empty()) return "no RTP packets";
    std::string out;
    for (const auto& [ssrc, pt] : seen_) {
      out += core::Format("%sSSRC 0x%08X (PT %u)", out.empty() ? "" : ", ", ssrc, unsigned{pt});
    }
    if (moreSeen_) out += " and more";
    return out;
  }

  // Most streams the warning names.
  static constexpr size_t kSeenShown = 8;

  const PipeSettings& settings_;
  PacketWriter out_;
  std::unique_ptr<reorder::ReorderBuffer> reorder_;
  uint64_t filteredOut_ = 0;          // RTP packets the filters left out
  uint64_t matched_ = 0;              // RTP packets the filters let through
  std::map<uint32_t, uint8_t> seen_;  // SSRC to payload type of left-out streams
  bool moreSeen_ = false;             // more streams were left out than seen_ holds
};

}  // namespace

ExitCode RunPipe(SignalWatcher& signals, const std::string& source, const PipeFlags& flags) {
  ApplyLogLevel(flags.LogLevel);
  // pipe has no --no-ansi: its log lines are coloured on a terminal only
  // (NO_COLOR and TERM=dumb turn that off too).
  const auto settings = parsePipeFlags(source, flags);
  if (!settings) return core::Fail(settings.error());

  // A reader that goes away (`pipe ... | head -c 1000`) ends the process
  // quietly by SIGPIPE, even when the parent started us with it ignored.
  std::signal(SIGPIPE, SIG_DFL);
  // A reader that stays but stops reading (a paused player) must not keep
  // the command past a signal: its blocked write is given up.
  signals.AbandonStalledWrites();

  pipeline::Options options;
  options.Source = settings->Source;
  PipeConsumer consumer(*settings);
  auto ran = pipeline::Run(signals.Context(), options, consumer);
  if (!ran) return core::Fail(ran.error());
  return 0;
}

}  // namespace kvor::cli
