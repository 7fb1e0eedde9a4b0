// Replays every input kept in tests/corpus/pcap/ (fuzzing seeds and inputs
// that once broke the reader, named for what broke) through PCAPCapture and
// the RTP parser. Under the sanitizer build this is the regression run.
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/pcap.hpp"
#include "rtp/header.hpp"

namespace kvor::capture {
namespace {

TEST(PcapCorpus, EveryKeptInputReadsToTheEnd) {
  std::filesystem::path dir = std::filesystem::path(KVOR_SOURCE_DIR) / "tests/corpus/pcap";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << "no corpus folder " << dir;
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    SCOPED_TRACE(e.path().string());
    auto src = NewPCAPCapture(e.path().string());
    if (!src) {
      EXPECT_FALSE(src.error().message().empty());
      continue;
    }
    core::Context ctx;
    ASSERT_TRUE((*src)->Start(ctx));
    // Every read consumes at least one 8-byte block header or 16-byte record
    // header, or ends the input.
    size_t limit = static_cast<size_t>(e.file_size() / 8 + 2);
    size_t calls = 0;
    for (; calls <= limit; ++calls) {
      auto r = (*src)->ReadPacket(ctx);
      if (!r) {
        if (r.error().is(core::ErrEOF)) break;
        EXPECT_FALSE(r.error().message().empty());
        continue;
      }
      EXPECT_TRUE(r->Owner);
      (void)rtp::ParseRTPPacket(*r);
    }
    EXPECT_LE(calls, limit);
    EXPECT_TRUE((*src)->Close());
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace kvor::capture
