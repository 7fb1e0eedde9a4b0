// Source selection: from a source string to a UDP capture or a file reader.
#include "capture/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <span>
#include <string_view>

#include "capture/errors.hpp"
#include "capture/filter.hpp"
#include "capture/iface.hpp"
#include "capture/pcap.hpp"
#include "capture/rtpdump.hpp"
#include "capture/stdin.hpp"
#include "capture/udp.hpp"
#include "core/byte_reader.hpp"
#include "core/fd.hpp"
#include "core/format.hpp"

namespace kvor::capture {

namespace {

constexpr std::string_view kUDPPrefix = "udp://";
constexpr std::string_view kIfacePrefix = "iface://";
constexpr std::string_view kRTPDumpMagic = "#!rtpplay1.0";

bool isUDP(const std::string& source) { return source.size() > 5 && source.starts_with(kUDPPrefix); }
bool isIface(const std::string& source) { return source.starts_with(kIfacePrefix); }

// The lower-cased extension of the last path element ("/" or "\" separate
// elements), dot included; empty when that element has no dot.
std::string extensionOf(const std::string& path) {
  auto sep = path.find_last_of("/\\");
  std::string_view base =
      sep == std::string::npos ? std::string_view(path) : std::string_view(path).substr(sep + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

FileKind kindByExtension(const std::string& path) {
  std::string ext = extensionOf(path);
  if (ext == ".pcap" || ext == ".pcapng" || ext == ".cap") return FileKind::PCAP;
  if (ext == ".rtpdump" || ext == ".rtp") return FileKind::RTPDump;
  return FileKind::Unknown;
}

// First-word signatures of capture files, each compared with the word read in
// both byte orders.
constexpr std::array<uint32_t, 5> kCaptureMagics = {
    0xA1B2C3D4,  // PCAP, microsecond timestamps
    0xA1B23C4D,  // PCAP, nanosecond timestamps
    0xD4C3B2A1,  // PCAP, microsecond timestamps, opposite byte order
    0x4D3CB2A1,  // PCAP, nanosecond timestamps, opposite byte order
    0x0A0D0D0A,  // PCAPNG section header block type
};

// The reader of a known kind of file (not FileKind::Unknown), its frames or
// records through filter (may be null).
core::Result<std::unique_ptr<Source>> openAs(FileKind kind, const std::string& path,
                                             const std::shared_ptr<CaptureFilter>& filter) {
  if (kind == FileKind::RTPDump) {
    auto s = NewRTPDumpCapture(path);
    if (!s) return core::Fail(s.error());
    if (filter) return std::unique_ptr<Source>(std::make_unique<FilteredSource>(std::move(*s), filter));
    return std::unique_ptr<Source>(std::move(*s));
  }
  auto s = NewPCAPCapture(path);
  if (!s) return core::Fail(s.error());
  if (filter) (*s)->SetFilter(filter);
  return std::unique_ptr<Source>(std::move(*s));
}

// Chooses the reader of a file without a known extension by its first bytes.
// The file opened here is closed again; the reader opens it by its path.
core::Result<std::unique_ptr<Source>> detectAndOpenFile(const std::string& path,
                                                        const std::shared_ptr<CaptureFilter>& filter) {
  std::array<uint8_t, 16> head{};
  size_t got = 0;
  {
    core::FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return core::Fail(core::SystemError("open", path, errno));
    while (got < head.size()) {
      ssize_t n = ::read(fd.Get(), head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Wrap("failed to read file header", core::SystemError("read", path, errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
  }
  if (got == 0) return core::Fail(NameInput(path, ErrEmptyFile));
  if (got < 4) {
    return core::Fail(
        NameInput(path, core::Error(core::Format("failed to read file header: only %zu bytes", got))));
  }
  const FileKind kind = DetectFileKind(std::span<const uint8_t>(head.data(), got));
  if (kind == FileKind::Unknown) return core::Fail(core::Format("unknown file format: %s", path.c_str()));
  return openAs(kind, path, filter);
}

// "tcp://", "rtsp://", "srt://": a scheme and "://" in front, as a URL has.
// Returns the scheme, or nothing for a plain path.
std::optional<std::string_view> schemeOf(std::string_view source) {
  const auto sep = source.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = source.substr(0, sep);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return scheme;
}

}  // namespace

FileKind DetectFileKind(std::span<const uint8_t> head) {
  if (head.size() >= kRTPDumpMagic.size() &&
      std::string_view(reinterpret_cast<const char*>(head.data()), kRTPDumpMagic.size()) == kRTPDumpMagic)
    return FileKind::RTPDump;
  if (head.size() < 4) return FileKind::Unknown;
  const uint32_t be = core::LoadU32BE(head.data());
  const uint32_t le = core::LoadU32LE(head.data());
  for (uint32_t magic : kCaptureMagics)
    if (magic == be || magic == le) return FileKind::PCAP;
  return FileKind::Unknown;
}

namespace {

core::Result<std::unique_ptr<Source>> newSource(const SourceConfig& config) {
  const std::string& source = config.Source;
  std::shared_ptr<CaptureFilter> filter;
  if (!config.Filter.empty()) {
    auto f = CaptureFilter::Compile(config.Filter);
    if (!f) return core::Fail(f.error());
    filter = std::move(*f);
  }
  if (source == kStdinSource) return NewStdinSource(filter);
  if (isIface(source)) {
    auto s = NewIfaceCapture(source, config.BufferSize, config.Filter);
    if (!s) return core::Fail(s.error());
    return std::unique_ptr<Source>(std::move(*s));
  }
  if (isUDP(source)) {
    auto s = NewUDPCapture(source, config.Interface, config.BufferSize, config.RTCPPort);
    if (!s) return core::Fail(s.error());
    // Port 0 would listen on a port the kernel picks and nobody sends to.
    if ((*s)->ListenAddr().Port == 0)
      return core::Fail(core::Format("invalid address %s: port 0 is not allowed", source.c_str()));
    if (filter) return std::unique_ptr<Source>(std::make_unique<FilteredSource>(std::move(*s), filter));
    return std::unique_ptr<Source>(std::move(*s));
  }
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    if (auto scheme = schemeOf(source)) {
      return core::Fail(
          core::Format("unsupported source scheme \"%.*s://\" in %s (sources are udp://host:port, "
                       "iface://NAME, a capture file, or - for standard input)",
                       static_cast<int>(scheme->size()), scheme->data(), source.c_str()));
    }
    return core::Fail(core::Format("source not found: %s", source.c_str()));
  }
  if (S_ISDIR(st.st_mode)) return core::Fail(core::Format("source is a directory: %s", source.c_str()));
  if (const FileKind kind = kindByExtension(source); kind != FileKind::Unknown)
    return openAs(kind, source, filter);
  return detectAndOpenFile(source, filter);
}

}  // namespace

core::Result<std::unique_ptr<Source>> NewSource(const SourceConfig& config) {
  auto s = newSource(config);
  if (s) (*s)->SetTCPSegments(config.TCPSegments);
  return s;
}

std::string SourceType(const std::string& source) {
  if (isUDP(source)) return "udp";
  if (isIface(source)) return "iface";
  if (source == kStdinSource) return "stdin";
  switch (kindByExtension(source)) {
    case FileKind::PCAP:
      return "pcap";
    case FileKind::RTPDump:
      return "rtpdump";
    case FileKind::Unknown:
      break;
  }
  return "unknown";
}

bool IsLiveSource(const std::string& source) {
  return isUDP(source) || isIface(source) || source == kStdinSource;
}

bool IsNetworkSource(const std::string& source) { return isUDP(source) || isIface(source); }

}  // namespace kvor::capture
