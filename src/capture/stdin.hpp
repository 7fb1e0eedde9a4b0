// StdinSource: a capture read from standard input as it arrives, as in
//   tcpdump -i any -U -w - udp | kvor-rtpdump inspect -
//
// The kind of stream (PCAP, PCAPNG or rtpdump) is told by its first bytes; the
// matching file reader then reads it from the same buffer. Nothing is read
// before the first ReadPacket, and every read waits for data in slices of at
// most 100 ms, so an input that is slow to start still lets the run draw its
// dashboard and end on Ctrl-C or at its duration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capture/file_reader.hpp"
#include "capture/source.hpp"

namespace kvor::capture {

class CaptureFilter;

class StdinSource : public Source {
 public:
  // in: the input, already open; its name is what errors and Address show.
  // filter: the capture filter, or null.
  explicit StdinSource(FileReader in, std::shared_ptr<CaptureFilter> filter = nullptr);
  ~StdinSource() override;

  std::string Address() const override { return name_; }
  core::Status Close() override;
  // The next datagram. The first call tells the stream's kind and its reader
  // reads the header (waiting for it); a stream of an unknown kind, or whose
  // header is damaged, fails every call with the same error, which names the
  // input.
  core::Result<Packet> ReadPacket(core::Context& ctx) override;
  core::Status Start(core::Context& ctx) override;
  void SetTCPSegments(bool on) override;
  std::optional<core::FileID> Identity() const override { return id_; }

 private:
  // Tells the kind of stream from its first bytes (consuming none) and makes
  // its reader over the same buffer.
  core::Status open(const core::Context& ctx);

  std::string name_;
  std::optional<core::FileID> id_;
  std::optional<FileReader> in_;       // until the kind is known
  std::unique_ptr<Source> reader_;     // the PCAP or rtpdump reader after that
  std::optional<core::Error> failed_;  // the stream cannot be read
  bool tcpSegments_ = false;           // handed to the reader once it exists
  std::shared_ptr<CaptureFilter> filter_;
};

// Standard input as a source, its frames through filter (may be null). The
// descriptor is duplicated, so closing the source leaves descriptor 0 itself
// open.
core::Result<std::unique_ptr<Source>> NewStdinSource(std::shared_ptr<CaptureFilter> filter = nullptr);

}  // namespace kvor::capture
