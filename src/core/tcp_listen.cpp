/*
 * Opens a nonblocking TCP listening socket on a given address and reports each failing system call
 * by name with its errno.
 */
#include "core/tcp_listen.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace kvor::core {

Result<FD> ListenTCP(const UDPAddr& addr) {
  sockaddr_storage ss{};
  const socklen_t len = addr.ToSockaddr(ss);
  // The family comes from the converted address, so a 4-byte or IPv4-mapped address opens an IPv4
  // socket and a true IPv6 address an IPv6 one.
  FD fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.Valid()) return Fail(SystemError("socket", errno));
  const int yes = 1;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
    return Fail(SystemError("setsockopt", errno));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return Fail(SystemError("bind", errno));
  if (::listen(fd.Get(), SOMAXCONN) != 0) return Fail(SystemError("listen", errno));
  return fd;
}

}  // namespace kvor::core
