// PCAPCapture: the file source for classic PCAP and PCAPNG captures.
//
// Each ReadPacket call delivers one UDP datagram from the next record (classic
// PCAP) or the next Enhanced Packet Block (PCAPNG). A damaged or unsuitable
// record is reported as the error of that one call and the reader stands at the
// following record; where the file cannot be resynchronised (a classic record
// with an absurd length, a PCAPNG block whose framing is broken) every later
// call reports core::ErrEOF.
#pragma once

#include <memory>
#include <string>

#include "capture/source.hpp"
#include "core/error.hpp"

namespace kvor::capture {

class PCAPCapture;

// Opens path, reads the file header and leaves the reader at the first record.
// With realtime, records are delivered with their recorded spacing divided by
// speedMult (0 means 1.0).
core::Result<std::unique_ptr<PCAPCapture>> NewPCAPCapture(const std::string& path, bool realtime,
                                                          double speedMult);

class PCAPCapture : public Source {
 public:
  ~PCAPCapture() override;
  std::string Address() const override;
  core::Status Close() override;
  core::Result<Packet> ReadPacket(core::Context& ctx) override;
  core::Status Start(core::Context& ctx) override;

 private:
  friend core::Result<std::unique_ptr<PCAPCapture>> NewPCAPCapture(const std::string&, bool, double);
  PCAPCapture() = default;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvor::capture
