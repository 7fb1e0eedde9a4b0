// Installation as a packager does it: the build's install step under a
// staging root (DESTDIR), then the manual page read by man and the
// completion found by bash where they look for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using testing::RunCommand;
using testing::TempDir;

bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Installs the build (the folder of the built binary) under root with the
// prefix /usr/local, as `make install DESTDIR=root` does.
void Install(const TempDir& root) {
  const std::string build = std::filesystem::path(KVOR_BINARY).parent_path().string();
  std::string out;
  ASSERT_EQ(RunCommand({"cmake", "--install", build, "--prefix", "/usr/local"},
                       "DESTDIR=" + root.Path().string(), &out),
            0)
      << out;
}

TEST(Install, ProgramManualPageAndCompletionsWhereTheSystemLooks) {
  if (!Have("cmake")) GTEST_SKIP() << "cmake not installed";
  TempDir root;
  Install(root);
  const std::string prefix = root.File("usr/local");
  for (const char* file :
       {"bin/kvor-rtpdump", "share/man/man1/kvor-rtpdump.1", "share/bash-completion/completions/kvor-rtpdump",
        "share/zsh/site-functions/_kvor-rtpdump"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/" + file));
  }
  std::string out;
  EXPECT_EQ(RunCommand({prefix + "/bin/kvor-rtpdump", "version"}, "", &out), 0) << out;

  if (!Have("man")) { GTEST_SKIP() << "man not installed (Debian package man-db)"; }
  // The page renders without a complaint from the formatter and holds every
  // command with its flags, as their help texts say.
  std::string page;
  ASSERT_EQ(RunCommand({"sh", "-c", "MANWIDTH=80 man --warnings -l \"$0\" 2>&1",
                        prefix + "/share/man/man1/kvor-rtpdump.1"},
                       "", &page),
            0)
      << page;
  for (const char* part : {"NAME", "kvor-rtpdump - RTP/RTCP analysis toolkit", "SYNOPSIS", "COMMANDS",
                           "inspect <source>", "replay <file>", "relay <input> <output>",
                           "--jitter-threshold", "Exit code 3 if jitter > threshold (ms)",
                           "kvor-rtpdump inspect udp://0.0.0.0:5004", "SHELL COMPLETION"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
  }
  EXPECT_EQ(page.find("warning"), std::string::npos) << page;
}

TEST(Install, BashFindsTheInstalledCompletion) {
  if (!Have("cmake") || !Have("bash")) GTEST_SKIP() << "cmake or bash not installed";
  TempDir root;
  Install(root);
  const std::string share = root.File("usr/local/share");
  std::string out;
  // Sourced by hand, the script registers its function.
  ASSERT_EQ(RunCommand({"bash", "-c", "source \"$0\" && complete -p kvor-rtpdump",
                        share + "/bash-completion/completions/kvor-rtpdump"},
                       "", &out),
            0)
      << out;
  EXPECT_EQ(out, "complete -F _kvor_rtpdump kvor-rtpdump\n");
  // bash-completion loads it on first use from the data folder of the prefix.
  const std::string loader = "/usr/share/bash-completion/bash_completion";
  if (!std::filesystem::exists(loader)) GTEST_SKIP() << "bash-completion not installed";
  out.clear();
  ASSERT_EQ(
      RunCommand({"bash", "-c", "source \"$0\" && __load_completion kvor-rtpdump && complete -p kvor-rtpdump",
                  loader},
                 "XDG_DATA_DIRS=" + share, &out),
      0)
      << out;
  EXPECT_EQ(out, "complete -F _kvor_rtpdump kvor-rtpdump\n");
}

}  // namespace
}  // namespace kvor::cli
