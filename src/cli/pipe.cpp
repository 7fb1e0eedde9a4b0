// pipe: RTP packets (or their bare payloads) from any source to standard
// output, for media tools such as ffmpeg and ffplay. Standard output carries
// nothing but packet bytes with nothing between them;
// log lines go to standard error.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "core/context.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"
#include "relay/jitter.hpp"
#include "rtp/header.hpp"

namespace kvor::cli {

namespace {

// Reads an --ssrc text: hexadecimal after "0x" or "0X", decimal otherwise;
// reading stops at the first character that is not a digit of that base. No
// digit at all, or a value wider than 32 bits, is refused: a filter that
// silently selects SSRC 0 would write nothing and look like a dead stream.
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
      break;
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
class packetWriter {
 public:
  packetWriter(bool payloadOnly, bool gather) : payloadOnly_(payloadOnly) {
    if (gather) pending_.reserve(kGatherBytes);
  }

  // The whole datagram as received, or its payload (a packet without payload
  // writes nothing).
  core::Status Write(const rtp::RTPPacket& p) {
    std::span<const uint8_t> bytes = payloadOnly_ ? p.Payload : p.Raw;
    if (bytes.empty()) return {};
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

 private:
  static constexpr size_t kGatherBytes = 256 * 1024;

  static core::Status writeOut(std::span<const uint8_t> bytes) {
    if (!core::WriteAll(STDOUT_FILENO, bytes.data(), bytes.size())) {
      return core::Fail(core::SystemError("write", "stdout", errno));
    }
    return {};
  }

  bool payloadOnly_;
  std::vector<uint8_t> pending_;
};

}  // namespace

core::Status RunPipe(const std::string& source, const PipeFlags& flags) {
  log::SetLevel(flags.LogLevel);
  // pipe has no --no-ansi: its log lines keep their colours.

  // A reader that goes away (`pipe ... | head -c 1000`) ends the process
  // quietly by SIGPIPE, even when the parent started us with it ignored.
  std::signal(SIGPIPE, SIG_DFL);

  std::optional<uint32_t> filterSSRC;
  if (!flags.FilterSSRC.empty()) {
    filterSSRC = parseSSRCFilter(flags.FilterSSRC);
    if (!filterSSRC) return core::Fail(core::Format("invalid SSRC filter: %s", flags.FilterSSRC.c_str()));
  }

  // Files are read as fast as possible, without the recorded pacing.
  auto opened = capture::NewSource(source, flags.Interface, flags.BufferSize, /*realtime=*/false, 0);
  if (!opened) return core::Fail(opened.error());
  std::unique_ptr<capture::Source> src = std::move(*opened);

  core::Context ctx;  // never cancelled: the run ends at end of input
  if (auto st = src->Start(ctx); !st) {
    (void)src->Close();
    return st;
  }
  // From here on the source is closed on every way out.
  struct closer {
    capture::Source& s;
    ~closer() { (void)s.Close(); }
  } closeSource{*src};

  log::Info("Piping from %s", src->Address().c_str());

  std::unique_ptr<relay::JitterBuffer> jb;
  if (flags.JitterBufferMs > 0) {
    jb = relay::NewJitterBuffer(flags.JitterBufferMs, flags.ReorderWindow, /*dropLate=*/true);
    log::Info("Jitter buffer enabled: %lldms latency, %lld packet window",
              static_cast<long long>(flags.JitterBufferMs), static_cast<long long>(flags.ReorderWindow));
  }

  packetWriter out(flags.PayloadOnly, /*gather=*/capture::SourceType(source) != "udp");
  for (;;) {
    auto pkt = src->ReadPacket(ctx);
    if (!pkt) {
      if (pkt.error().is(core::ErrEOF)) break;
      continue;  // a frame without a UDP datagram, a damaged record: read on
    }
    if (pkt->Kind != core::PacketKind::RTP) continue;
    auto parsed = rtp::ParseRTPPacket(*pkt);
    if (!parsed) continue;
    if (filterSSRC && parsed->Header.SSRC != *filterSSRC) continue;
    if (flags.FilterPT >= 0 && flags.FilterPT != parsed->Header.PayloadType) continue;

    if (!jb) {
      if (auto st = out.Write(*parsed); !st) return st;
      continue;
    }
    for (const auto& p : jb->Push(std::make_shared<const rtp::RTPPacket>(std::move(*parsed)))) {
      if (auto st = out.Write(*p); !st) return st;
    }
  }

  if (jb) {
    for (const auto& p : jb->FlushAll()) {
      if (auto st = out.Write(*p); !st) return st;
    }
  }
  return out.Flush();
}

}  // namespace kvor::cli
