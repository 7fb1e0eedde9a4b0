// The text of the `version` command.
#pragma once

#include <string>

namespace kvor::cli {

// Five lines: program and version, commit, build date, the compiler that
// built it, and the operating system and architecture it was built for.
std::string VersionText();

}  // namespace kvor::cli
