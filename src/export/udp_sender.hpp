// UDPSender: the UDP destination of the commands that send (replay, relay).
//
// One socket connected to the destination, so the system picks the local
// address once and reports an ICMP port-unreachable from the destination as
// the error of a later send (ECONNREFUSED): the caller counts it and goes on.
// Every Send writes one whole datagram. Failed sends are counted and the first
// failure kept, so that a command reports them once instead of per datagram.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/udp_addr.hpp"

namespace kvor::exporter {

// Resolves a destination "host:port" or "udp://host:port", the form sources
// are written in (host names are looked up; "[v6]:port" for IPv6). Port 0
// cannot be sent to and is refused. The error is the resolver's reason, for
// the caller to wrap.
core::Result<core::UDPAddr> ResolveDestination(const std::string& destination);

class UDPSender {
 public:
  // Opens a datagram socket of the destination's family and connects it.
  // Error: the failing system call and its reason.
  static core::Result<UDPSender> Open(const core::UDPAddr& dest);

  // Sends data as one datagram. Error: "send to <dest>: <reason>"; a refused
  // destination gives "connection refused". A failure is also counted.
  core::Status Send(std::span<const uint8_t> data);

  const core::UDPAddr& Dest() const { return dest_; }
  int NativeHandle() const { return fd_.Get(); }

  // Sends that failed since the socket was opened or the counts were reset,
  // and the text of the first of them.
  uint64_t Failed() const { return failed_; }
  const std::string& FirstFailure() const { return firstFailure_; }
  void ResetCounts() {
    failed_ = 0;
    firstFailure_.clear();
  }

 private:
  UDPSender(core::FD fd, core::UDPAddr dest) : fd_(std::move(fd)), dest_(std::move(dest)) {}
  core::FD fd_;
  core::UDPAddr dest_;
  uint64_t failed_ = 0;
  std::string firstFailure_;
};

// When sends failed, logs one warning for all of them:
//   "Send error: <first failure> (<failed> of <attempted> datagrams not sent)".
void WarnSendFailures(const UDPSender& sender, uint64_t attempted);

// Asks the system to run this process as soon as a wait of it ends: the
// finest timer slack (a sleep ends on time, not up to 50 µs later) and a short
// scheduler slice of 100 µs (a task with a short slice has an early deadline,
// so a waking sender runs at once instead of after whatever holds the CPU has
// used up its slice, several milliseconds on a busy machine). Needs no
// privilege; kernels before 6.12 ignore the slice, and a refusal changes
// nothing.
void PreferPromptWakeups();

}  // namespace kvor::exporter
