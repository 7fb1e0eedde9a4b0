/*
 * Keeps loopback UDP sockets for tests: the receiver asks the kernel for nanosecond receive
 * timestamps and reads each datagram with recvmsg, taking its time from the control data. Receive
 * and ReceiveUntilQuiet both loop over one single-datagram read under a deadline. WaitUDPListening
 * polls /proc/net/udp instead of touching the socket under test.
 */
#include "support/udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace kvor::testing {

namespace {
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}
}  // namespace

UDPReceiver::UDPReceiver() : UDPReceiver(0) {}

UDPReceiver::UDPReceiver(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buf = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  const int on = 1;
  // Makes the kernel attach each datagram's receive time as an SCM_TIMESTAMPNS control message,
  // which receiveOne reads.
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in a = loopback(port);
  // On failure port_ stays 0 and the socket stays open until destruction.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;  // Port() stays 0
  socklen_t len = sizeof a;
  // Reads back the port the kernel chose when port is 0.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UDPReceiver::~UDPReceiver() { close(fd_); }

bool UDPReceiver::receiveOne(int timeoutMs, Received& out) {
  pollfd p{fd_, POLLIN, 0};
  // On timeout or poll error, nothing is read.
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  // 65536 bytes hold any UDP datagram.
  std::vector<uint8_t> buf(65536);
  alignas(cmsghdr) char control[128];
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) return false;
  buf.resize(static_cast<size_t>(n));
  out.Bytes = std::move(buf);
  // Fallback for when no timestamp control message arrives.
  out.At = core::Now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.At = core::FromUnix(ts.tv_sec, ts.tv_nsec);
    }
  }
  return true;
}

std::vector<Received> UDPReceiver::Receive(size_t count, std::chrono::milliseconds limit) {
  std::vector<Received> got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    // Recomputed on each pass so the whole call stays within limit; a failed read just loops until
    // time is up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Received r;
    if (receiveOne(static_cast<int>(left.count()), r)) got.push_back(std::move(r));
  }
  return got;
}

std::vector<Received> UDPReceiver::ReceiveUntilQuiet(std::chrono::milliseconds quiet,
                                                     std::chrono::milliseconds limit) {
  std::vector<Received> got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    Received r;
    // Each wait lasts quiet, so the first silent gap ends the loop; limit is checked only between
    // datagrams, so a call can run past it by up to quiet.
    if (!receiveOne(static_cast<int>(quiet.count()), r)) break;
    got.push_back(std::move(r));
  }
  return got;
}

UDPSenderPeer::UDPSenderPeer() { fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
UDPSenderPeer::~UDPSenderPeer() { close(fd_); }

void UDPSenderPeer::Send(uint16_t port, const std::vector<uint8_t>& bytes) {
  sockaddr_in to = loopback(port);
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace kvor::testing

namespace kvor::testing {

bool WaitUDPListening(uint16_t port, std::chrono::milliseconds limit) {
  char loopback[32], any[32];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
  std::snprintf(any, sizeof any, "00000000:%04X", port);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(loopback) != std::string::npos || line.find(any) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace kvor::testing
