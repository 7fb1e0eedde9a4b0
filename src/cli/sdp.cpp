// sdp: observes a source for a while and prints a session description (SDP)
// of every RTP stream it saw, so that a player that needs SDP can receive a
// stream that nobody described. Standard output carries only the
// description; log lines go to standard error.
#include "export/sdp.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "analyze/session.hpp"
#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/validate.hpp"
#include "core/context.hpp"
#include "core/format.hpp"
#include "core/udp_addr.hpp"
#include "log/logger.hpp"
#include "pipeline/run.hpp"

namespace kvor::cli {

namespace {

constexpr std::string_view kUDPPrefix = "udp://";

// The observation ended without a single RTP packet: nothing to describe.
constexpr core::ErrorKind ErrNoRTPSessions{"no RTP sessions detected"};

// Where the description says the streams arrive.
struct Endpoint {
  std::string Host;  // as written in the source string; empty: every address
  uint16_t Port = 0;
};

// The connection address and port of the description. A UDP source string
// gives its host text as written (a multicast group, a unicast address, a
// host name, or nothing for every address) and the port it listens on, read
// by the same rules as the source read it (a decimal number or a service
// name). A capture file tells where its traffic went, not where it will be
// replayed to: it gets 0.0.0.0 and the profile's default port 5004.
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

// The analysis of every stream seen, turned into one description when reading
// ends: at the end of a file, at the end of --duration, or on SIGINT/SIGTERM
// (what was seen until then is described).
class sdpConsumer : public analyze::Session {
 public:
  sdpConsumer(const std::string& source, core::Duration duration)
      : analyze::Session(capture::SourceType(source)),
        endpoint_(describedEndpoint(source)),
        duration_(duration) {}

  core::Status Started(const capture::Source& source) override {
    if (duration_ > core::Duration::zero()) {
      log::Info("Observing %s for %s", source.Address().c_str(), core::FormatDuration(duration_).c_str());
    } else {
      log::Info("Observing %s until interrupted", source.Address().c_str());
    }
    return analyze::Session::Started(source);
  }

  core::Status Finish(const pipeline::RunInfo& info) override {
    if (auto st = analyze::Session::Finish(info); !st) return st;
    const auto stats = Stats();
    if (!stats || stats->Sessions.empty()) return core::Fail(ErrNoRTPSessions);
    // The description ends with an empty line. One write: a reader sees the
    // whole description or, if the write fails, an error.
    const std::string text =
        exporter::SDPGenerator{}.GenerateSDP(*stats, endpoint_.Host, endpoint_.Port) + "\n";
    if (!core::WriteAll(STDOUT_FILENO, text.data(), text.size()))
      return core::Fail(core::SystemError("write", "stdout", errno));
    return {};
  }

 private:
  Endpoint endpoint_;
  core::Duration duration_;
};

}  // namespace

core::Status RunSDP(const std::string& source, const SDPFlags& flags) {
  log::SetNoANSI(flags.NoANSI);
  ApplyLogLevel(flags.LogLevel);
  // --output is checked but changes nothing: the description is always SDP text.
  if (auto st = CheckOutputFormat(flags.Output); !st) return st;
  if (auto st = CheckNotNegative("duration", flags.Duration); !st) return st;
  if (auto st = CheckSourceFlags(flags.Filter, flags.RTCPPort); !st) return st;

  pipeline::Options options;
  options.Source = capture::SourceConfig(source, flags.Interface, flags.BufferSize);
  options.Source.Filter = flags.Filter;
  options.Source.RTCPPort = flags.RTCPPort;
  // Files are read as fast as possible and end at their end; a duration of 0
  // observes until interrupted.
  options.Duration = flags.Duration;
  sdpConsumer consumer(source, flags.Duration);
  core::Context ctx;
  // A failure after the source started (no stream seen, a failed write) comes
  // back as pipeline::ErrRunFailed: an error line without usage.
  auto ran = pipeline::Run(ctx, options, consumer);
  if (!ran) return core::Fail(ran.error());
  return {};
}

}  // namespace kvor::cli
