// Build values fixed when the program is built (CMake cache variables
// KVOR_VERSION, KVOR_COMMIT, KVOR_BUILD_DATE become compile definitions).
#pragma once

#ifndef KVOR_VERSION
#define KVOR_VERSION "1.0.0"
#endif
#ifndef KVOR_COMMIT
#define KVOR_COMMIT "unknown"
#endif
#ifndef KVOR_BUILD_DATE
#define KVOR_BUILD_DATE "2023-06-15"
#endif

namespace kvor::cli {

inline constexpr const char* kBuildVersion = KVOR_VERSION;
inline constexpr const char* kBuildCommit = KVOR_COMMIT;
inline constexpr const char* kBuildDate = KVOR_BUILD_DATE;

}  // namespace kvor::cli
