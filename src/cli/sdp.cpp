#include "cli/commands.hpp"
#include "log/logger.hpp"

namespace kvor::cli {

core::Status RunSDP(const std::string& /*source*/, const SDPFlags& flags) {
  log::SetLevel(flags.LogLevel);
  log::SetNoANSI(flags.NoANSI);
  return core::Fail(ErrNotImplemented);
}

}  // namespace kvor::cli
