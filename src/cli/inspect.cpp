#include <cstdio>
#include <cstdlib>

#include "analyze/runner.hpp"
#include "cli/commands.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"

namespace kvor::cli {

core::Status RunInspect(const std::string& source, const InspectFlags& flags) {
  log::SetLevel(flags.LogLevel);
  log::SetNoANSI(flags.NoANSI);

  // The live display redraws every --interval: a period of zero or less is a
  // command-line error, reported before any source is opened.
  const bool live = flags.Output != "json" && !flags.Quiet;
  if (live && flags.Interval <= core::Duration::zero()) return core::Fail(analyze::ErrInvalidInterval);
  auto clockRates = ParseClockRateFlag(flags.ClockRates);
  if (!clockRates) return core::Fail(clockRates.error());

  analyze::RunnerConfig config;
  config.Source = source;
  config.Interface = flags.Interface;
  config.BufferSize = flags.BufferSize;
  config.Duration = flags.Duration;
  config.Interval = flags.Interval;
  config.OutputFormat = flags.Output;
  config.NoANSI = flags.NoANSI;
  config.Realtime = false;  // capture files are read as fast as they can be read
  config.SpeedMult = 0;
  config.ErrorThreshold = flags.ErrorThreshold;
  config.JitterThreshold = flags.JitterThreshold;
  config.ThroughputThreshold = flags.ThroughputThreshold;
  config.Quiet = flags.Quiet;
  config.ClockRates = *clockRates;

  auto runner = analyze::NewRunner(std::move(config));
  core::Context ctx;  // never cancelled: the runner's signals and duration limit end the run
  core::Status st = runner->Run(ctx);

  const std::optional<analyze::ExitCondition> cond = runner->GetExitCondition();
  if (!cond || cond->Code == analyze::ExitOK) return st;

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
