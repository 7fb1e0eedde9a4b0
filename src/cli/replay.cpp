#include "cli/commands.hpp"
#include "log/logger.hpp"

namespace kvor::cli {

core::Status RunReplay(const std::string& /*file*/, const ReplayFlags& flags) {
  log::SetLevel(flags.LogLevel);
  log::SetNoANSI(flags.NoANSI);
  return core::Fail(ErrNotImplemented);
}

}  // namespace kvor::cli
