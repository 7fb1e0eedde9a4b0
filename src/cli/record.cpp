#include "cli/commands.hpp"
#include "log/logger.hpp"

namespace kvor::cli {

core::Status RunRecord(const std::string& /*source*/, const RecordFlags& flags) {
  log::SetLevel(flags.LogLevel);
  log::SetNoANSI(flags.NoANSI);
  return core::Fail(ErrNotImplemented);
}

}  // namespace kvor::cli
