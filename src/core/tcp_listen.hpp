// A listening TCP socket for a server that serves many clients from one
// thread: nonblocking, close-on-exec, address reuse on.
#pragma once

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/udp_addr.hpp"

namespace kvor::core {

// Binds addr (an IPv4 or IPv6 address and port) and listens. SO_REUSEADDR is
// set so that a restart binds while the previous run's connections wait out
// TIME_WAIT; SO_REUSEPORT is not, so a second listener on the same port is an
// error ("bind: address already in use"), not a silent share. Errors:
// "socket: ...", "bind: ...", "listen: ...".
Result<FD> ListenTCP(const UDPAddr& addr);

}  // namespace kvor::core
