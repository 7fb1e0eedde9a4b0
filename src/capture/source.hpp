// Source: the contract of every packet source (UDP, PCAP/PCAPNG, rtpdump).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/packet.hpp"

namespace kvor::capture {

// The packet record and its buffer, under the names the sources use.
using Packet = core::Packet;
using Buffer = core::Buffer;
using core::CopyBuffer;

class Source {
 public:
  virtual ~Source() = default;
  // A human-readable description of the input, for logs and reports.
  virtual std::string Address() const = 0;
  // Releases the socket or file; safe after a failed Start.
  virtual core::Status Close() = 0;
  // Blocks until a datagram is available, the input ends (core::ErrEOF), the
  // context ends (its error), or a failure. File sources report a damaged
  // record as the error of that one call and stay at the next record.
  // After the context has ended, a live socket or interface still delivers
  // what it has already taken in and what the system holds for it, without
  // waiting, so a stopped run can count every datagram that arrived before
  // the stop; its error comes once nothing is left.
  virtual core::Result<Packet> ReadPacket(core::Context& ctx) = 0;
  // ReadPacket into a packet the caller keeps from read to read (the run
  // loop's form). What pkt held before is let go, possibly before the read;
  // a file reader then keeps a packet's hold on a read buffer it shares with
  // the previous one instead of taking a new one, which spares two atomic
  // reference-count updates per packet. The default calls ReadPacket.
  virtual core::Status ReadInto(core::Context& ctx, Packet& pkt) {
    auto r = ReadPacket(ctx);
    if (!r) return core::Fail(r.error());
    pkt = std::move(*r);
    return {};
  }
  // Opens what ReadPacket needs; called once, before any ReadPacket.
  virtual core::Status Start(core::Context& ctx) = 0;
  // For a paced replay: the capture time that the replay's start stands for.
  // None (the default) makes the first packet the reference; a file whose
  // times count from a recorded start (rtpdump) names that start.
  virtual std::optional<core::TimePoint> PacingOrigin() const { return std::nullopt; }
  // Also deliver TCP segments that carry a payload (packets with TCP set,
  // Kind Other), for signalling over TCP. Only sources that decode frames
  // (PCAP, PCAPNG, standard input, interfaces) have any; the default ignores
  // it.
  virtual void SetTCPSegments(bool /*on*/) {}
  // The identity of the file or standard input being read, for refusing an
  // output that would overwrite it; none for a socket.
  virtual std::optional<core::FileID> Identity() const { return std::nullopt; }

  // Frames the kernel dropped before this source could read them (an
  // interface capture's libpcap statistics, since Start); none for a source
  // that cannot tell.
  virtual std::optional<uint64_t> CaptureDrops() const { return std::nullopt; }
};

// SourceConfig::RTCPPort: the next port above an even one.
inline constexpr int64_t kRTCPPortAuto = -1;

// What a source string needs to become a source.
struct SourceConfig {
  SourceConfig() = default;
  SourceConfig(std::string source, std::string iface = "", int64_t bufferSize = 0)
      : Source(std::move(source)), Interface(std::move(iface)), BufferSize(bufferSize) {}

  std::string Source;        // "udp://host:port", "iface://NAME", "-" or a file path
  std::string Interface;     // network interface for multicast; may be empty
  int64_t BufferSize = 0;    // UDP receive buffer or interface capture buffer in bytes; 0 leaves the default
  std::string Filter;        // capture filter in libpcap's syntax; empty: none
  bool TCPSegments = false;  // deliver TCP segments too (Source::SetTCPSegments)
  // UDP: the port RTCP is received on besides the source's own. Automatic
  // (kRTCPPortAuto): the next port when the source's is even (RFC 3550
  // section 11); 0: none; the source's own port: RTCP shares it.
  int64_t RTCPPort = 0;
};

// The source string of standard input.
inline constexpr const char* kStdinSource = "-";

// From a source string to a source: "udp://host:port" gives a UDP capture,
// "iface://NAME" a capture of a network interface ("iface://any" of all), "-"
// a PCAP, PCAPNG or rtpdump stream on standard input (its kind from its first
// bytes), anything else is a file whose kind comes from its extension or first
// bytes. Another scheme ("tcp://", "rtsp://") is refused as unsupported. A
// filter is compiled here: an expression libpcap refuses is an error before
// anything is opened. The source is returned unstarted; files are read as
// fast as they can be (put a PacedSource in front for the recorded pace).
core::Result<std::unique_ptr<Source>> NewSource(const SourceConfig& config);

// "udp", "iface", "stdin", "pcap", "rtpdump" or "unknown", from the string alone.
std::string SourceType(const std::string& source);

// True for sources whose packets arrive as they happen (UDP, interfaces,
// standard input):
// they are never paced, and pipe writes each packet at once instead of
// gathering large writes.
bool IsLiveSource(const std::string& source);

// True for sources that take traffic off the network as it happens (UDP
// sockets, interfaces): they run until stopped, and their time span is the
// run's, not their packets'.
bool IsNetworkSource(const std::string& source);

// The kind of capture whose first bytes are head: an rtpdump text line
// ("#!rtpplay1.0", 12 bytes), or a PCAP or PCAPNG magic (4 bytes, either byte
// order). Unknown for anything else, and for too few bytes.
enum class FileKind : uint8_t { PCAP, RTPDump, Unknown };
FileKind DetectFileKind(std::span<const uint8_t> head);

}  // namespace kvor::capture
