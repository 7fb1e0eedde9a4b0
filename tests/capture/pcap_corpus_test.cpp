// Replays every input kept in tests/corpus/pcap/ (fuzzing seeds and inputs
// that once broke the reader, named for what broke) through PCAPCapture and
// the RTP parser. Under the sanitizer build this is the regression run.
#include <gtest/gtest.h>

#include "capture/pcap.hpp"
#include "rtp/header.hpp"
#include "support/corpus.hpp"

namespace kvor::capture {
namespace {

TEST(PcapCorpus, EveryKeptInputReadsToTheEnd) {
  testing::ForEachCorpusInput("pcap", [](const std::filesystem::path& path) {
    auto src = NewPCAPCapture(path.string());
    if (!src) {
      EXPECT_FALSE(src.error().message().empty());
      return;
    }
    // Every read consumes at least one 8-byte block header or 16-byte record
    // header, or ends the input.
    testing::ReadToEnd(**src, static_cast<size_t>(std::filesystem::file_size(path) / 8 + 2),
                       [](core::Packet& p) {
                         EXPECT_TRUE(p.Owner);
                         (void)rtp::ParseRTPPacket(p);
                       });
  });
}

}  // namespace
}  // namespace kvor::capture
