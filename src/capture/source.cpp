// Source selection: from a source string to a UDP capture or a file reader.
#include "capture/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "capture/pcap.hpp"
#include "capture/rtpdump.hpp"
#include "capture/udp.hpp"
#include "core/byte_reader.hpp"
#include "core/fd.hpp"
#include "core/format.hpp"

namespace kvor::capture {

namespace {

constexpr std::string_view kUDPPrefix = "udp://";
constexpr std::string_view kRTPDumpMagic = "#!rtpplay1.0";

enum class Kind { PCAP, RTPDump, Other };

bool isUDP(const std::string& source) { return source.size() > 5 && source.starts_with(kUDPPrefix); }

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

Kind kindByExtension(const std::string& path) {
  std::string ext = extensionOf(path);
  if (ext == ".pcap" || ext == ".pcapng" || ext == ".cap") return Kind::PCAP;
  if (ext == ".rtpdump" || ext == ".rtp") return Kind::RTPDump;
  return Kind::Other;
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

core::Result<std::unique_ptr<Source>> openPCAP(const std::string& path) {
  auto s = NewPCAPCapture(path);
  if (!s) return core::Fail(s.error());
  return std::unique_ptr<Source>(std::move(*s));
}

core::Result<std::unique_ptr<Source>> openRTPDump(const std::string& path) {
  auto s = NewRTPDumpCapture(path);
  if (!s) return core::Fail(s.error());
  return std::unique_ptr<Source>(std::move(*s));
}

// Chooses the reader of a file without a known extension by its first bytes.
// The file opened here is closed again; the reader opens it by its path.
core::Result<std::unique_ptr<Source>> detectAndOpenFile(const std::string& path) {
  std::array<uint8_t, 16> head{};
  size_t got = 0;
  {
    core::FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return core::Fail(core::SystemError("open", path, errno));
    while (got < head.size()) {
      ssize_t n = ::read(fd.Get(), head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail("failed to read file header");
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
  }
  if (got < 4) return core::Fail("failed to read file header");
  if (got >= kRTPDumpMagic.size() &&
      std::string_view(reinterpret_cast<const char*>(head.data()), kRTPDumpMagic.size()) == kRTPDumpMagic)
    return openRTPDump(path);
  const uint32_t be = core::LoadU32BE(head.data());
  const uint32_t le = core::LoadU32LE(head.data());
  for (uint32_t magic : kCaptureMagics)
    if (magic == be || magic == le) return openPCAP(path);
  return core::Fail(core::Format("unknown file format: %s", path.c_str()));
}

}  // namespace

core::Result<std::unique_ptr<Source>> NewSource(const SourceConfig& config) {
  const std::string& source = config.Source;
  if (isUDP(source)) {
    auto s = NewUDPCapture(source, config.Interface, config.BufferSize);
    if (!s) return core::Fail(s.error());
    // Port 0 would listen on a port the kernel picks and nobody sends to.
    if ((*s)->ListenAddr().Port == 0)
      return core::Fail(core::Format("invalid address %s: port 0 is not allowed", source.c_str()));
    return std::unique_ptr<Source>(std::move(*s));
  }
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return core::Fail(core::Format("source not found: %s", source.c_str()));
  if (S_ISDIR(st.st_mode)) return core::Fail(core::Format("source is a directory: %s", source.c_str()));
  switch (kindByExtension(source)) {
    case Kind::PCAP:
      return openPCAP(source);
    case Kind::RTPDump:
      return openRTPDump(source);
    case Kind::Other:
      break;
  }
  return detectAndOpenFile(source);
}

std::string SourceType(const std::string& source) {
  if (isUDP(source)) return "udp";
  switch (kindByExtension(source)) {
    case Kind::PCAP:
      return "pcap";
    case Kind::RTPDump:
      return "rtpdump";
    case Kind::Other:
      break;
  }
  return "unknown";
}

}  // namespace kvor::capture
