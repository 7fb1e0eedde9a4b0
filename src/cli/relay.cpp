#include "cli/commands.hpp"
#include "log/logger.hpp"

namespace kvor::cli {

core::Status RunRelay(const std::string& /*input*/, const std::string& /*output*/, const RelayFlags& flags) {
  log::SetLevel(flags.LogLevel);
  log::SetNoANSI(flags.NoANSI);
  return core::Fail(ErrNotImplemented);
}

}  // namespace kvor::cli
