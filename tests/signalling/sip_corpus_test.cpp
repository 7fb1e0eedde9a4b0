// Replays every input kept in tests/corpus/sip/ (fuzzing seeds and inputs
// that once broke the signalling parsers, named for what broke) as a
// datagram and as a TCP stream in small segments. Under the sanitizer build
// this is the regression run.
#include <gtest/gtest.h>

#include <filesystem>

#include "signalling/dialog.hpp"
#include "signalling/stream.hpp"
#include "support/testing.hpp"

namespace kvor::signalling {
namespace {

TEST(SIPCorpus, EveryKeptInputIsReadAsDatagramAndStream) {
  const std::filesystem::path dir = std::filesystem::path(KVOR_SOURCE_DIR) / "tests/corpus/sip";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << "no corpus folder " << dir;
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    SCOPED_TRACE(e.path().string());
    const std::vector<uint8_t> bytes = testing::ReadFile(e.path().string());
    DialogTracker datagrams;
    datagrams.ProcessBytes(bytes, core::FromUnix(1, 0));

    DialogTracker streamed;
    SIPStreamReassembler r;
    core::Packet seg;
    seg.TCP = true;
    seg.SourceAddr = core::UDPAddr::V4(10, 0, 0, 1, 5060);
    seg.DestAddr = core::UDPAddr::V4(10, 0, 0, 2, 5060);
    size_t delivered = 0;
    for (size_t at = 0; at < bytes.size(); at += 7) {
      seg.Data = std::span<const uint8_t>(bytes).subspan(at, std::min<size_t>(7, bytes.size() - at));
      r.Consume(seg, [&](std::span<const uint8_t> m) {
        delivered += m.size();
        EXPECT_TRUE(streamed.ProcessBytes(m, core::FromUnix(1, 0)));
      });
      seg.TCPSequence += static_cast<uint32_t>(seg.Data.size());
    }
    EXPECT_LE(delivered, bytes.size());
    EXPECT_EQ(streamed.Counts().MalformedSIP, 0u);
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace kvor::signalling
