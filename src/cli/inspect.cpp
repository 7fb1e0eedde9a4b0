#include <cstdio>
#include <cstdlib>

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

  // The live display redraws every --interval: a period of zero or less is a
  // command-line error, reported before any source is opened.
  const bool live = flags.Output != "json" && !flags.Quiet;
  if (live && flags.Interval <= core::Duration::zero()) return core::Fail(analyze::ErrInvalidInterval);

  analyze::RunnerConfig config;
  config.Source = capture::SourceConfig{source, flags.Interface, flags.BufferSize};
  config.Duration = flags.Duration;
  config.Interval = flags.Interval;
  config.OutputFormat = flags.Output;
  config.NoANSI = flags.NoANSI;
  config.ErrorThreshold = flags.ErrorThreshold;
  config.JitterThreshold = flags.JitterThreshold;
  config.ThroughputThreshold = flags.ThroughputThreshold;
  config.Quiet = flags.Quiet;

  auto runner = analyze::NewRunner(std::move(config));
  core::Context ctx;  // never cancelled: the runner's signals and duration limit end the run
  core::Status st = runner->Run(ctx);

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
