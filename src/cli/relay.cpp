// relay: forwards a source to a UDP destination through the relay engine, and
// reports what it did when the run ends: at the end of a file, after
// --duration, or on SIGINT/SIGTERM (held packets are sent first).
#include "relay/relay.hpp"

#include <cinttypes>
#include <string>

#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/validate.hpp"
#include "core/format.hpp"
#include "core/terminal.hpp"
#include "log/logger.hpp"
#include "output/console.hpp"
#include "output/json.hpp"
#include "pipeline/run.hpp"

namespace kvor::cli {

namespace {

std::string ms(double v) { return core::Format("%.3fms", v); }

// The short framed summary of a relay run on the console.
std::string consoleSummary(const relay::Relay& r, const relay::RelayStats& s, const output::RelayStats& f,
                           const output::RTPStats& report, bool noANSI) {
  const output::Style st(noANSI);
  using output::FormatNumber;
  std::string out;
  auto line = [&out](const std::string& label, const std::string& value) {
    out += "  " + output::PadRight(label, 18) + value + "\n";
  };
  out += output::HeavyRule(st) + "\n";
  out += st.bold("Relay Summary") + "\n";
  out += output::HeavyRule(st) + "\n";
  line("Source:", report.Source);
  line("Destination:", r.Destination().String());
  line("Duration:", core::Format("%.1fs", report.DurationSec));
  line("Datagrams In:", core::Format("%s (RTP %s, RTCP %s, other %s)", FormatNumber(s.PacketsIn).c_str(),
                                     FormatNumber(s.RTPPackets).c_str(), FormatNumber(s.RTCPPackets).c_str(),
                                     FormatNumber(s.UnknownPackets).c_str()));
  std::string outText = FormatNumber(s.PacketsOut);
  if (s.SendErrors > 0)
    outText += " " + st.red(core::Format("(%s failed sends)", FormatNumber(s.SendErrors).c_str()));
  line("Datagrams Out:", outText);
  if (r.Buffered()) {
    line("Late Drops:", FormatNumber(s.Buffer.LateDrops));
    line("Duplicate Drops:", FormatNumber(s.Buffer.DuplicateDrops));
  }
  line("Reordering:",
       core::Format("%s out of order in (%.2f%%), %s out (%.2f%%)", FormatNumber(s.InputOutOfOrder).c_str(),
                    f.InputOOOPercent, FormatNumber(s.OutputOutOfOrder).c_str(), f.OutputOOOPercent));
  line("Reordering Fixed:",
       core::Format("%s (%.1f%%)", FormatNumber(s.ReorderingFixed).c_str(), f.ReorderingFixRate));
  line("Added Latency:", "p50 " + ms(f.AddedLatencyP50Ms) + ", p95 " + ms(f.AddedLatencyP95Ms));
  if (r.Buffered())
    line("Queue Depth:", core::Format("avg %.1f, max %" PRId64, f.QueueDepthAvg, f.QueueDepthMax));
  out += output::HeavyRule(st) + "\n";
  return out;
}

}  // namespace

core::Status RunRelay(const std::string& input, const std::string& output, const RelayFlags& flags) {
  log::SetNoANSI(flags.NoANSI);
  ApplyLogLevel(flags.LogLevel);
  if (auto st = CheckOutputFormat(flags.Output); !st) return st;
  if (auto st = CheckNotNegative("duration", flags.Duration); !st) return st;
  if (auto st = CheckSourceFlags(flags.Filter, 0); !st) return st;
  if (auto st = CheckAtLeast("jitter-buffer", flags.JitterBufferMs, 0); !st) return st;
  if (auto st = CheckAtLeast("reorder-window", flags.ReorderWindow, 1); !st) return st;

  relay::RelayConfig config;
  config.SourceSpec = input;
  config.DestSpec = output;
  config.Interface = flags.Interface;
  config.BufferSize = flags.BufferSize;
  config.Filter = flags.Filter;
  config.JitterBufferMs = flags.JitterBufferMs;
  config.ReorderWindow = flags.ReorderWindow;
  config.DropLate = flags.DropLate;
  config.Mirror = flags.Mirror;
  // The JSON document carries the input streams' analysis beside the relay
  // figures; the console summary needs only the relay's own counters.
  config.AnalyzeInput = flags.Output == "json";

  auto r = relay::NewRelay(config);
  if (!r) return core::Fail(r.error());
  // Forwarding latency is the relay's job: run as soon as a datagram arrives.
  relay::PreferPromptWakeups();
  core::Context ctx;  // never cancelled: the run loop's signals and duration limit end the run
  auto ran = (*r)->Run(ctx, flags.Duration);
  if (!ran) return core::Fail(ran.error());

  const relay::RelayStats s = (*r)->Stats();
  log::Info("Relay stopped (%s): %llu datagrams in, %llu out", pipeline::StopReasonName(ran->Reason),
            static_cast<unsigned long long>(s.PacketsIn), static_cast<unsigned long long>(s.PacketsOut));
  if (const relay::UDPSender* sender = (*r)->Sender())
    relay::WarnSendFailures(*sender, s.SendErrors + s.PacketsOut);

  const output::RTPStats report = (*r)->Report();
  std::string text;
  if (flags.Output == "json") {
    text = output::JSON().Encode(report);
  } else {
    // Coloured only on a terminal that takes colours, as every report.
    text = consoleSummary(**r, s, *report.Relay, report, flags.NoANSI || !core::UseEscapes(1));
  }
  if (auto st = output::WriteReport(1, text); !st)
    return core::Fail(core::Error(pipeline::ErrRunFailed, st.error().message()));
  return {};
}

}  // namespace kvor::cli
