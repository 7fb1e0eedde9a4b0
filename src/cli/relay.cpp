// relay: forwards a source to a UDP destination through the relay engine, and
// reports what it did when the run ends: at the end of a file, after
// --duration, or on SIGINT/SIGTERM (held packets are sent first). The report
// is the run's last step.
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
  out += output::HeavyRule(st, output::TerminalWidth(1)) + "\n";
  out += st.bold("Relay Summary") + "\n";
  out += output::HeavyRule(st, output::TerminalWidth(1)) + "\n";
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
  out += output::HeavyRule(st, output::TerminalWidth(1)) + "\n";
  return out;
}

}  // namespace

ExitCode RunRelay(SignalWatcher& signals, const std::string& input, const std::string& output,
                  const RelayFlags& flags) {
  log::SetNoANSI(flags.NoANSI);
  ApplyLogLevel(flags.LogLevel);
  const auto format = ParseOutputFormat(flags.Output);
  if (!format) return core::Fail(format.error());
  if (auto st = CheckNotNegative("duration", flags.Duration); !st) return core::Fail(st.error());
  if (auto st = CheckSourceFlags(flags.Filter, 0); !st) return core::Fail(st.error());
  if (auto st = CheckNotNegative("jitter-buffer", flags.JitterBuffer); !st) return core::Fail(st.error());
  if (auto st = CheckAtLeast("reorder-window", flags.ReorderWindow, 1); !st) return core::Fail(st.error());
  const bool json = *format == output::ReportFormat::JSON;
  // Coloured only on a terminal that takes colours, as every report.
  const bool noANSI = flags.NoANSI || !core::UseEscapes(1);

  relay::RelayConfig config;
  config.SourceSpec = input;
  config.DestSpec = output;
  config.Interface = flags.Interface;
  config.BufferSize = flags.BufferSize;
  config.Filter = flags.Filter;
  config.ReorderLatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(flags.JitterBuffer).count();
  config.ReorderWindow = flags.ReorderWindow;
  config.DropLate = flags.DropLate;
  config.Mirror = flags.Mirror;
  // The JSON document carries the input streams' analysis beside the relay
  // figures; the console summary needs only the relay's own counters.
  config.AnalyzeInput = json;

  auto r = relay::NewRelay(config);
  if (!r && r.error().is(relay::ErrInvalidDestination)) return UsageError(r.error().message());
  if (!r) return core::Fail(r.error());
  // Forwarding latency is the relay's job: run as soon as a datagram arrives.
  exporter::PreferPromptWakeups();
  auto report = [json, noANSI](const relay::Relay& engine, const pipeline::RunInfo& info) -> core::Status {
    const relay::RelayStats s = engine.Stats();
    log::Info("Relay stopped (%s): %llu datagrams in, %llu out", pipeline::StopReasonName(info.Reason),
              static_cast<unsigned long long>(s.PacketsIn), static_cast<unsigned long long>(s.PacketsOut));
    if (const exporter::UDPSender* sender = engine.Sender())
      exporter::WarnSendFailures(*sender, s.SendErrors + s.PacketsOut);
    const output::RTPStats stats = engine.Report();
    const std::string text =
        json ? output::JSON().Encode(stats) : consoleSummary(engine, s, *stats.Relay, stats, noANSI);
    return output::WriteReport(1, text);
  };
  auto ran = (*r)->Run(signals.Context(), flags.Duration, report);
  if (!ran) return core::Fail(ran.error());
  return 0;
}

}  // namespace kvor::cli
