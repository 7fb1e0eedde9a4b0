#include "cli/commands.hpp"
#include "log/logger.hpp"

namespace kvor::cli {

core::Status RunPipe(const std::string& /*source*/, const PipeFlags& flags) {
  log::SetLevel(flags.LogLevel);
  // pipe has no --no-ansi: its log lines keep their colours.
  return core::Fail(ErrNotImplemented);
}

}  // namespace kvor::cli
