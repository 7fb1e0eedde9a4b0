// UDPCapture: the live UDP source. Listens on a local address and port
// (unicast), or joins a multicast group (IPv4 or IPv6) on a named interface or
// the default one, and delivers every datagram as a Packet classified as
// "rtp", "rtcp" or "unknown".
//
// RTCP travels on a port of its own, by default the next one above an even
// RTP port (RFC 3550 section 11). The source listens there too (the same
// address or group) and delivers the RTCP packets that arrive; anything else
// sent to that port counts as neither RTP nor RTCP. A port that cannot be
// had (in use) is a warning, and the source runs without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/source.hpp"
#include "core/fd.hpp"
#include "core/udp_addr.hpp"

namespace kvor::capture {

class UDPCapture : public Source {
 public:
  // rtcpPort: the port RTCP arrives on (SourceConfig::RTCPPort): automatic
  // (kRTCPPortAuto), 0 for none, or a port; the source's own port means RTCP
  // shares it.
  UDPCapture(core::UDPAddr addr, std::string iface, int64_t bufferSize, int64_t rtcpPort = kRTCPPortAuto);

  // "udp://host:port", with " (multicast)" appended for a group.
  std::string Address() const override;
  core::Status Close() override;
  // Returns the next datagram of the batch last read, or waits for the
  // socket to hold some and reads them (up to 32 per call). The socket is polled at most 100 ms at a time so
  // a cancelled context is noticed within 100 ms; a context deadline ends the wait at the deadline. Returns
  // the context's error once it is done.
  core::Result<Packet> ReadPacket(core::Context& ctx) override;
  // Opens the socket (unicast listen, or multicast listen and join) and sets
  // the receive buffer when bufferSize > 0; then the RTCP port's socket the
  // same way. The context is not used.
  core::Status Start(core::Context& ctx) override;

  bool IsMulticast() const { return isMulticast_; }
  // The address asked for: the group, or the local address to listen on.
  const core::UDPAddr& ListenAddr() const { return addr_; }
  // The address the socket is bound to (after Start): tells the port chosen
  // when the source string asked for port 0.
  core::Result<core::UDPAddr> LocalAddr() const;
  // The socket descriptor, -1 before Start and after Close.
  int NativeHandle() const { return conn_.Get(); }
  // The port RTCP is received on besides the source's own, after Start; 0
  // for none.
  int RTCPPort() const { return rtcpConn_.Valid() ? rtcpPort_ : 0; }

 private:
  // A socket listening on at (the source's address at one of its ports),
  // with the receive buffer and receive timestamps set.
  core::Result<core::FD> listen(const core::UDPAddr& at);
  core::Result<core::FD> listenUnicast(const core::UDPAddr& at);
  core::Result<core::FD> listenMulticast(const core::UDPAddr& at);
  core::Status joinMulticastGroup(int fd, const std::string* ifaceName, unsigned ifIndex);
  core::Status joinMulticastIPv4(int fd, const std::string* ifaceName, unsigned ifIndex);
  core::Status joinMulticastIPv6(int fd, unsigned ifIndex);
  void startRTCP();

  core::FD conn_;
  core::UDPAddr addr_;
  std::string iface_;
  int64_t bufferSize_ = 0;
  bool isMulticast_ = false;
  // Datagrams are read in batches of up to kBatch per system call into
  // scratch buffers kept for the life of the socket; each batch is then
  // copied into one buffer of the batch's exact size, shared by its packets.
  static constexpr size_t kBatch = 32;
  // Reads a batch from fd into pending_ (after what it holds); the number
  // of datagrams read. rtcpOnly: datagrams not classified RTCP count as
  // neither.
  core::Result<size_t> receiveBatch(int fd, const core::UDPAddr& dest, bool rtcpOnly);
  core::Status receive();
  std::vector<uint8_t> scratch_;
  std::vector<Packet> pending_;  // the batch read and not yet returned
  size_t next_ = 0;              // the next of pending_ to return
  core::UDPAddr destAddr_;  // every packet's DestAddr, set by Start

  // The RTCP port's socket, when there is one, and where its packets say
  // they were sent.
  int64_t rtcpPortAsked_ = kRTCPPortAuto;
  int rtcpPort_ = 0;
  core::FD rtcpConn_;
  core::UDPAddr rtcpDest_;
  // Batches from the RTP socket since the RTCP socket was last read: under
  // load the RTCP socket is read every few batches, not starved.
  unsigned busyBatches_ = 0;
};

// Builds a UDP source from "udp://host:port" or "host:port" (an empty host
// means all local addresses). Resolves the address; opens nothing.
// Error: "invalid address %s: " and the cause's message.
core::Result<std::unique_ptr<UDPCapture>> NewUDPCapture(const std::string& address, const std::string& iface,
                                                        int64_t bufferSize, int64_t rtcpPort = kRTCPPortAuto);

}  // namespace kvor::capture
