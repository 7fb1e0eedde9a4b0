// record: every datagram of a source, as it arrives, to up to three files at
// once: a PCAPNG capture, an rtpdump file and a JSON-lines packet log. No
// report; the console gets the "Recording from" and "Recorded N packets" log
// lines only.
//
// Writes. Records are gathered in 256 KiB blocks, one per file, written in
// whole records: a system call per record and file would set the pace (three
// per datagram cannot keep up with a few hundred thousand datagrams a
// second). A live recording writes what it gathered whenever the socket has
// nothing more queued, before it waits for traffic: at low rates that is
// every datagram as it arrives, under load a block at a time. A process
// killed at any moment leaves every file readable, missing at most the
// datagrams read since the socket last ran empty (up to a block). A capture
// file is copied as fast as it can be read, each file written when its block
// is full.
//
// Stopping. The end of a capture file, --duration, SIGINT and SIGTERM all end
// the recording the same way: the files are completed and closed, then the
// count line is logged. A failed write ends the recording with that error:
// a file that misses datagrams is not a recording to report as done.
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
// are renamed to that time when the first datagram is read.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "capture/source.hpp"
#include "cli/commands.hpp"
#include "cli/validate.hpp"
#include "core/context.hpp"
#include "core/file_writer.hpp"
#include "core/format.hpp"
#include "export/pcapng_writer.hpp"
#include "export/rotate.hpp"
#include "export/rtpdump_writer.hpp"
#include "log/logger.hpp"
#include "output/jsonl.hpp"
#include "pipeline/run.hpp"

namespace kvor::cli {

namespace {

enum class fileFormat : uint8_t { PCAPNG, RTPDump, JSONL };

// One output of the recording: the file being written now, and what the
// command line asked for.
struct outputFile {
  fileFormat Format;
  const char* Flag;  // "output-pcap", ...
  const char* Name;  // "PCAPNG", "rtpdump", "JSONL": the word in error messages
  std::string Base;  // the path given
  std::string Path;  // the file being written: Base, or a rotated name
  std::unique_ptr<core::PacketWriter> Writer;
};

template <typename W>
core::Result<std::unique_ptr<core::PacketWriter>> asPacketWriter(core::Result<std::unique_ptr<W>> w) {
  if (!w) return core::Fail(w.error());
  return std::unique_ptr<core::PacketWriter>(std::move(*w));
}

// Creates (or truncates) path as a file of format f, its writes gathered.
// Errors: "failed to create PCAPNG file: <cause>" and its siblings.
core::Result<std::unique_ptr<core::PacketWriter>> createWriter(const outputFile& o, const std::string& path,
                                                               const core::UDPAddr& sender) {
  constexpr core::WriteMode mode = core::WriteMode::Gathered;
  core::Result<std::unique_ptr<core::PacketWriter>> w;
  switch (o.Format) {
    case fileFormat::PCAPNG:
      w = asPacketWriter(exporter::NewPCAPNGWriter(path, 0, mode));
      break;
    case fileFormat::RTPDump:
      w = asPacketWriter(exporter::NewRTPDumpWriter(path, sender, mode));
      break;
    case fileFormat::JSONL:
      w = asPacketWriter(output::NewJSONL(path, mode));
      break;
  }
  if (!w) return core::Wrap(core::Format("failed to create %s file", o.Name), w.error());
  return w;
}

core::Error writeError(const outputFile& o, const core::Error& cause) {
  return core::Error::wrap(core::Format("failed to write %s file", o.Name), cause);
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The recording: a consumer of the run loop that writes each datagram to
// every output.
class recorder : public pipeline::Consumer {
 public:
  recorder(std::vector<outputFile> outputs, bool live, core::Duration rotate)
      : outputs_(std::move(outputs)), live_(live), rotate_(rotate) {}

  // Creates the first file of each output, in the order given. On an error
  // the files created before it stay on disk; Close closes them.
  core::Status Open() {
    const core::TimePoint now = core::Now();
    // A capture file's first period is known at its first datagram.
    if (rotating() && live_) periodStart_ = now;
    for (outputFile& o : outputs_) {
      if (auto st = create(o, rotating() ? exporter::NextRotatedPath(o.Base, now, used_) : o.Base); !st)
        return st;
    }
    return {};
  }

  core::Status Started(const capture::Source& source) override {
    log::Info("Recording from %s", source.Address().c_str());
    return {};
  }

  core::Status Consume(const core::Packet& pkt) override {
    if (!seenFirst_) {
      if (auto st = firstDatagram(pkt); !st) return st;
      seenFirst_ = true;
    }
    if (rotating() && pkt.ReceivedAt - *periodStart_ >= rotate_) {
      const auto periods = (pkt.ReceivedAt - *periodStart_) / rotate_;
      if (auto st = rotateTo(*periodStart_ + periods * rotate_); !st) return st;
    }
    for (outputFile& o : outputs_) {
      if (auto st = o.Writer->WritePacket(pkt); !st) return core::Fail(writeError(o, st.error()));
    }
    if (live_ && !pkt.MoreQueued) {
      for (outputFile& o : outputs_) {
        if (auto st = o.Writer->Flush(); !st) return core::Fail(writeError(o, st.error()));
      }
    }
    return {};
  }

  core::Status Finish(const pipeline::RunInfo& info) override {
    if (auto st = Close(); !st) return st;
    log::Info("Recorded %llu packets", static_cast<unsigned long long>(info.Packets));
    return {};
  }

  // Completes and closes every open file, the last opened first. The first
  // error; a second call does nothing.
  core::Status Close() {
    core::Status first;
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

  // Before the first record: a capture file's first period starts at its
  // first datagram, and the files take that time as their name; rtpdump
  // files name the first sender.
  core::Status firstDatagram(const core::Packet& pkt) {
    sender_ = pkt.SourceAddr;
    if (rotating() && !live_) {
      periodStart_ = pkt.ReceivedAt;
      for (outputFile& o : outputs_) {
        if (!isRegularFile(o.Path)) continue;
        std::string path = exporter::NextRotatedPath(o.Base, pkt.ReceivedAt, used_);
        if (std::rename(o.Path.c_str(), path.c_str()) != 0) {
          return core::Fail(core::Error::wrap(core::Format("failed to rename %s file", o.Name),
                                              core::SystemError("rename", o.Path, errno)));
        }
        o.Path = std::move(path);
      }
    }
    for (outputFile& o : outputs_) {
      // A pipe or device cannot be written again from its start.
      if (o.Format != fileFormat::RTPDump || !isRegularFile(o.Path)) continue;
      if (auto st = reopen(o, o.Path); !st) return st;
    }
    return {};
  }

  // Completes the current files and starts the period that begins at start.
  core::Status rotateTo(core::TimePoint start) {
    periodStart_ = start;
    for (outputFile& o : outputs_) {
      if (auto st = reopen(o, exporter::NextRotatedPath(o.Base, start, used_)); !st) return st;
    }
    return {};
  }

  // Closes the output's file and creates path in its place.
  core::Status reopen(outputFile& o, const std::string& path) {
    auto st = o.Writer->Close();
    o.Writer.reset();
    if (!st) return core::Fail(writeError(o, st.error()));
    return create(o, path);
  }

  // Creates path as the output's file.
  core::Status create(outputFile& o, const std::string& path) {
    auto w = createWriter(o, path, sender_);
    if (!w) return core::Fail(w.error());
    o.Path = path;
    o.Writer = std::move(*w);
    log::Debug("Writing %s", o.Path.c_str());
    return {};
  }

  std::vector<outputFile> outputs_;
  bool live_;
  core::Duration rotate_;
  // The current period's start; unset until a capture file's first datagram.
  std::optional<core::TimePoint> periodStart_;
  std::set<std::string> used_;  // rotated names taken by this recording
  bool seenFirst_ = false;
  core::UDPAddr sender_;  // the first datagram's sender; no address before it
};

// Two outputs on one file would interleave two formats, and an output on the
// input file would truncate the capture before it is read. Devices are left
// alone: several outputs may go to /dev/null.
core::Status checkDistinct(const std::vector<outputFile>& outputs, const std::string& source) {
  auto canonical = [](const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::path(path) : p;
  };
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::error_code ec;
    if (capture::SourceType(source) != "udp" && std::filesystem::equivalent(source, outputs[i].Base, ec)) {
      return core::Fail(
          core::Format("--%s names the input file: %s", outputs[i].Flag, outputs[i].Base.c_str()));
    }
    if (std::filesystem::exists(outputs[i].Base, ec) && !isRegularFile(outputs[i].Base)) continue;
    for (size_t j = 0; j < i; ++j) {
      if (canonical(outputs[i].Base) == canonical(outputs[j].Base)) {
        return core::Fail(core::Format("--%s and --%s name the same file: %s", outputs[j].Flag,
                                       outputs[i].Flag, outputs[i].Base.c_str()));
      }
    }
  }
  return {};
}

}  // namespace

core::Status RunRecord(const std::string& source, const RecordFlags& flags) {
  ApplyLogLevel(flags.LogLevel);
  log::SetNoANSI(flags.NoANSI);
  if (auto st = CheckOutputFormat(flags.Output); !st) return st;
  if (auto st = CheckNotNegative("duration", flags.Duration); !st) return st;
  if (auto st = CheckNotNegative("rotate", flags.Rotate); !st) return st;

  // In the order the files are opened.
  std::vector<outputFile> outputs;
  if (!flags.OutputPCAP.empty())
    outputs.push_back({fileFormat::PCAPNG, "output-pcap", "PCAPNG", flags.OutputPCAP, {}, nullptr});
  if (!flags.OutputRTPDump.empty())
    outputs.push_back({fileFormat::RTPDump, "output-rtpdump", "rtpdump", flags.OutputRTPDump, {}, nullptr});
  if (!flags.OutputJSONL.empty())
    outputs.push_back({fileFormat::JSONL, "output-jsonl", "JSONL", flags.OutputJSONL, {}, nullptr});
  if (outputs.empty()) {
    return core::Fail(std::string(
        "at least one output file required (--output-pcap, --output-rtpdump, or --output-jsonl)"));
  }
  if (auto st = checkDistinct(outputs, source); !st) return st;

  pipeline::Options options;
  options.Source = capture::SourceConfig{source, flags.Interface, flags.BufferSize};
  options.Duration = flags.Duration;
  // The source first: a bad source string creates no file.
  auto src = capture::NewSource(options.Source);
  if (!src) return core::Fail(src.error());

  recorder rec(std::move(outputs), capture::SourceType(source) == "udp", flags.Rotate);
  if (auto st = rec.Open(); !st) {
    (void)rec.Close();
    return st;
  }
  core::Context ctx;  // never cancelled: the run's signals and duration limit end it
  auto ran = pipeline::RunSource(ctx, options, std::move(*src), rec);
  if (!ran) {
    // What was written stays: the files are completed and closed.
    (void)rec.Close();
    return core::Fail(ran.error());
  }
  return {};
}

}  // namespace kvor::cli
