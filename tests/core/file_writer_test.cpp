#include "core/file_writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "support/testing.hpp"

namespace kvor::core {
namespace {

using testing::ReadFile;
using Bytes = std::vector<uint8_t>;

Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

std::unique_ptr<FileWriter> create(const std::string& path, WriteMode mode) {
  auto w = FileWriter::Create(path, mode);
  EXPECT_TRUE(w) << w.error().message();
  return w ? std::move(*w) : nullptr;
}

TEST(FileWriter, WriteThroughPutsEveryWriteOnDiskAtOnce) {
  testing::TempDir dir;
  auto w = create(dir.File("f"), WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(w->Write(fill(10, static_cast<uint8_t>(i))));
    EXPECT_EQ(std::filesystem::file_size(dir.File("f")), 10 * i);
  }
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(w->Close());  // a second Close is no error
}

TEST(FileWriter, GatheredHoldsWritesUntilTheBufferFillsOrFlush) {
  testing::TempDir dir;
  const std::string path = dir.File("f");
  auto w = create(path, WriteMode::Gathered);
  ASSERT_TRUE(w);
  const size_t record = 1000;
  const size_t fit = FileWriter::kGatherBytes / record;  // records that fit the buffer
  for (size_t i = 0; i < fit; ++i) ASSERT_TRUE(w->Write(fill(record, static_cast<uint8_t>(i))));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // The next record does not fit: the buffer goes out whole, the record waits.
  ASSERT_TRUE(w->Write(fill(record, 0xEE)));
  EXPECT_EQ(std::filesystem::file_size(path), fit * record);
  ASSERT_TRUE(w->Flush());
  EXPECT_EQ(std::filesystem::file_size(path), (fit + 1) * record);
  // A record larger than the buffer is written on its own, after what is buffered.
  ASSERT_TRUE(w->Write(fill(5, 0x01)));
  ASSERT_TRUE(w->Write(fill(FileWriter::kGatherBytes + 1, 0x02)));
  Bytes got = ReadFile(path);
  ASSERT_EQ(got.size(), (fit + 1) * record + 5 + FileWriter::kGatherBytes + 1);
  EXPECT_EQ(got[(fit + 1) * record], 0x01);
  EXPECT_EQ(got.back(), 0x02);
}

TEST(FileWriter, DestructionWritesWhatIsGathered) {
  testing::TempDir dir;
  {
    auto w = create(dir.File("f"), WriteMode::Gathered);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(fill(7, 1)));
  }
  EXPECT_EQ(ReadFile(dir.File("f")), fill(7, 1));
}

TEST(FileWriter, CreateTruncatesAndReportsTheSystemError) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("f"), fill(100, 9));
  auto w = create(dir.File("f"), WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  EXPECT_EQ(std::filesystem::file_size(dir.File("f")), 0u);

  auto bad = FileWriter::Create(dir.File("missing/f"), WriteMode::WriteThrough);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open " + dir.File("missing/f") + ": no such file or directory");
}

TEST(FileWriter, WriteAtReachesBytesOnDiskInTheBufferOrBoth) {
  testing::TempDir dir;
  for (WriteMode mode : {WriteMode::WriteThrough, WriteMode::Gathered}) {
    SCOPED_TRACE(mode == WriteMode::Gathered ? "gathered" : "write-through");
    const std::string path = dir.File("f");
    auto w = create(path, mode);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(fill(8, 0)));
    ASSERT_TRUE(w->Flush());                         // bytes 0..7 on disk
    ASSERT_TRUE(w->Write(fill(8, 0)));               // bytes 8..15: buffered when gathered
    ASSERT_TRUE(w->WriteAt(6, Bytes{1, 2, 3, 4}));   // across the boundary
    ASSERT_TRUE(w->WriteAt(12, Bytes{5, 6, 7, 8}));  // at the very end
    EXPECT_FALSE(w->WriteAt(14, Bytes{1, 2, 3}));    // past what was written
    ASSERT_TRUE(w->Close());
    EXPECT_EQ(ReadFile(path), (Bytes{0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 5, 6, 7, 8}));
  }
}

TEST(FileWriter, WriteFailuresAreReturned) {
  if (!testing::HaveDevFull()) GTEST_SKIP() << testing::kNoDevFull;
  auto through = create("/dev/full", WriteMode::WriteThrough);
  ASSERT_TRUE(through);
  auto st = through->Write(fill(10, 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write /dev/full: no space left on device");

  // Gathered: the failure shows at the write that finds the buffer full, at
  // Flush and at Close.
  auto gathered = create("/dev/full", WriteMode::Gathered);
  ASSERT_TRUE(gathered);
  ASSERT_TRUE(gathered->Write(fill(10, 1)));
  EXPECT_FALSE(gathered->Write(fill(FileWriter::kGatherBytes, 1)));
  EXPECT_FALSE(gathered->Flush());
  EXPECT_FALSE(gathered->Close());
  EXPECT_TRUE(gathered->Close());
  EXPECT_FALSE(gathered->Write(fill(1, 1)));  // closed
}

// Limits the size of files this process writes, so a write stops part-way
// as it does on a full disk; SIGXFSZ is ignored meanwhile, so the write
// fails with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() { Lift(); }
  void Lift() {
    if (lifted_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
    lifted_ = true;
  }
  bool Ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
  bool ok_ = false;
  bool lifted_ = false;
};

TEST(FileWriter, AFailedWriteLeavesNoPartOfItsRecord) {
  testing::TempDir dir;
  const std::string path = dir.File("f");
  auto w = create(path, WriteMode::WriteThrough);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write(fill(100, 1)));
  FileSizeLimit limit(150);
  if (!limit.Ok()) GTEST_SKIP() << "cannot lower RLIMIT_FSIZE";
  // Half of this record would fit under the limit; none of it may stay.
  auto st = w->Write(fill(100, 2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + path + ": file too large");
  EXPECT_EQ(std::filesystem::file_size(path), 100u);
  ASSERT_TRUE(w->Write(fill(50, 3)));  // the writer goes on from the last whole record
  limit.Lift();
  EXPECT_EQ(w->Size(), 150u);
  Bytes want = fill(100, 1);
  want.insert(want.end(), 50, 3);
  EXPECT_EQ(ReadFile(path), want);
}

TEST(FileWriter, AFailedFlushKeepsTheGatheredBytesForTheNext) {
  testing::TempDir dir;
  const std::string path = dir.File("f");
  auto w = create(path, WriteMode::Gathered);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write(fill(100, 1)));
  ASSERT_TRUE(w->Write(fill(100, 2)));
  {
    FileSizeLimit limit(150);
    if (!limit.Ok()) GTEST_SKIP() << "cannot lower RLIMIT_FSIZE";
    EXPECT_FALSE(w->Flush());
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  ASSERT_TRUE(w->Close());
  Bytes want = fill(100, 1);
  want.insert(want.end(), 100, 2);
  EXPECT_EQ(ReadFile(path), want);
}

}  // namespace
}  // namespace kvor::core
