#include "capture/source.hpp"

#include <gtest/gtest.h>

#include "rtp/header.hpp"

#include <filesystem>

#include "capture/pcap.hpp"
#include "capture/rtpdump.hpp"
#include "capture/udp.hpp"
#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"

namespace kvor::capture {
namespace {

using testing::Bytes;

// The reader is identified by its class, not by its Address text.
std::string kindOf(const Source& s) {
  if (dynamic_cast<const UDPCapture*>(&s)) return "udp";
  if (dynamic_cast<const PCAPCapture*>(&s)) return "pcap";
  if (dynamic_cast<const RTPDumpCapture*>(&s)) return "rtpdump";
  return "other";
}

// The file holds one Ethernet/UDP frame carrying an RTP packet with sequence 1, written with the
// given magic.
Bytes pcapFile(testing::PcapMagic magic) {
  testing::PcapWriter w(1, magic);
  w.Add(1'700'000'000'000'000'000, testing::EthernetUdp(testing::RtpBuilder().seq(1).Build()));
  return w.Data();
}
Bytes pcapngFile() {
  testing::PcapngWriter w;
  w.Interface(1).Packet(1'700'000'000'000'000, testing::EthernetUdp(testing::RtpBuilder().seq(1).Build()));
  return w.Data();
}
Bytes rtpdumpFile() { return testing::RTPDumpWriter().Own(0, testing::RtpBuilder().seq(1).Build()).Build(); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(NewSource, ChoosesTheReaderByExtensionThenContent) {
  testing::TempDir dir;
  // "old.caps" lets a file sit inside a folder whose name has an extension. "caps.pcap" is itself
  // the source for the directory case.
  std::filesystem::create_directory(dir.Path() / "old.caps");
  std::filesystem::create_directory(dir.Path() / "caps.pcap");
  struct Case {
    std::string name;  // file name in the temporary folder
    Bytes content;
    std::string wantKind;  // "" when an error is expected
    std::string wantErr;   // "%s" stands for the path; a final "*" matches any rest
  };
  // pcapLE also feeds the .rtp case, where its first bytes come back escaped in the rtpdump error.
  const Bytes pcapLE = pcapFile(testing::PcapMagic::MicroLE);
  // Extensions match in any case: .pcap, .pcapng and .cap select the pcap reader, and .rtp and
  // .rtpdump the rtpdump one. Only the last path element's extension counts. Three bytes of a pcap
  // magic fail while reading the file header, yet eleven bytes of the rtpdump line give "unknown
  // file format".
  std::vector<Case> cases = {
      {"capture.pcap", pcapLE, "pcap", ""},
      {"capture.PCAPNG", pcapngFile(), "pcap", ""},
      {"capture.Cap", pcapFile(testing::PcapMagic::MicroBE), "pcap", ""},
      {"x.rtp", rtpdumpFile(), "rtpdump", ""},
      {"x.RtpDump", rtpdumpFile(), "rtpdump", ""},
      // The extension decides, whatever the content.
      {"pcap-inside.rtp", pcapLE, "", "%s: invalid rtpdump magic: \\xd4\\xc3\\xb2\\xa1\\x02*"},
      // Content detection for any other extension, or none.
      {"dump.bin", rtpdumpFile(), "rtpdump", ""},
      {"le.bin", pcapLE, "pcap", ""},
      {"be.bin", pcapFile(testing::PcapMagic::MicroBE), "pcap", ""},
      {"nano-le.dat", pcapFile(testing::PcapMagic::NanoLE), "pcap", ""},
      {"nano-be", pcapFile(testing::PcapMagic::NanoBE), "pcap", ""},
      {"ng.bin", pcapngFile(), "pcap", ""},
      {"old.caps/capture", rtpdumpFile(), "rtpdump", ""},
      {"a.pcap\\capture", rtpdumpFile(), "rtpdump", ""},  // "\" separates path elements too
      {"three.bin", {0xD4, 0xC3, 0xB2}, "", "%s: failed to read file header: only 3 bytes"},
      {"empty", {}, "", "%s: empty file"},
      {"empty.pcap", {}, "", "%s: empty file"},
      {"empty.rtpdump", {}, "", "%s: empty file"},
      {"eleven.bin", text("#!rtpplay1."), "", "unknown file format: %s"},
      {"notes.txt", text("hello, world\n"), "", "unknown file format: %s"},
      {"caps.pcap", {}, "", "source is a directory: %s"},
      {"missing.pcap", {}, "", "source not found: %s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File(c.name);
    // Nothing is written for the directory and missing cases, so they stay a folder and an absent
    // path.
    if (c.name != "caps.pcap" && c.name != "missing.pcap") testing::WriteFile(path, c.content);
    auto s = NewSource({path, "eth0", 1 << 20});
    if (c.wantKind.empty()) {
      // If a reader opened when an error was expected, the failure message names its kind.
      ASSERT_FALSE(s) << kindOf(**s);
      std::string want = c.wantErr;
      if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
      // A final "*" turns the check into a prefix match. The .rtp case needs it because its
      // escaped bytes continue past the pcap magic.
      if (want.ends_with('*')) {
        want.pop_back();
        EXPECT_TRUE(s.error().message().starts_with(want)) << s.error().message();
      } else {
        EXPECT_EQ(s.error().message(), want);
      }
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(kindOf(**s), c.wantKind);
    // The file readers are usable: the one packet comes out.
    core::Context ctx;
    ASSERT_TRUE((*s)->Start(ctx));
    auto p = (*s)->ReadPacket(ctx);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(rtp::PacketKindName(p->Kind), "rtp");
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(NewSource, UDPPrefixRules) {
  // An empty host is accepted, and Address returns the source string unchanged.
  auto any = NewSource({"udp://:5004", "", 0});
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(kindOf(**any), "udp");
  EXPECT_EQ((*any)->Address(), "udp://:5004");

  // A 239.x.x.x group address adds "(multicast)" to the address.
  auto mc = NewSource({"udp://239.1.1.1:5004", "eth0", 0});
  ASSERT_TRUE(mc);
  EXPECT_EQ((*mc)->Address(), "udp://239.1.1.1:5004 (multicast)");

  // Only the exact lower-case prefix selects UDP; the rest are file paths,
  // and a path that does not exist but has a scheme is refused as such.
  for (std::string s : {"udp:/x", "udp:", "captures/day1.pcap"}) {
    SCOPED_TRACE(s);
    auto r = NewSource({s, "", 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "source not found: " + s);
  }
  for (std::string s : {"UDP://0.0.0.0:5004", "tcp://127.0.0.1:5004", "rtsp://camera/stream", "srt://h:1"}) {
    SCOPED_TRACE(s);
    auto r = NewSource({s, "", 0});
    ASSERT_FALSE(r);
    const std::string scheme = s.substr(0, s.find("://") + 3);
    EXPECT_EQ(r.error().message(),
              "unsupported source scheme \"" + scheme + "\" in " + s +
                  " (sources are udp://host:port, iface://NAME, a capture file, or - for standard input)");
  }
  auto bad = NewSource({"udp://nowhere", "", 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid address nowhere: missing port in address");
}

TEST(SourceType, FromTheStringAlone) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"udp://239.1.1.1:5004", "udp"},
      {"udp://", "udp"},
      {"udp:/", "unknown"},
      {"UDP://1.2.3.4:5", "unknown"},
      {"a.pcap", "pcap"},
      {"A.PCAPNG", "pcap"},
      {"dir/a.Cap", "pcap"},
      {".pcap", "pcap"},
      {"b.rtp", "rtpdump"},
      {"b.RtpDump", "rtpdump"},
      {"dump.bin", "unknown"},  // even when content detection would open it
      {"old.pcap/capture", "unknown"},
      {"old.pcap\\capture", "unknown"},
      {"noext", "unknown"},
      {"", "unknown"},
      {"a.pcap.gz", "unknown"},
      {"-", "stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SourceType(c.in), c.want);
  }
}

// The same call recorded twice, by a packet capture and by rtptools: both
// readers must hand over the same datagrams in the same order.
TEST(NewSource, RtpdumpAndPcapOfOneCallAgree) {
  std::string td = testing::TestdataDir();
  if (td.empty()) GTEST_SKIP() << "shared testdata folder not present";
  // Failed reads other than EOF are skipped, so only delivered datagrams are compared. The loop
  // ends after 100000 reads at most.
  auto readAll = [](const std::string& path) {
    std::vector<Bytes> out;
    auto s = NewSource({path, "", 0});
    EXPECT_TRUE(s) << path << ": " << s.error().message();
    if (!s) return out;
    core::Context ctx;
    EXPECT_TRUE((*s)->Start(ctx));
    for (int i = 0; i < 100000; ++i) {
      auto p = (*s)->ReadPacket(ctx);
      if (!p && p.error().is(core::ErrEOF)) break;
      if (p) out.emplace_back(p->Data.begin(), p->Data.end());
    }
    return out;
  };
  auto fromPcap = readAll(td + "/asterisk-testsuite/crash-27382.pcap");
  auto fromDump = readAll(td + "/rtptools-generated/crash-27382.rtpdump");
  // 276 matches the 274 RTP and 2 RTCP packets counted for this file in the rtpdump tests.
  ASSERT_EQ(fromDump.size(), 276u);
  ASSERT_EQ(fromPcap.size(), fromDump.size());
  for (size_t i = 0; i < fromDump.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(fromPcap[i], fromDump[i]);
  }
}

}  // namespace
}  // namespace kvor::capture
