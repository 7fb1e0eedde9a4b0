// No output destroys an input: an output file that is the capture being read,
// under any name (the same path, "./", a symbolic link, a hard link, the file
// standard input comes from), is refused before anything is written, and the
// capture stays byte for byte as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::testing {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000'000'000;

// A shell command line of the binary, run in dir, with its arguments quoted.
std::string inDir(const std::string& dir, const std::string& args) {
  return "cd '" + dir + "' && exec '" KVOR_BINARY "' " + args;
}

TEST(OutputSafety, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
  TempDir dir;
  PcapWriter pcap;
  for (int i = 0; i < 20; ++i)
    pcap.Add(kT0 + i * 20'000'000LL, EthernetUdp(RtpBuilder().seq(static_cast<uint16_t>(i)).Build()));
  pcap.Save(dir.File("cap.pcap"));
  const Bytes original = ReadFile(dir.File("cap.pcap"));
  std::filesystem::create_symlink("cap.pcap", dir.File("link.html"));
  std::filesystem::create_hard_link(dir.File("cap.pcap"), dir.File("hard.pcap"));

  struct Case {
    std::string name;
    std::string args;     // run in dir
    std::string message;  // after "Error: "
  };
  const Case cases[] = {
      {"html, same path", "inspect cap.pcap --quiet --html cap.pcap",
       "--html names the input file: cap.pcap"},
      {"html, ./", "inspect cap.pcap --quiet --html ./cap.pcap", "--html names the input file: ./cap.pcap"},
      {"html, symbolic link", "inspect cap.pcap --quiet --html link.html",
       "--html names the input file: link.html"},
      {"html, hard link", "inspect cap.pcap --quiet --html hard.pcap",
       "--html names the input file: hard.pcap"},
      {"html, standard input", "inspect - --quiet --html cap.pcap < cap.pcap",
       "--html names the input file: cap.pcap"},
      {"html, input through a link", "inspect link.html --quiet --html hard.pcap",
       "--html names the input file: hard.pcap"},
      {"record, standard input", "record - --output-pcap cap.pcap < cap.pcap",
       "--output-pcap names the input file: cap.pcap"},
      {"record, ./", "record cap.pcap --output-rtpdump ./cap.pcap",
       "--output-rtpdump names the input file: ./cap.pcap"},
      {"record, symbolic link", "record cap.pcap --output-jsonl link.html",
       "--output-jsonl names the input file: link.html"},
      {"record, hard link, rotating",
       "record cap.pcap --output-pcap x.pcapng --output-jsonl hard.pcap --rotate 1m",
       "--output-jsonl names the input file: hard.pcap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const int code = RunCommand({"sh", "-c", inDir(dir.Path().string(), c.args)}, "", &out);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(contains(out, "Error: " + c.message + "\n")) << out;
    EXPECT_EQ(ReadFile(dir.File("cap.pcap")), original);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.html")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.pcapng")));
  }
  // Nothing else was left in the folder (no temporary page, no rotated file).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cap.pcap", "hard.pcap", "link.html"}));

  // A device is nothing to protect: standard input from /dev/null, output to it.
  std::string out;
  EXPECT_EQ(RunCommand({"sh", "-c", inDir(dir.Path().string(), "record cap.pcap --output-pcap /dev/null")},
                       "", &out),
            0)
      << out;
}

// The page is written beside its path and takes its place at the end: a run
// that fails leaves the earlier report as it was, and no file behind.
TEST(OutputSafety, AFailedRunLeavesTheEarlierReportUntouched) {
  TempDir dir;
  const std::string html = dir.File("report.html");
  WriteFile(html, Bytes{'o', 'l', 'd'});
  // A capture whose file header is damaged: the run fails (exit 7).
  WriteFile(dir.File("bad.pcap"), Bytes{0xd4, 0xc3, 0xb2, 0xa1, 2, 0});
  const auto r = RunBinary({"inspect", dir.File("bad.pcap"), "--quiet", "--html", html}, "", 20);
  EXPECT_EQ(r.ExitCode, 7) << r.Stderr;
  EXPECT_EQ(ReadFile(html), (Bytes{'o', 'l', 'd'}));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++files;
  EXPECT_EQ(files, 2u);

  // A run that succeeds replaces it, through a symbolic link too (the link stays).
  PcapWriter().Add(kT0, EthernetUdp(RtpBuilder().Build())).Save(dir.File("ok.pcap"));
  std::filesystem::create_symlink("report.html", dir.File("latest.html"));
  const auto ok =
      RunBinary({"inspect", dir.File("ok.pcap"), "--quiet", "--html", dir.File("latest.html")}, "", 20);
  EXPECT_EQ(ok.ExitCode, 0) << ok.Stderr;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("latest.html")));
  const Bytes page = ReadFile(html);
  EXPECT_TRUE(contains(std::string(page.begin(), page.end()), "<html")) << page.size();
}

}  // namespace
}  // namespace kvor::testing
