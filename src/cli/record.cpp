// record: every datagram of a source, as it arrives, to up to three files at
// once: a PCAPNG capture, an rtpdump file and a JSON-lines packet log. No
// report; the console gets the "Recording from" and "Recorded N packets" log
// lines only.
//
// Writes. Records are gathered in 256 KiB blocks, one per file, written in
// whole records: a system call per record and file would set the pace (three
// per datagram cannot keep up with a few hundred thousand datagrams a
// second). A capture file is copied as fast as it can be read, each file
// written when its block is full.
//
// A live recording writes on a thread of its own, so that a slow write (a
// file system that has to find memory or disk space first, which can take
// milliseconds) holds up the writing and not the reading: the socket is
// drained meanwhile. The reading thread hands the datagrams over whenever
// the socket has nothing more queued, and the writing thread writes what it
// took to every file at once: at low rates every datagram as it arrives,
// under load a block at a time. At most kMaxQueued datagrams wait to be
// written; beyond that reading waits too, and the socket's buffer takes the
// rest. A process killed at any moment leaves every file readable, missing
// at most the datagrams read and not written yet.
//
// Stopping. The end of a capture file, --duration, SIGINT and SIGTERM all end
// the recording the same way: the files are completed and closed, then the
// count line is logged. A failed write ends the recording with that error:
// a file that misses datagrams is not a recording to report as done. A write
// still blocked a grace period after a signal (a FIFO whose reader paused)
// is given up, and fails so.
//
// rtpdump header. The format has room for one address, which readers give as
// the sender of every record. It names the recording's first sender: the file
// is created with no address (so it is a valid, empty recording from the
// start) and made again with the first datagram's sender before that
// datagram's record is written.
//
// Rotation (--rotate D). Time is cut into periods of D on a fixed grid from
// the recording's start. The first datagram of a later period completes every
// file and starts new ones, as tcpdump -G does; a period without traffic gets
// no file. Every file, the first one too, is named after the start of its
// period: out.pcapng -> out-20261215-091200.pcapng (local time; a counter is
// added when the name is taken). For a live source the grid starts when the
// recording starts and follows the receive times, which are wall-clock times.
// For a capture file it starts at the first datagram and follows the capture
// times, so the file splits the way a live recording of the same traffic
// would, and each name tells when its traffic was captured; the first files
// are renamed to that time when the first datagram is read. An output that is
// a FIFO or a device is not rotated: it gets the whole recording (a warning
// says so), where files beside it would be read by nobody.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/validate.hpp"
#include "core/context.hpp"
#include "core/file_writer.hpp"
#include "core/format.hpp"
#include "export/jsonl_writer.hpp"
#include "export/pcapng_writer.hpp"
#include "export/rotate.hpp"
#include "export/rtpdump_writer.hpp"
#include "log/logger.hpp"
#include "pipeline/run.hpp"

namespace kvor::cli {

namespace {

enum class FileFormat : uint8_t { PCAPNG, RTPDump, JSONL };

// One output of the recording: the file being written now, and what the
// command line asked for.
struct OutputFile {
  FileFormat Format;
  const char* Flag;  // "output-pcap", ...
  const char* Name;  // "PCAPNG", "rtpdump", "JSONL": the word in error messages
  std::string Base;  // the path given
  std::string Path;  // the file being written: Base, or a rotated name
  std::unique_ptr<core::PacketWriter> Writer;
  bool Rotated = false;  // new files every period (a regular file); else Base throughout
};

template <typename W>
core::Result<std::unique_ptr<core::PacketWriter>> asPacketWriter(core::Result<std::unique_ptr<W>> w) {
  if (!w) return core::Fail(w.error());
  return std::unique_ptr<core::PacketWriter>(std::move(*w));
}

// Creates (or truncates) path as a file of format f, its writes gathered.
// Errors: "failed to create PCAPNG file: <cause>" and its siblings.
core::Result<std::unique_ptr<core::PacketWriter>> createWriter(const OutputFile& o, const std::string& path,
                                                               const core::UDPAddr& sender) {
  constexpr core::WriteMode mode = core::WriteMode::Gathered;
  core::Result<std::unique_ptr<core::PacketWriter>> w;
  switch (o.Format) {
    case FileFormat::PCAPNG:
      w = asPacketWriter(exporter::NewPCAPNGWriter(path, 0, mode));
      break;
    case FileFormat::RTPDump:
      w = asPacketWriter(exporter::NewRTPDumpWriter(path, sender, mode));
      break;
    case FileFormat::JSONL:
      w = asPacketWriter(exporter::NewJSONL(path, mode));
      break;
  }
  if (!w) return core::Wrap(core::Format("failed to create %s file", o.Name), w.error());
  return w;
}

core::Error writeError(const OutputFile& o, const core::Error& cause) {
  return core::Error::wrap(core::Format("failed to write %s file", o.Name), cause);
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The thread that writes a live recording: it takes the datagrams handed
// over, writes each one (write) and flushes after each handover it took
// (flush). The first error stops it; Add and Stop return it from then on.
class WriterThread {
 public:
  using WriteFn = std::function<core::Status(const core::Packet&)>;
  using FlushFn = std::function<core::Status()>;

  // Datagrams handed over and not yet written, at most.
  static constexpr size_t kMaxQueued = 65536;
  // The writing thread's nice value (the reading thread keeps the process's).
  static constexpr int kWriterNice = 10;
  // Datagrams gathered at most before a handover, when the socket keeps
  // having more: the writing thread gets work at least this often.
  static constexpr size_t kHandOver = 1024;

  WriterThread(WriteFn write, FlushFn flush) : write_(std::move(write)), flush_(std::move(flush)) {
    thread_ = std::thread([this] { run(); });
  }
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;
  ~WriterThread() { (void)Stop(); }

  // Takes pkt (its bytes stay alive through its Owner); the datagrams
  // gathered go to the writing thread with the first one that has nothing
  // queued behind it.
  core::Status Add(const core::Packet& pkt) {
    if (failed_.load(std::memory_order_acquire)) return error();
    batch_.push_back(pkt);
    if (pkt.MoreQueued && batch_.size() < kHandOver) return {};
    return handOver();
  }

  // The writing thread's failure, if it failed.
  core::Status Check() {
    if (!failed_.load(std::memory_order_acquire)) return {};
    return error();
  }

  // Writes everything handed over and ends the thread; the first error.
  core::Status Stop() {
    if (!thread_.joinable()) return error();
    if (!batch_.empty()) (void)handOver();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
    return error();
  }

 private:
  core::Status error() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

  core::Status handOver() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      space_.wait(lock, [this] { return queue_.size() < kMaxQueued || !error_; });
      if (!error_) return error_;
      if (queue_.empty()) {
        queue_.swap(batch_);
      } else {
        queue_.insert(queue_.end(), std::make_move_iterator(batch_.begin()),
                      std::make_move_iterator(batch_.end()));
      }
    }
    batch_.clear();
    work_.notify_one();
    return {};
  }

  void run() {
    // Reading cannot wait and writing can (the queue takes the difference):
    // when the CPUs are busy, the scheduler should favour the reading
    // thread. Failing that, both run at the same priority.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
    std::vector<core::Packet> work;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        work.swap(queue_);
      }
      space_.notify_one();
      core::Status st;
      for (const core::Packet& p : work) {
        if (st = write_(p); !st) break;
      }
      if (st) st = flush_();
      work.clear();
      if (!st) {
        std::lock_guard<std::mutex> lock(mu_);
        error_ = st;
        queue_.clear();  // no use writing after a failed write
        failed_.store(true, std::memory_order_release);
        space_.notify_one();
        return;
      }
    }
  }

  WriteFn write_;
  FlushFn flush_;
  std::vector<core::Packet> batch_;  // gathered by the reading thread
  std::mutex mu_;
  std::condition_variable work_;   // the writing thread waits for datagrams
  std::condition_variable space_;  // the reading thread waits for room
  std::vector<core::Packet> queue_;
  bool stopping_ = false;
  core::Status error_;  // the first failure
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// How often a live recording looks whether its writing thread failed.
constexpr core::Duration kWriterCheck = std::chrono::milliseconds(100);

// The recording: a consumer of the run loop that writes each datagram to
// every output.
class Recorder : public pipeline::Consumer {
 public:
  Recorder(std::vector<OutputFile> outputs, bool live, core::Duration rotate,
           std::optional<core::FileID> input)
      : outputs_(std::move(outputs)), live_(live), rotate_(rotate), input_(input) {}

  // Creates the first file of each output, in the order given. On an error
  // the files created before it stay on disk; Close closes them.
  core::Status Open() {
    const core::TimePoint now = core::Now();
    // A capture file's first period is known at its first datagram.
    if (rotating() && live_) periodStart_ = now;
    for (OutputFile& o : outputs_) {
      // A FIFO or a device (a reader waiting on a pipe, /dev/null) is no
      // place for files named by their period: it is written as it is, the
      // whole recording in one stream.
      std::error_code ec;
      o.Rotated = rotating() && (!std::filesystem::exists(o.Base, ec) || isRegularFile(o.Base));
      if (rotating() && !o.Rotated)
        log::Warn("--%s is not a regular file: written without rotation: %s", o.Flag, o.Base.c_str());
      if (auto st = create(o, o.Rotated ? exporter::NextRotatedPath(o.Base, now, used_) : o.Base); !st)
        return st;
    }
    return {};
  }

  core::Status Started(const capture::Source& source) override {
    log::Info("Recording from %s", source.Address().c_str());
    // From here on the files belong to the writing thread until Close.
    if (live_) {
      writer_.emplace([this](const core::Packet& p) { return write(p); }, [this] { return flush(); });
    }
    return {};
  }

  core::Status Consume(const core::Packet& pkt) override {
    if (writer_) return writer_->Add(pkt);
    return write(pkt);
  }

  // A failed write ends a live recording even when no datagram follows it.
  core::Status Tick() override { return writer_ ? writer_->Check() : core::Status{}; }

  core::Status Finish(const pipeline::RunInfo& info) override {
    if (auto st = Close(); !st) return st;
    log::Info("Recorded %llu packets", static_cast<unsigned long long>(info.Packets));
    return {};
  }

  // Writes what is still handed over, then completes and closes every open
  // file, the last opened first. The first error; a second call does nothing.
  core::Status Close() {
    core::Status first;
    if (writer_) {
      first = writer_->Stop();
      writer_.reset();
    }
    for (auto it = outputs_.rbegin(); it != outputs_.rend(); ++it) {
      if (!it->Writer) continue;
      auto st = it->Writer->Close();
      it->Writer.reset();
      if (!st && first) first = core::Fail(writeError(*it, st.error()));
    }
    return first;
  }

 private:
  bool rotating() const { return rotate_ > core::Duration::zero(); }

  // One datagram to every output, after the first datagram's set-up and the
  // rotation it may start.
  core::Status write(const core::Packet& pkt) {
    if (!seenFirst_) {
      if (auto st = firstDatagram(pkt); !st) return st;
      seenFirst_ = true;
    }
    if (rotating() && pkt.ReceivedAt - *periodStart_ >= rotate_) {
      const auto periods = (pkt.ReceivedAt - *periodStart_) / rotate_;
      if (auto st = rotateTo(*periodStart_ + periods * rotate_); !st) return st;
    }
    for (OutputFile& o : outputs_) {
      if (auto st = o.Writer->WritePacket(pkt); !st) return core::Fail(writeError(o, st.error()));
    }
    return {};
  }

  // Writes out what every output gathered.
  core::Status flush() {
    for (OutputFile& o : outputs_) {
      if (auto st = o.Writer->Flush(); !st) return core::Fail(writeError(o, st.error()));
    }
    return {};
  }

  // Before the first record: a capture file's first period starts at its
  // first datagram, and the files take that time as their name; rtpdump
  // files name the first sender.
  core::Status firstDatagram(const core::Packet& pkt) {
    sender_ = pkt.SourceAddr;
    if (rotating() && !live_) {
      periodStart_ = pkt.ReceivedAt;
      for (OutputFile& o : outputs_) {
        if (!o.Rotated) continue;
        std::string path = exporter::NextRotatedPath(o.Base, pkt.ReceivedAt, used_);
        if (std::rename(o.Path.c_str(), path.c_str()) != 0) {
          return core::Fail(core::Error::wrap(core::Format("failed to rename %s file", o.Name),
                                              core::SystemError("rename", o.Path, errno)));
        }
        o.Path = std::move(path);
      }
    }
    for (OutputFile& o : outputs_) {
      // A pipe or device cannot be written again from its start.
      if (o.Format != FileFormat::RTPDump || !isRegularFile(o.Path)) continue;
      if (auto st = reopen(o, o.Path); !st) return st;
    }
    return {};
  }

  // Completes the current files and starts the period that begins at start.
  core::Status rotateTo(core::TimePoint start) {
    periodStart_ = start;
    for (OutputFile& o : outputs_) {
      if (!o.Rotated) continue;
      if (auto st = reopen(o, exporter::NextRotatedPath(o.Base, start, used_)); !st) return st;
    }
    return {};
  }

  // Closes the output's file and creates path in its place.
  core::Status reopen(OutputFile& o, const std::string& path) {
    auto st = o.Writer->Close();
    o.Writer.reset();
    if (!st) return core::Fail(writeError(o, st.error()));
    return create(o, path);
  }

  // Creates path as the output's file; never the input, also where a
  // rotated name would lead to it.
  core::Status create(OutputFile& o, const std::string& path) {
    if (auto st = CheckNotInput(o.Flag, path, input_); !st) return st;
    auto w = createWriter(o, path, sender_);
    if (!w) return core::Fail(w.error());
    o.Path = path;
    o.Writer = std::move(*w);
    log::Debug("Writing %s", o.Path.c_str());
    return {};
  }

  std::vector<OutputFile> outputs_;
  bool live_;
  core::Duration rotate_;
  std::optional<core::FileID> input_;  // the file being read, if it is one
  // The current period's start; unset until a capture file's first datagram.
  std::optional<core::TimePoint> periodStart_;
  std::set<std::string> used_;  // rotated names taken by this recording
  bool seenFirst_ = false;
  core::UDPAddr sender_;                // the first datagram's sender; no address before it
  std::optional<WriterThread> writer_;  // a live recording's, from Started to Close
};

// Two outputs on one file would interleave two formats. Devices are left
// alone: several outputs may go to /dev/null.
core::Status checkDistinct(const std::vector<OutputFile>& outputs) {
  auto canonical = [](const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::path(path) : p;
  };
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::error_code ec;
    if (std::filesystem::exists(outputs[i].Base, ec) && !isRegularFile(outputs[i].Base)) continue;
    for (size_t j = 0; j < i; ++j) {
      if (canonical(outputs[i].Base) == canonical(outputs[j].Base)) {
        return UsageError(core::Format("--%s and --%s name the same file: %s", outputs[j].Flag,
                                       outputs[i].Flag, outputs[i].Base.c_str()));
      }
    }
  }
  return {};
}

}  // namespace

ExitCode RunRecord(SignalWatcher& signals, const std::string& source, const RecordFlags& flags) {
  ApplyLogLevel(flags.LogLevel);
  log::SetNoANSI(flags.NoANSI);
  if (auto st = CheckNotNegative("duration", flags.Duration); !st) return core::Fail(st.error());
  if (auto st = CheckNotNegative("rotate", flags.Rotate); !st) return core::Fail(st.error());
  if (auto st = CheckSourceFlags(flags.Filter, flags.RTCPPort); !st) return core::Fail(st.error());

  // In the order the files are opened.
  std::vector<OutputFile> outputs;
  if (!flags.OutputPCAP.empty())
    outputs.push_back({FileFormat::PCAPNG, "output-pcap", "PCAPNG", flags.OutputPCAP, {}, nullptr, false});
  if (!flags.OutputRTPDump.empty())
    outputs.push_back(
        {FileFormat::RTPDump, "output-rtpdump", "rtpdump", flags.OutputRTPDump, {}, nullptr, false});
  if (!flags.OutputJSONL.empty())
    outputs.push_back({FileFormat::JSONL, "output-jsonl", "JSONL", flags.OutputJSONL, {}, nullptr, false});
  if (outputs.empty()) {
    return UsageError(std::string(
        "at least one output file required (--output-pcap, --output-rtpdump, or --output-jsonl)"));
  }
  if (auto st = checkDistinct(outputs); !st) return core::Fail(st.error());
  // A FIFO whose reader stopped reading must not keep the recording past a
  // signal: its blocked write is given up, and the other files completed.
  signals.AbandonStalledWrites();

  pipeline::Options options;
  options.Source = capture::SourceConfig(source, flags.Interface, flags.BufferSize);
  options.Source.Filter = flags.Filter;
  options.Source.RTCPPort = flags.RTCPPort;
  options.Duration = flags.Duration;
  const bool live = capture::IsNetworkSource(source);
  if (live) options.TickInterval = kWriterCheck;
  // The source first: a bad source string creates no file.
  auto src = capture::NewSource(options.Source);
  if (!src) return core::Fail(src.error());
  // No output may be the input, under whatever name: it would be truncated
  // before it is read.
  const std::optional<core::FileID> input = (*src)->Identity();
  for (const OutputFile& o : outputs) {
    if (auto st = CheckNotInput(o.Flag, o.Base, input); !st) return core::Fail(st.error());
  }

  Recorder rec(std::move(outputs), live, flags.Rotate, input);
  if (auto st = rec.Open(); !st) {
    (void)rec.Close();
    return core::Fail(st.error());
  }
  auto ran = pipeline::RunSource(signals.Context(), options, std::move(*src), rec);
  if (!ran) {
    // What was written stays: the files are completed and closed.
    (void)rec.Close();
    return core::Fail(ran.error());
  }
  return 0;
}

}  // namespace kvor::cli
