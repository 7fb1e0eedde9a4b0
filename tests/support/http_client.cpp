/*
 * A blocking loopback TCP client. HttpExchange opens a connection with ConnectTCP, sends the raw
 * request with one send, and hands the socket to ReadReply. ReadReply gathers bytes until the peer
 * closes or the deadline passes, then splits them into status, head and body. HttpGet builds a
 * minimal HTTP/1.0 request so that the server closes after answering.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kvor::testing {

int ConnectTCP(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpReply> ReadReply(int fd, std::chrono::milliseconds limit) {
  std::string in;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is recomputed on each pass, so several polls together stay within limit. A
    // poll timeout, a close or an error ends the loop with whatever arrived so far.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A recv interrupted by a signal is retried rather than taken as the end of the reply.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  const size_t blank = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.") || in.size() < 12 || blank == std::string::npos) return std::nullopt;
  HttpReply r;
  // The status is the three characters after the version and space. In "HTTP/1.0 200 OK" bytes 9
  // to 11 give 200, and the size check above ensures they exist.
  r.Status = std::atoi(in.substr(9, 3).c_str());
  r.Head = in.substr(0, blank);
  r.Body = in.substr(blank + 4);
  return r;
}

std::optional<HttpReply> HttpExchange(uint16_t port, const std::string& request,
                                      std::chrono::milliseconds limit) {
  const int fd = ConnectTCP(port);
  if (fd < 0) return std::nullopt;
  std::optional<HttpReply> r;
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process. A
  // short send gives no reply at all.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    r = ReadReply(fd, limit);
  }
  ::close(fd);
  return r;
}

std::optional<HttpReply> HttpGet(uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  return HttpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", limit);
}

}  // namespace kvor::testing
