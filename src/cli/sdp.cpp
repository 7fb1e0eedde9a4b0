// sdp: observes a source for a while and prints a session description (SDP)
// of every RTP stream it saw, so that a player that needs SDP can receive a
// stream that nobody described. Standard output carries only the
// description; log lines go to standard error.
#include "export/sdp.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "analyze/session.hpp"
#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/validate.hpp"
#include "core/context.hpp"
#include "core/fd.hpp"
#include "core/format.hpp"
#include "core/udp_addr.hpp"
#include "log/logger.hpp"
#include "pipeline/run.hpp"
#include "rtp/payload_format.hpp"
#include "rtp/payload_types.hpp"

namespace kvor::cli {

namespace {

constexpr std::string_view kUDPPrefix = "udp://";

// The observation ended without a single RTP packet: nothing to describe.
constexpr core::ErrorKind ErrNoRTPSessions{"no RTP sessions detected"};

// Where the description says the streams arrive.
struct Endpoint {
  std::string Host;   // as written in the source string; empty: every address
  uint16_t Port = 0;  // where a stream whose destination is unknown arrives
};

// The connection address and port of the description. A UDP source string
// gives its host text as written (a multicast group, a unicast address, a
// host name, or nothing for every address) and the port it listens on, read
// by the same rules as the source read it (a decimal number or a service
// name). A capture file tells where its traffic went, not where it will be
// replayed to: it gets 0.0.0.0, any address, and each stream the port it was
// sent to (the profile's default port 5004 where the file does not say).
Endpoint describedEndpoint(const std::string& source) {
  Endpoint e{"0.0.0.0", 5004};
  if (capture::SourceType(source) != "udp") return e;
  const std::string hostport = source.substr(kUDPPrefix.size());
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return e;
  e.Host = hostport.substr(0, colon);
  // The port alone, so that no host name is looked up again.
  if (auto addr = core::ResolveUDPAddr(hostport.substr(colon));
      addr && addr->Port >= 0 && addr->Port <= 65535)
    e.Port = static_cast<uint16_t>(addr->Port);
  return e;
}

// One stream as the analysis keys it (SSRC and destination), with the
// payload type whose format is looked for.
struct StreamKey {
  uint32_t SSRC = 0;
  core::StreamDest Dest;
  uint8_t PayloadType = 0;
  auto operator<=>(const StreamKey& o) const {
    return std::tie(SSRC, Dest.High, Dest.Low, Dest.Port, Dest.IPLen, PayloadType) <=>
           std::tie(o.SSRC, o.Dest.High, o.Dest.Low, o.Dest.Port, o.Dest.IPLen, o.PayloadType);
  }
  bool operator==(const StreamKey&) const = default;
};

// The analysis of every stream seen, turned into one description when reading
// ends: at the end of a file, at the end of --duration, or on SIGINT/SIGTERM
// (what was seen until then is described). The payloads of streams with a
// payload type that the profile does not assign go to a format recogniser
// each, which names their codec for the description.
class SdpConsumer : public analyze::Session {
 public:
  SdpConsumer(const std::string& source, core::Duration duration)
      : analyze::Session(capture::SourceType(source)),
        endpoint_(describedEndpoint(source)),
        duration_(duration),
        live_(capture::IsNetworkSource(source)) {}

  core::Status Started(const capture::Source& source) override {
    if (!live_) {
      log::Info("Observing %s to its end", source.Address().c_str());
    } else if (duration_ > core::Duration::zero()) {
      log::Info("Observing %s for %s", source.Address().c_str(), core::FormatDuration(duration_).c_str());
    } else {
      log::Info("Observing %s until interrupted", source.Address().c_str());
    }
    return analyze::Session::Started(source);
  }

  core::Status Consume(const core::Packet& pkt) override {
    auto st = analyze::Session::Consume(pkt);
    if (const rtp::RTPPacket* p = LastRTP(); p && !rtp::LookupStaticPayloadType(p->Header.PayloadType)) {
      const StreamKey key{p->Header.SSRC, core::DestKey(p->DestAddr), p->Header.PayloadType};
      if (!last_ || last_->first != key) last_ = &*formats_.try_emplace(key).first;
      last_->second.Add(p->Payload, p->Header.Timestamp);
    }
    return st;
  }

  core::Status Finish(const pipeline::RunInfo& info) override {
    if (auto st = analyze::Session::Finish(info); !st) return st;
    const auto stats = Stats();
    if (!stats || stats->Sessions.empty()) return core::Fail(ErrNoRTPSessions);
    std::vector<exporter::MediaDescription> media;
    for (const output::SSRCStats& row : stats->Sessions) media.push_back(describe(row));
    // The description ends with an empty line. One write: a reader sees the
    // whole description or, if the write fails, an error.
    const std::string text =
        exporter::SDPGenerator{}.GenerateSDP(*stats, endpoint_.Host, media, core::Now()) + "\n";
    if (!core::WriteAll(STDOUT_FILENO, text.data(), text.size()))
      return core::Fail(core::WriteError("stdout", errno));
    return {};
  }

 private:
  exporter::MediaDescription describe(const output::SSRCStats& row) const {
    exporter::MediaDescription d;
    // Where the stream was sent: for a live source the port it listens on,
    // for a capture the port the capture shows.
    d.Port = row.Destination.IPLen != 0 ? static_cast<uint16_t>(row.Destination.Port) : endpoint_.Port;
    const auto it = formats_.find(StreamKey{row.SSRC, core::DestKey(row.Destination), row.PayloadType});
    if (it == formats_.end()) return d;
    d.Format = it->second.Format();
    d.FormatParameters = it->second.FormatParameters(d.Format);
    if (d.Format == rtp::PayloadFormat::Unknown)
      log::Debug("No known payload format in stream %08x (payload type %u)", row.SSRC, row.PayloadType);
    return d;
  }

  Endpoint endpoint_;
  core::Duration duration_;
  bool live_;  // a UDP source, observed for duration_; anything else is read to its end
  std::map<StreamKey, rtp::PayloadFormatRecogniser> formats_;
  std::pair<const StreamKey, rtp::PayloadFormatRecogniser>* last_ = nullptr;  // the last stream's entry
};

}  // namespace

ExitCode RunSDP(SignalWatcher& signals, const std::string& source, const SDPFlags& flags) {
  log::SetNoANSI(flags.NoANSI);
  ApplyLogLevel(flags.LogLevel);
  if (auto st = CheckNotNegative("duration", flags.Duration); !st) return core::Fail(st.error());
  if (auto st = CheckSourceFlags(flags.Filter, flags.RTCPPort); !st) return core::Fail(st.error());

  pipeline::Options options;
  options.Source = capture::SourceConfig(source, flags.Interface, flags.BufferSize);
  options.Source.Filter = flags.Filter;
  options.Source.RTCPPort = flags.RTCPPort;
  // Files are read as fast as possible and end at their end; a duration of 0
  // observes until interrupted.
  options.Duration = flags.Duration;
  SdpConsumer consumer(source, flags.Duration);
  // A failure after the source started (no stream seen, a failed write) comes
  // back as pipeline::ErrRunFailed: an error line without usage.
  auto ran = pipeline::Run(signals.Context(), options, consumer);
  if (!ran) return core::Fail(ran.error());
  return 0;
}

}  // namespace kvor::cli
