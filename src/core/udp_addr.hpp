// UDP endpoint: IP (4 or 16 bytes), port and IPv6 zone.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kvor::core {

// An IPv6 scope (interface name or number) held inline, so an address is a
// plain value that copies without allocating: every packet carries two.
// Interface names are at most 15 characters; a longer text is cut there.
class ZoneName {
 public:
  ZoneName() = default;
  ZoneName(std::string_view s) { assign(s); }    // NOLINT implicit on purpose
  ZoneName(const char* s) { assign(s); }         // NOLINT implicit on purpose
  ZoneName(const std::string& s) { assign(s); }  // NOLINT implicit on purpose

  bool empty() const { return buf_[0] == 0; }
  const char* c_str() const { return buf_; }
  std::string str() const { return buf_; }
  bool operator==(const ZoneName& o) const { return std::string_view(buf_) == std::string_view(o.buf_); }

 private:
  void assign(std::string_view s) {
    const size_t n = std::min(s.size(), sizeof buf_ - 1);
    s.copy(buf_, n);
    buf_[n] = 0;
  }
  char buf_[16] = {};
};

struct UDPAddr {
  std::array<uint8_t, 16> IP{};  // first IPLen bytes are meaningful
  uint8_t IPLen = 0;             // 0 (no address), 4 or 16
  int Port = 0;
  ZoneName Zone;  // IPv6 scope; empty for IPv4

  static UDPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port) {
    UDPAddr u;
    u.IP = {a, b, c, d};
    u.IPLen = 4;
    u.Port = port;
    return u;
  }

  bool IsV4() const { return IPLen == 4 || IsV4Mapped(); }
  bool IsV4Mapped() const;
  // The 4-byte form of an IPv4 or IPv4-mapped address.
  std::array<uint8_t, 4> V4Bytes() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;

  // "1.2.3.4", "::1", "fe80::1%eth0"; empty when no address.
  std::string IPString() const;
  // "1.2.3.4:5004", "[::1]:5004", "[fe80::1%eth0]:5004", ":5004" without an address.
  std::string String() const;

  bool operator==(const UDPAddr& o) const {
    return IPLen == o.IPLen && Port == o.Port && Zone == o.Zone && IP == o.IP;
  }

  // Conversions to and from the socket API.
  socklen_t ToSockaddr(sockaddr_storage& ss) const;
  static UDPAddr FromSockaddr(const sockaddr* sa);
};

// Resolves "host:port" ("[v6]:port", ":port" for all addresses); host names are
// looked up. Errors carry the resolver's reason.
Result<UDPAddr> ResolveUDPAddr(const std::string& hostport);

// A destination as streams are told apart: IPv4 (and IPv4-mapped IPv6) as 4
// bytes, IPv6 as 16, and the port. An IPv6 zone does not take part: one
// socket or capture sees one zone. Held as two words: telling two apart is
// a few integer compares.
struct StreamDest {
  uint64_t High = 0;  // IPv6: the first 8 bytes
  uint64_t Low = 0;   // IPv6: the last 8 bytes; IPv4: the address
  uint16_t Port = 0;
  uint8_t IPLen = 0;  // 0: destination unknown
  bool operator==(const StreamDest&) const = default;
};
StreamDest DestKey(const core::UDPAddr& dest);

}  // namespace kvor::core
