// Standard input as a source: a capture stream read from a pipe as it arrives.
#include "capture/stdin.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "capture/errors.hpp"
#include "capture/file_reader.hpp"
#include "rtp/header.hpp"
#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"

namespace kvor::capture {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// A pipe whose read end a StdinSource reads, as the program reads its
// standard input.
struct StdinPipe {
  int fd[2] = {-1, -1};
  std::unique_ptr<StdinSource> source;
  StdinPipe() {
    EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0);
    source = std::make_unique<StdinSource>(FileReader(core::FD(fd[0]), "stdin"));
  }
  ~StdinPipe() { CloseWriter(); }
  void Write(const uint8_t* p, size_t n) { ASSERT_EQ(write(fd[1], p, n), static_cast<ssize_t>(n)); }
  void Write(const Bytes& b) { Write(b.data(), b.size()); }
  void CloseWriter() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  // One read that gives up after wait.
  core::Result<Packet> Read(core::Duration wait) {
    core::Context ctx(core::SteadyNow() + wait);
    return source->ReadPacket(ctx);
  }
};

Bytes Rtp(uint16_t seq) { return testing::RtpBuilder().seq(seq).ssrc(0x5151).payloadSize(20 + seq).Build(); }
constexpr int64_t kT0 = 1'700'000'000'000'000'000;

struct Capture {
  const char* name;
  Bytes bytes;
};

std::vector<Capture> Captures(int packets) {
  testing::PcapWriter pcap;
  testing::PcapngWriter ng;
  ng.Interface(1);
  testing::RTPDumpWriter dump;
  for (int i = 0; i < packets; ++i) {
    const Bytes p = Rtp(static_cast<uint16_t>(i));
    pcap.Add(kT0 + i * 20'000'000LL, testing::EthernetUdp(p));
    ng.Packet(static_cast<uint64_t>(kT0 / 1000 + i * 20'000), testing::EthernetUdp(p));
    dump.Own(static_cast<uint32_t>(i * 20), p);
  }
  return {{"pcap", pcap.Data()}, {"pcapng", ng.Data()}, {"rtpdump", dump.Build()}};
}

// The stream arrives a few bytes at a time, and each read gives up after a
// millisecond, mostly in the middle of a header or a record: the reader must
// go on where it was, and deliver every datagram once, in order, complete.
TEST(StdinSource, StreamInSmallPiecesGivesEveryDatagram) {
  for (const Capture& c : Captures(20)) {
    SCOPED_TRACE(c.name);
    StdinPipe in;
    std::vector<Bytes> got;
    int timeouts = 0;
    auto drain = [&] {
      for (;;) {
        auto p = in.Read(1ms);
        if (!p) {
          if (p.error().is(core::ErrDeadlineExceeded)) ++timeouts;
          return p.error();
        }
        got.emplace_back(p->Data.begin(), p->Data.end());
      }
    };
    for (size_t at = 0; at < c.bytes.size(); at += 7) {
      in.Write(c.bytes.data() + at, std::min<size_t>(7, c.bytes.size() - at));
      const core::Error e = drain();
      ASSERT_TRUE(e.is(core::ErrDeadlineExceeded)) << e.message();
    }
    in.CloseWriter();
    EXPECT_TRUE(drain().is(core::ErrEOF));
    ASSERT_EQ(got.size(), 20u);
    for (uint16_t i = 0; i < 20; ++i) EXPECT_EQ(got[i], Rtp(i)) << i;
    EXPECT_GT(timeouts, 20);  // the reads did give up in the middle
  }
}

// A record is delivered as soon as its last byte is there: the reader does
// not wait for more input to fill its buffer.
TEST(StdinSource, RecordComesAsSoonAsItIsWhole) {
  const std::vector<Capture> one = Captures(1), two = Captures(2);
  for (size_t k = 0; k < one.size(); ++k) {
    SCOPED_TRACE(one[k].name);
    StdinPipe in;
    in.Write(one[k].bytes);  // the header and the first record, the input still open
    const auto t0 = std::chrono::steady_clock::now();
    auto p = in.Read(5s);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(Bytes(p->Data.begin(), p->Data.end()), Rtp(0));
    // The second record follows when it is written.
    in.Write(
        Bytes(two[k].bytes.begin() + static_cast<std::ptrdiff_t>(one[k].bytes.size()), two[k].bytes.end()));
    p = in.Read(5s);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(Bytes(p->Data.begin(), p->Data.end()), Rtp(1));
  }
}

// Ctrl-C while nothing arrives: a read blocked on the empty pipe ends soon
// after its context is cancelled.
TEST(StdinSource, CancelWakesABlockedRead) {
  StdinPipe in;
  core::Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto p = in.source->ReadPacket(ctx);
  canceller.join();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(core::ErrCanceled)) << p.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// Input that is no capture fails every read with one error naming standard
// input; the error has no identity, so a run ends with it instead of taking
// it for a damaged record to skip.
TEST(StdinSource, UnreadableStreamsFailWithANamedError) {
  Bytes badOrder = testing::PcapngWriter().Data();
  badOrder[8] = 0x11;
  const Bytes classic = testing::PcapWriter().Data();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "stdin: empty file"},
      {"three bytes", {0xD4, 0xC3, 0xB2}, "stdin: failed to read file header: only 3 bytes"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '\n'},
       "unknown file format: stdin"},
      {"classic header cut", Bytes(classic.begin(), classic.begin() + 20),
       "stdin: failed to read PCAP header: unexpected EOF"},
      {"section byte order unknown", badOrder, "stdin: invalid PCAP file"},
      {"rtpdump line without file header",
       Bytes{'#', '!', 'r', 't', 'p', 'p', 'l', 'a', 'y', '1', '.', '0', '\n'},
       "stdin: failed to read binary header: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdinPipe in;
    in.Write(c.bytes);
    in.CloseWriter();
    for (int i = 0; i < 2; ++i) {
      auto p = in.Read(5s);
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.want);
      EXPECT_EQ(p.error().kind(), nullptr);
    }
  }
}

TEST(NewSource, DashIsStandardInput) {
  auto s = NewSource({"-", "", 0});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(dynamic_cast<StdinSource*>(s->get()), nullptr);
  EXPECT_EQ((*s)->Address(), "stdin");
  EXPECT_TRUE((*s)->Close());
  // Descriptor 0 itself stays open.
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  EXPECT_TRUE(IsLiveSource("-"));
  EXPECT_TRUE(IsLiveSource("udp://:5004"));
  EXPECT_FALSE(IsLiveSource("x.pcap"));
}

}  // namespace
}  // namespace kvor::capture
