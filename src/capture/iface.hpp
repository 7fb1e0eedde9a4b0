// IfaceCapture: the frames of a network interface, captured through libpcap
// ("iface://eth0", "iface://any" for every interface), decoded down to their
// UDP datagrams as a capture file's frames are (capture/frame.hpp).
//
// The capture is promiscuous where the interface allows it, hands frames
// over within 10 ms of their capture (the kernel's block timeout),
// keeps whole frames (any IP datagram behind its link-layer header) and takes
// its kernel buffer size from --buffer-size. A capture filter is compiled into the kernel, so frames it
// leaves out are never copied to this process. Frames are read in batches
// without blocking, copied into one buffer per batch that the batch's
// packets share, and handed out one by one; a frame that carries no UDP
// datagram is the error of its own read, as in a file. Capturing needs
// privileges (CAP_NET_RAW, or root): without them Start fails saying so.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/source.hpp"

namespace kvor::capture {

class IfaceCapture : public Source {
 public:
  ~IfaceCapture() override;

  // "iface://NAME".
  std::string Address() const override;
  core::Status Close() override;
  // The next datagram: one of the batch read last, or a new batch once the
  // capture has frames. Waits in slices of at most 100 ms, so a cancelled
  // context is noticed within 100 ms; returns the context's error once it
  // is done.
  core::Result<Packet> ReadPacket(core::Context& ctx) override;
  core::Status ReadInto(core::Context& ctx, Packet& pkt) override;
  // Opens and activates the capture and sets its filter. Errors name the
  // interface: "capturing on iface://eth0 needs the CAP_NET_RAW capability
  // (or root): ...", "interface eth0 not found: ...".
  core::Status Start(core::Context& ctx) override;
  // Frames the kernel dropped since Start: libpcap's counts of frames the
  // capture buffer had no room for and of frames the interface dropped.
  std::optional<uint64_t> CaptureDrops() const override;
  void SetTCPSegments(bool on) override;

 private:
  friend core::Result<std::unique_ptr<IfaceCapture>> NewIfaceCapture(const std::string&, int64_t,
                                                                     const std::string&);
  IfaceCapture(std::string name, int64_t bufferSize, std::string filter);
  core::Status readBatch();

  struct Handle;
  std::string name_;
  int64_t bufferSize_ = 0;
  std::string filter_;
  std::unique_ptr<Handle> handle_;
  bool tcpSegments_ = false;  // TCP segments with a payload are delivered too

  // The batch read last: its frames in one buffer, each with its capture
  // time, taken one by one by ReadPacket.
  struct Frame {
    size_t offset = 0;
    size_t length = 0;
    core::TimePoint at;
  };
  std::shared_ptr<uint8_t[]> batch_;
  std::vector<Frame> frames_;
  std::vector<uint8_t> gather_;  // the frames of a batch that did not fit its buffer
  size_t batchBytes_ = 0;        // the recent batches' size, bytes
  size_t next_ = 0;
};

// Builds an interface source from "iface://NAME"; opens nothing. filter: a
// capture filter expression (checked by the caller), or empty. Error for a
// missing name: "invalid interface source iface://: no interface name".
core::Result<std::unique_ptr<IfaceCapture>> NewIfaceCapture(const std::string& source, int64_t bufferSize,
                                                            const std::string& filter);

}  // namespace kvor::capture
