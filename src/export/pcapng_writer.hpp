// PCAPNGWriter: records datagrams as a PCAPNG capture that other tools open as
// the real traffic.
//
// The file holds one section (little-endian) with one interface of link type
// 101 (raw IP) whose timestamps are in nanoseconds (if_tsresol 9), then one
// Enhanced Packet Block per datagram in the order handed in. Each stored packet
// is the datagram as it travelled: an IPv4 header (IPv6 for an IPv6 sender),
// a UDP header and the payload, with
//   source       the sender's address and port;
//   destination  the packet's destination address and port where known, else
//                0.0.0.0 (or ::) and the sender's port;
//   checksums    a valid IPv4 header checksum; UDP checksum 0 over IPv4
//                ("none"), computed over IPv6 where it is mandatory.
// Nothing is written at the end, so the file is a valid capture after every
// completed write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/file_writer.hpp"
#include "core/packet.hpp"

namespace kvor::exporter {

// The interface's snapshot length when none is given: large enough for any
// UDP datagram with its IP and UDP headers, so nothing is ever cut.
inline constexpr uint32_t kDefaultSnapLen = 262144;

class PCAPNGWriter : public core::PacketWriter {
 public:
  ~PCAPNGWriter() override;

  // One Enhanced Packet Block: IP and UDP headers, then the payload, cut to
  // the snapshot length. Errors: a datagram too long for one IP packet
  // ("datagram of N bytes does not fit in an IPv4 packet (at most 65507)"), and
  // the file's write errors.
  core::Status WritePacket(const core::Packet& pkt) override;
  core::Status Flush() override;
  core::Status Close() override;

 private:
  friend core::Result<std::unique_ptr<PCAPNGWriter>> NewPCAPNGWriter(const std::string&, uint32_t,
                                                                     core::WriteMode);
  PCAPNGWriter(std::unique_ptr<core::FileWriter> file, uint32_t snapLen);

  std::unique_ptr<core::FileWriter> file_;
  uint32_t snapLen_;
  std::vector<uint8_t> block_;  // the block being built, reused
};

// Creates path (or truncates it) and writes the section header and interface
// description. snapLen 0 means kDefaultSnapLen. Errors: "open <path>: <reason>"
// and the header's write error; the file is closed on every error.
core::Result<std::unique_ptr<PCAPNGWriter>> NewPCAPNGWriter(const std::string& path, uint32_t snapLen,
                                                            core::WriteMode mode);

}  // namespace kvor::exporter
