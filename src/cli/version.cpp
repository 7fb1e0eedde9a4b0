/*
 * Builds the `version` text from build-time constants and from compiler macros tested at compile
 * time. Each macro chain sets the toolchain line, the operating system or the architecture, and
 * falls back to "unknown" when none of its macros is defined.
 */
#include "cli/version.hpp"

#include "cli/build_info.hpp"
#include "core/format.hpp"

namespace kvor::cli {

namespace {

// Toolchain line, in the indented "Label: value" form of the other lines.
#if defined(__clang__)
constexpr const char* kToolchain = "  Clang Version: " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kToolchain = "  GCC Version: " __VERSION__;
#else
constexpr const char* kToolchain = "  Compiler Version: unknown";
#endif

// Operating system and architecture names in the usual lower-case short form.
#if defined(__linux__)
constexpr const char* kOS = "linux";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(__FreeBSD__)
constexpr const char* kOS = "freebsd";
#elif defined(_WIN32)
constexpr const char* kOS = "windows";
#else
constexpr const char* kOS = "unknown";
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// Only 64-bit RISC-V is named here; a 32-bit RISC-V build gets "unknown".
constexpr const char* kArch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Only little-endian 64-bit PowerPC is named; a big-endian build gets "unknown".
constexpr const char* kArch = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kArch = "s390x";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

std::string VersionText() {
  // The toolchain constant carries its own indent and label, so it fills a whole line through
  // "%s\n". A Linux x86-64 build ends with "  OS/Arch:    linux/amd64".
  return core::Format("kvor-rtpdump %s\n  Git Commit: %s\n  Build Date: %s\n%s\n  OS/Arch:    %s/%s\n",
                      kBuildVersion, kBuildCommit, kBuildDate, kToolchain, kOS, kArch);
}

}  // namespace kvor::cli
