// Loopback UDP peers for the tests of the commands that send: a receiver bound
// to 127.0.0.1 that records every datagram with its kernel receive time, and a
// sender of single datagrams.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/time.hpp"

namespace kvor::testing {

struct Received {
  std::vector<uint8_t> Bytes;
  core::TimePoint At;  // the kernel's receive time
};

class UDPReceiver {
 public:
  // Binds 127.0.0.1 on a port the system chooses, with a 4 MiB receive buffer.
  UDPReceiver();
  // Binds 127.0.0.1:port; Port() is 0 when that port is taken.
  explicit UDPReceiver(uint16_t port);
  ~UDPReceiver();
  UDPReceiver(const UDPReceiver&) = delete;
  UDPReceiver& operator=(const UDPReceiver&) = delete;

  uint16_t Port() const { return port_; }
  // Receives until count datagrams came or limit passed, whichever is first;
  // returns what came (also what came before this call and was not yet taken).
  std::vector<Received> Receive(size_t count, std::chrono::milliseconds limit);
  // Receives until nothing came for quiet, or limit passed.
  std::vector<Received> ReceiveUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

 private:
  bool receiveOne(int timeoutMs, Received& out);
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends one datagram from a socket of its own to 127.0.0.1:port.
class UDPSenderPeer {
 public:
  UDPSenderPeer();
  ~UDPSenderPeer();
  UDPSenderPeer(const UDPSenderPeer&) = delete;
  UDPSenderPeer& operator=(const UDPSenderPeer&) = delete;
  void Send(uint16_t port, const std::vector<uint8_t>& bytes);

 private:
  int fd_ = -1;
};

}  // namespace kvor::testing

namespace kvor::testing {

// Waits until a socket listens on UDP 127.0.0.1:port (or on every address at
// that port), as /proc/net/udp shows it; false after limit.
bool WaitUDPListening(uint16_t port, std::chrono::milliseconds limit);

}  // namespace kvor::testing
