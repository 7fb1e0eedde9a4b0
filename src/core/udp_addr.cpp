/*
 * Implements the address value's classification, text forms and socket conversions, the parsing of
 * "host:port" strings, and the compact destination key. IPv4-mapped IPv6 addresses are treated as
 * IPv4 throughout: they print dotted, become AF_INET sockaddrs, turn into 4-byte addresses when
 * read from a socket, and key as 4 bytes in DestKey.
 */
#include "core/udp_addr.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "core/byte_reader.hpp"
#include "core/format.hpp"

namespace kvor::core {

// The mapped form is ten zero bytes, then 0xff 0xff, then the IPv4 address, as in ::ffff:1.2.3.4.
bool UDPAddr::IsV4Mapped() const {
  if (IPLen != 16) return false;
  for (int i = 0; i < 10; ++i)
    if (IP[static_cast<size_t>(i)] != 0) return false;
  return IP[10] == 0xff && IP[11] == 0xff;
}

// Any address that is not 4 bytes long yields bytes 12 to 15. These are the IPv4 part only when
// IsV4Mapped holds.
std::array<uint8_t, 4> UDPAddr::V4Bytes() const {
  if (IPLen == 4) return {IP[0], IP[1], IP[2], IP[3]};
  return {IP[12], IP[13], IP[14], IP[15]};
}

bool UDPAddr::IsMulticast() const {
  if (IsV4()) return (V4Bytes()[0] & 0xF0) == 0xE0;
  return IPLen == 16 && IP[0] == 0xff;
}

bool UDPAddr::IsUnspecified() const {
  if (IPLen == 0) return true;
  for (size_t i = 0; i < IPLen; ++i)
    if (IP[i] != 0) return false;
  return true;
}

std::string UDPAddr::IPString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IPLen == 4 || IsV4Mapped()) {
    // Digit by digit: the packet log names the sender of every datagram.
    const auto b = V4Bytes();
    char text[16];
    char* end = text;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i > 0) *end++ = '.';
      end = std::to_chars(end, text + sizeof text, b[i]).ptr;
    }
    return std::string(text, end);
  }
  // An address of neither 4 nor 16 bytes gives empty text.
  if (IPLen != 16) return {};
  inet_ntop(AF_INET6, IP.data(), buf, sizeof buf);
  std::string s = buf;
  if (!Zone.empty()) {
    s += '%';
    s += Zone.c_str();
  }
  return s;
}

std::string UDPAddr::String() const {
  std::string ip = IPString();
  // Brackets keep the port's colon apart from an IPv6 address's colons. Mapped addresses print
  // dotted and so get none, and no address gives ":5004".
  if (IPLen == 16 && !IsV4Mapped()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(Port);
}

socklen_t UDPAddr::ToSockaddr(sockaddr_storage& ss) const {
  std::memset(&ss, 0, sizeof ss);
  // Only a true IPv6 address gets an AF_INET6 sockaddr; mapped and 4-byte addresses become
  // AF_INET.
  if (IPLen == 16 && !IsV4Mapped()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(Port));
    std::memcpy(&s6->sin6_addr, IP.data(), 16);
    // if_nametoindex returns 0 for an unknown name, which leaves the scope unset.
    if (!Zone.empty()) s6->sin6_scope_id = if_nametoindex(Zone.c_str());
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(static_cast<uint16_t>(Port));
  // With no address, sin_addr stays all zero from the memset (INADDR_ANY), so a ":port" address
  // binds every IPv4 address.
  if (IPLen != 0) {
    auto b = V4Bytes();
    std::memcpy(&s4->sin_addr, b.data(), 4);
  }
  return sizeof(sockaddr_in);
}

UDPAddr UDPAddr::FromSockaddr(const sockaddr* sa) {
  UDPAddr u;
  if (sa->sa_family == AF_INET) {
    // Copied out with memcpy rather than read through a cast pointer, so sa need not be aligned
    // for sockaddr_in.
    sockaddr_in s4;
    std::memcpy(&s4, sa, sizeof s4);
    std::memcpy(u.IP.data(), &s4.sin_addr, 4);
    u.IPLen = 4;
    u.Port = ntohs(s4.sin_port);
  } else if (sa->sa_family == AF_INET6) {
    sockaddr_in6 s6;
    std::memcpy(&s6, sa, sizeof s6);
    std::memcpy(u.IP.data(), &s6.sin6_addr, 16);
    u.IPLen = 16;
    u.Port = ntohs(s6.sin6_port);
    // A scope of 0 means none. An index with no interface name is kept as its decimal number.
    if (s6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(s6.sin6_scope_id, name))
        u.Zone = name;
      else
        u.Zone = std::to_string(s6.sin6_scope_id);
    }
    // Mapped addresses collapse to plain IPv4 and drop any zone, so peers seen on a dual-stack
    // socket compare equal to the same addresses given as IPv4.
    if (u.IsV4Mapped()) {
      auto b = u.V4Bytes();
      u = V4(b[0], b[1], b[2], b[3], u.Port);
    }
  }
  // Any other family returns an empty address with port 0.
  return u;
}

Result<UDPAddr> ResolveUDPAddr(const std::string& hostport) {
  // The last colon splits off the port, so "[::1]:5004" gives host "[::1]" and port "5004".
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return Fail("missing port in address");
  std::string host = hostport.substr(0, colon);
  std::string port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail("too many colons in address");
  }
  if (port.empty()) return Fail("missing port in address");
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // Text that is not a whole number from 0 to 65535 is tried as a UDP service name. This means
  // "65536" fails as "unknown port 65536".
  if (*end != '\0' || p < 0 || p > 65535) {
    // Service names are looked up like host names.
    servent* se = getservbyname(port.c_str(), "udp");
    if (!se) return Fail("unknown port " + port);
    // s_port is in network byte order.
    p = ntohs(static_cast<uint16_t>(se->s_port));
  }
  UDPAddr u;
  u.Port = static_cast<int>(p);
  // An empty host, as in ":5004", leaves IPLen at 0 (no address).
  if (host.empty()) return u;
  std::string zone;
  // The zone is split off before parsing and kept only for a literal IPv6 address; it is dropped
  // for IPv4 literals and looked-up names.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host = host.substr(0, pct);
  }
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    std::memcpy(u.IP.data(), &a4, 4);
    u.IPLen = 4;
    return u;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    std::memcpy(u.IP.data(), &a6, 16);
    u.IPLen = 16;
    u.Zone = zone;
    return u;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return Fail(Format("lookup %s: %s", host.c_str(), gai_strerror(rc)));
  // Prefer an IPv4 answer, as most RTP senders are IPv4.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  int port_keep = u.Port;
  // No service was passed to getaddrinfo, so the returned sockaddr carries port 0 and the parsed
  // port is put back.
  u = UDPAddr::FromSockaddr(pick->ai_addr);
  u.Port = port_keep;
  // Freed only after FromSockaddr has copied from pick, which points into res.
  freeaddrinfo(res);
  return u;
}

StreamDest DestKey(const UDPAddr& dest) {
  StreamDest k;
  if (dest.IPLen == 4) {
    k.Low = LoadU32BE(dest.IP.data());
    k.IPLen = 4;
  } else if (dest.IsV4()) {
    const auto b = dest.V4Bytes();
    k.Low = LoadU32BE(b.data());
    k.IPLen = 4;
  } else if (dest.IPLen == 16) {
    // Big-endian loads keep the bytes in address order: 2001:db8::1 gives High 0x20010db800000000
    // and Low 1.
    k.High = (uint64_t{LoadU32BE(dest.IP.data())} << 32) | LoadU32BE(dest.IP.data() + 4);
    k.Low = (uint64_t{LoadU32BE(dest.IP.data() + 8)} << 32) | LoadU32BE(dest.IP.data() + 12);
    k.IPLen = 16;
  }
  // The port is set even when the address is unknown (IPLen 0).
  k.Port = static_cast<uint16_t>(dest.Port);
  return k;
}

}  // namespace kvor::core
