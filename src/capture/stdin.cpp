#include "capture/stdin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "capture/errors.hpp"
#include "capture/filter.hpp"
#include "capture/pcap.hpp"
#include "capture/rtpdump.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"

namespace kvor::capture {

namespace {

// Enough bytes to tell every kind apart: the rtpdump text line's magic is the
// longest signature.
constexpr size_t kSniffBytes = 12;

}  // namespace

StdinSource::StdinSource(FileReader in, std::shared_ptr<CaptureFilter> filter)
    : name_(in.Name()), id_(in.Identity()), in_(std::move(in)), filter_(std::move(filter)) {}

StdinSource::~StdinSource() = default;

core::Status StdinSource::Start(core::Context&) { return {}; }

core::Status StdinSource::Close() {
  if (reader_) return reader_->Close();
  if (in_) return in_->Close();
  return {};
}

core::Status StdinSource::open(const core::Context& ctx) {
  auto v = in_->Fill(kSniffBytes, ctx);
  if (!v) return core::Fail(v.error());
  if (v->empty()) return core::Fail(NameInput(name_, ErrEmptyFile));
  if (v->size() < 4) {
    return core::Fail(
        NameInput(name_, core::Error(core::Format("failed to read file header: only %zu bytes", v->size()))));
  }
  switch (DetectFileKind(*v)) {
    case FileKind::PCAP: {
      auto pcap = NewPCAPCaptureFrom(std::move(*in_));
      if (filter_) pcap->SetFilter(filter_);
      reader_ = std::move(pcap);
      break;
    }
    case FileKind::RTPDump:
      reader_ = NewRTPDumpCaptureFrom(std::move(*in_));
      if (filter_) reader_ = std::make_unique<FilteredSource>(std::move(reader_), filter_);
      break;
    case FileKind::Unknown:
      return core::Fail(core::Format("unknown file format: %s", name_.c_str()));
  }
  in_.reset();
  reader_->SetTCPSegments(tcpSegments_);
  return {};
}

void StdinSource::SetTCPSegments(bool on) {
  tcpSegments_ = on;
  if (reader_) reader_->SetTCPSegments(on);
}

core::Result<Packet> StdinSource::ReadPacket(core::Context& ctx) {
  if (failed_) return core::Fail(*failed_);
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (!reader_) {
    if (auto st = open(ctx); !st) {
      if (core::IsContextError(st.error())) return core::Fail(st.error());
      // Nothing that follows can be read: the error keeps no identity, so the
      // run ends with it instead of skipping a damaged record.
      failed_ = core::Error(st.error().message());
      return core::Fail(*failed_);
    }
  }
  // The reader reads the stream's header first, waiting for it as it comes.
  return reader_->ReadPacket(ctx);
}

core::Result<std::unique_ptr<Source>> NewStdinSource(std::shared_ptr<CaptureFilter> filter) {
  // Most likely "-" was given by mistake, or the pipe was forgotten.
  if (::isatty(STDIN_FILENO) == 1)
    log::Warn(
        "stdin is a terminal: waiting for a capture stream (e.g. tcpdump -U -w - | kvor-rtpdump inspect -)");
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return core::Fail(core::SystemError("dup", "stdin", errno));
  return std::unique_ptr<Source>(
      std::make_unique<StdinSource>(FileReader(core::FD(fd), "stdin"), std::move(filter)));
}

}  // namespace kvor::capture
