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
#include <optional>
#include <span>
#include <string_view>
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

// Reads an --ssrc text: hexadecimal after "0x" or "0X", decimal otherwise,
// digits of that base and nothing else. No digit at all, any other
// character, or a value wider than 32 bits is refused: a filter that silently
// selects another SSRC would write nothing and look like a dead stream.
std::optional<uint32_t> parseSSRCFilter(std::string_view text) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : text) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;  // trailing text ("0x45393F08junk", "1e3") is no SSRC
    }
    value = value * base + d;
    if (value > UINT32_MAX) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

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
  std::optional<uint32_t> FilterSSRC;  // none: every SSRC
  std::optional<uint8_t> FilterPT;     // none: every payload type
  int64_t ReorderLatencyMs = 0;        // --jitter-buffer; 0: no reorder buffer
  int64_t ReorderWindow = 0;
  bool Gather = false;  // gather the output into large writes (a file source)
};

core::Result<PipeSettings> parsePipeFlags(const std::string& source, const PipeFlags& flags) {
  if (auto st = CheckRange("pt", flags.FilterPT, -1, 127); !st) return core::Fail(st.error());
  if (auto st = CheckNotNegative("jitter-buffer", flags.JitterBuffer); !st) return core::Fail(st.error());
  if (auto st = CheckAtLeast("reorder-window", flags.ReorderWindow, 1); !st) return core::Fail(st.error());
  PipeSettings s;
  s.Source = capture::SourceConfig{source, flags.Interface, flags.BufferSize};
  s.PayloadOnly = flags.PayloadOnly;
  if (!flags.FilterSSRC.empty()) {
    s.FilterSSRC = parseSSRCFilter(flags.FilterSSRC);
    if (!s.FilterSSRC) return UsageError(core::Format("invalid SSRC filter: %s", flags.FilterSSRC.c_str()));
  }
  if (flags.FilterPT >= 0) s.FilterPT = static_cast<uint8_t>(flags.FilterPT);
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

  bool filtering() const { return settings_.FilterSSRC || settings_.FilterPT; }

  // Whether a packet passes the filters; notes what the stream carries, for
  // the warning when nothing passes.
  bool matches(const rtp::RTPHeader& h) {
    const bool ok = (!settings_.FilterSSRC || h.SSRC == *settings_.FilterSSRC) &&
                    (!settings_.FilterPT || *settings_.FilterPT == h.PayloadType);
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
    if (settings_.FilterSSRC) out += core::Format("--ssrc 0x%08X", *settings_.FilterSSRC);
    if (settings_.FilterPT)
      out += core::Format("%s--pt %u", out.empty() ? "" : " ", unsigned{*settings_.FilterPT});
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
