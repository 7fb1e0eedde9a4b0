// PCAPCapture: the file source for classic PCAP and PCAPNG captures.
//
// Each ReadPacket call delivers one UDP datagram from the next record (classic
// PCAP) or the next Enhanced Packet Block (PCAPNG). A damaged or unsuitable
// record is reported as the error of that one call and the reader stands at the
// following record; where the file cannot be resynchronised (a classic record
// with an absurd length, a PCAPNG block whose framing is broken) every later
// call reports core::ErrEOF.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "capture/file_reader.hpp"
#include "capture/source.hpp"
#include "core/error.hpp"

namespace kvor::capture {

class PCAPCapture;
class CaptureFilter;

// Opens path, reads the file header and leaves the reader at the first record.
// Records are delivered as fast as they are read; pacing is the job of a
// PacedSource put in front. readBufferSize sets the read buffer (a record
// larger than it still fits: the buffer grows for it). Header errors name the
// file ("x.pcap: empty file").
core::Result<std::unique_ptr<PCAPCapture>> NewPCAPCapture(const std::string& path,
                                                          size_t readBufferSize = kDefaultReadBuffer);

// A reader over an input that is already open (standard input). Nothing is
// read here: the first ReadPacket reads the header, waiting for it as data
// arrives.
std::unique_ptr<PCAPCapture> NewPCAPCaptureFrom(FileReader in);

class PCAPCapture : public Source {
 public:
  ~PCAPCapture() override;
  std::string Address() const override;
  core::Status Close() override;
  core::Result<Packet> ReadPacket(core::Context& ctx) override;
  core::Status ReadInto(core::Context& ctx, Packet& pkt) override;
  core::Status Start(core::Context& ctx) override;
  void SetTCPSegments(bool on) override;
  std::optional<core::FileID> Identity() const override;

  // Reads the file header (for PCAPNG up to the first interface description)
  // unless that is done. On a pipe it waits as long as ctx allows; cut short
  // by ctx it returns ctx's error and can be called again. Errors of the
  // header itself are final.
  core::Status ReadHeader(const core::Context& ctx);

  // Reads only the frames filter lets pass; the others are read past within
  // the same read, as if they were not there.
  void SetFilter(std::shared_ptr<CaptureFilter> filter);

 private:
  friend std::unique_ptr<PCAPCapture> NewPCAPCaptureFrom(FileReader in);
  PCAPCapture() = default;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvor::capture
