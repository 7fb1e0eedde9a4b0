#include "analyze/runner.hpp"
#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/validate.hpp"
#include "core/fd.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"
#include "output/metrics_server.hpp"
#include "pipeline/run.hpp"

namespace kvor::cli {

namespace {

// A live display asked for with a period of zero or less.
constexpr core::ErrorKind ErrInvalidInterval{"invalid interval: must be positive"};

// The runner's settings from the flags, each parsed and checked once, before
// anything is opened. The endpoint and the HTML file are the caller's.
core::Result<analyze::RunnerConfig> parseInspectFlags(const std::string& source, const InspectFlags& flags,
                                                      output::ReportFormat format) {
  if (auto st = CheckNotNegative("duration", flags.Duration); !st) return core::Fail(st.error());
  if (flags.MaxStreams < 1)
    return UsageError(core::Format("invalid argument \"%lld\" for \"--max-streams\" flag: must be at least 1",
                                   static_cast<long long>(flags.MaxStreams)));
  if (auto st = CheckNotNegative("stream-timeout", flags.StreamTimeout); !st) return core::Fail(st.error());
  if (auto st = CheckAtLeast("max-ended-streams", flags.MaxEndedStreams, 0); !st)
    return core::Fail(st.error());
  if (auto st = CheckNotNegative("jb-nominal", flags.JitterBufferNominal); !st) return core::Fail(st.error());
  // The live display redraws and JSON lines are written every --interval: a
  // period of zero or less is a command-line error, reported before any
  // source is opened.
  const bool everyInterval =
      format == output::ReportFormat::JSONLines || (format == output::ReportFormat::Console && !flags.Quiet);
  if (everyInterval && flags.Interval <= core::Duration::zero())
    return UsageError(ErrInvalidInterval.message);
  auto clockRates = ParseClockRateFlag(flags.ClockRates);
  if (!clockRates) return core::Fail(clockRates.error());
  if (auto st = CheckSourceFlags(flags.Filter, flags.RTCPPort); !st) return core::Fail(st.error());
  auto selection = ParseSelection(flags.FilterSSRC, flags.FilterPT);
  if (!selection) return core::Fail(selection.error());

  analyze::RunnerConfig config;
  // Captures (files, interfaces) carry signalling over TCP too.
  config.Source = capture::SourceConfig{source, flags.Interface, flags.BufferSize};
  config.Source.TCPSegments = true;
  config.Source.Filter = flags.Filter;
  config.Source.RTCPPort = flags.RTCPPort;
  config.Duration = flags.Duration;
  config.Interval = flags.Interval;
  config.Format = format;
  config.NoANSI = flags.NoANSI;
  config.ErrorThreshold = flags.ErrorThreshold;
  config.JitterThreshold = flags.JitterThreshold;
  config.ThroughputThreshold = flags.ThroughputThreshold;
  config.MOSThreshold = flags.MOSThreshold;
  config.JitterBuffer = flags.JitterBufferNominal;
  config.Quiet = flags.Quiet;
  config.ClockRates = *clockRates;
  config.Selection = *selection;
  config.MaxStreams = static_cast<size_t>(flags.MaxStreams);
  config.StreamTimeout = flags.StreamTimeout;
  config.MaxEndedStreams = static_cast<size_t>(flags.MaxEndedStreams);
  return config;
}

}  // namespace

ExitCode RunInspect(SignalWatcher& signals, const std::string& source, const InspectFlags& flags) {
  log::SetNoANSI(flags.NoANSI);
  const auto format = ParseOutputFormat(flags.Output, /*jsonLines=*/true);
  // Without --log-level, JSON output keeps standard error to warnings: a
  // script reading the document sees no progress lines.
  std::string level = flags.LogLevel;
  if (level.empty()) level = format && *format != output::ReportFormat::Console ? "warn" : "info";
  ApplyLogLevel(level);
  if (flags.Verbose) log::SetLevel("debug");
  if (!format) return core::Fail(format.error());
  auto config = parseInspectFlags(source, flags, *format);
  if (!config) return core::Fail(config.error());

  // The metrics endpoint is bound before any source is opened, so an address
  // in use is reported before anything starts.
  std::unique_ptr<output::MetricsServer> metrics;
  if (!flags.MetricsListen.empty()) {
    auto m = output::MetricsServer::Listen(flags.MetricsListen);
    if (!m) return core::Fail(m.error());
    metrics = std::move(*m);
  }

  // The source is made now, so that no output can be the file it reads. A
  // source that cannot be made is the run's to report, as it always is.
  std::unique_ptr<capture::Source> input;
  if (auto s = capture::NewSource(config->Source)) input = std::move(*s);

  // The HTML report's file is created now, so a path that cannot be written
  // is reported before the run, not after it. The page goes to a file beside
  // it that takes its place when complete: a run that fails leaves any
  // earlier report as it was.
  std::unique_ptr<core::FileWriter> html;
  if (!flags.HTML.empty()) {
    if (auto st = CheckNotInput("html", flags.HTML, input ? input->Identity() : std::nullopt); !st)
      return core::Fail(st.error());
    auto f = core::FileWriter::CreateReplacing(flags.HTML, core::WriteMode::Gathered);
    if (!f) return core::Fail(core::Error::wrap("failed to create HTML report", f.error()));
    html = std::move(*f);
  }
  config->Metrics = metrics.get();
  config->HTML = html.get();

  auto runner = analyze::NewRunner(std::move(*config));
  core::Status st = runner->Run(signals.Context(), std::move(input));
  // A run that failed wrote no HTML report: the unfinished page goes, and
  // any earlier report stays as it was.
  html.reset();

  const std::optional<analyze::ExitCondition> cond = runner->GetExitCondition();
  if (!cond || cond->Code == analyze::ExitOK) {
    if (!st) return core::Fail(st.error());
    return 0;
  }
  // A report that could not be written (exit 1), or a run that failed after
  // it began (the analysis-failed code): one line on standard error in every
  // output mode, without usage.
  if (!st && (st.error().is(analyze::ErrReportFailed) || st.error().is(pipeline::ErrRunFailed))) {
    PrintError(st.error());
    return st.error().is(analyze::ErrReportFailed) ? 1 : static_cast<int>(cond->Code);
  }

  // Only the console output announces the condition, and JSON output
  // a run that failed (a missing source, an address in use): standard output
  // stays empty then, and standard error says why in one line.
  if ((*format == output::ReportFormat::Console || !st) && !cond->Message.empty()) {
    const std::string line = core::Format("Exit condition: %s\n", cond->Message.c_str());
    (void)core::WriteAll(2, line.data(), line.size());
  }
  // The condition's code is the process's answer; the error, if any, is not
  // handed to the command line, so no "Error:" line follows.
  return static_cast<int>(cond->Code);
}

}  // namespace kvor::cli
