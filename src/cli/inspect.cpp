#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "analyze/runner.hpp"
#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/validate.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"
#include "pipeline/run.hpp"

namespace kvor::cli {

core::Status RunInspect(const std::string& source, const InspectFlags& flags) {
  log::SetNoANSI(flags.NoANSI);
  // Without --log-level, JSON output keeps standard error to warnings: a
  // script reading the document sees no progress lines.
  std::string level = flags.LogLevel;
  if (level.empty()) level = flags.Output == "json" ? "warn" : "info";
  ApplyLogLevel(level);
  if (flags.Verbose) log::SetLevel("debug");
  if (auto st = CheckOutputFormat(flags.Output); !st) return st;
  if (auto st = CheckNotNegative("duration", flags.Duration); !st) return st;
  if (flags.MaxStreams < 1)
    return core::Fail(core::Format("invalid argument \"%lld\" for \"--max-streams\" flag: must be at least 1",
                                   static_cast<long long>(flags.MaxStreams)));

  // The live display redraws every --interval: a period of zero or less is a
  // command-line error, reported before any source is opened.
  const bool live = flags.Output != "json" && !flags.Quiet;
  if (live && flags.Interval <= core::Duration::zero()) return core::Fail(analyze::ErrInvalidInterval);
  auto clockRates = ParseClockRateFlag(flags.ClockRates);
  if (!clockRates) return core::Fail(clockRates.error());
  if (auto st = CheckSourceFlags(flags.Filter, flags.RTCPPort); !st) return st;
  auto selection = ParseSelection(flags.FilterSSRC, flags.FilterPT);
  if (!selection) return core::Fail(selection.error());

  // The metrics endpoint is bound before any source is opened, so an address
  // in use is reported before anything starts.
  std::unique_ptr<analyze::MetricsServer> metrics;
  if (!flags.MetricsListen.empty()) {
    auto m = analyze::MetricsServer::Listen(flags.MetricsListen);
    if (!m) return core::Fail(m.error());
    metrics = std::move(*m);
  }

  // The HTML report's file is created now, so a path that cannot be written
  // is reported before the run, not after it.
  std::unique_ptr<core::FileWriter> html;
  if (!flags.HTML.empty()) {
    auto f = core::FileWriter::Create(flags.HTML, core::WriteMode::Gathered);
    if (!f) return core::Fail(core::Error::wrap("failed to create HTML report", f.error()));
    html = std::move(*f);
  }

  analyze::RunnerConfig config;
  config.Source = capture::SourceConfig(source, flags.Interface, flags.BufferSize);
  config.Source.Filter = flags.Filter;
  config.Source.RTCPPort = flags.RTCPPort;
  config.Duration = flags.Duration;
  config.Interval = flags.Interval;
  config.OutputFormat = flags.Output;
  config.NoANSI = flags.NoANSI;
  config.ErrorThreshold = flags.ErrorThreshold;
  config.JitterThreshold = flags.JitterThreshold;
  config.ThroughputThreshold = flags.ThroughputThreshold;
  config.Quiet = flags.Quiet;
  config.ClockRates = *clockRates;
  config.Selection = *selection;
  config.MaxStreams = static_cast<size_t>(flags.MaxStreams);
  config.Metrics = metrics.get();
  config.HTML = html.get();

  auto runner = analyze::NewRunner(std::move(config));
  core::Context ctx;  // never cancelled: the runner's signals and duration limit end the run
  core::Status st = runner->Run(ctx);
  // The process ends below with std::exit: the endpoint stops first, so its
  // thread is not serving while the process tears down.
  metrics.reset();
  // A run that failed wrote no HTML report: leave no empty file behind.
  if (!st && html) {
    html.reset();
    std::error_code ignored;
    std::filesystem::remove(flags.HTML, ignored);
  }

  const std::optional<analyze::ExitCondition> cond = runner->GetExitCondition();
  if (!cond || cond->Code == analyze::ExitOK) return st;
  // A report that could not be written (exit 1), or a run that failed after
  // it began (the analysis-failed code): one line on standard error in every
  // output mode, without usage.
  if (!st && (st.error().is(analyze::ErrReportFailed) || st.error().is(pipeline::ErrRunFailed))) {
    const std::string line = core::Format("Error: %s\n", st.error().what());
    (void)core::WriteAll(2, line.data(), line.size());
    std::fflush(nullptr);
    std::exit(st.error().is(analyze::ErrReportFailed) ? 1 : static_cast<int>(cond->Code));
  }

  // Only the exact "console" output announces the condition; JSON output
  // keeps standard error free for scripts.
  if (flags.Output == "console" && !cond->Message.empty()) {
    const std::string line = core::Format("Exit condition: %s\n", cond->Message.c_str());
    (void)core::WriteAll(2, line.data(), line.size());
  }
  // The condition's code is the process's answer; the error, if any, is not
  // handed to the command line, so no "Error:" line follows.
  std::fflush(nullptr);
  std::exit(static_cast<int>(cond->Code));
}

}  // namespace kvor::cli
