// A plain HTTP client for tests of the metrics endpoint: its own socket code,
// so a test can send any bytes (a malformed head, a slow request) and see
// exactly what comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kvor::testing {

struct HttpReply {
  int Status = 0;    // from the status line
  std::string Head;  // status line and header fields, without the blank line
  std::string Body;  // everything after the blank line, up to the server's close
};

// A TCP connection to 127.0.0.1:port (blocking), or -1; the caller closes it.
int ConnectTCP(uint16_t port);

// Reads from fd until the peer closes (or an error, or limit), and parses the
// answer; none when no status line arrived.
std::optional<HttpReply> ReadReply(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Sends request (the raw bytes) on a fresh connection and reads the answer.
std::optional<HttpReply> HttpExchange(uint16_t port, const std::string& request,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

// GET path over HTTP/1.0 (so the answer ends with the connection).
std::optional<HttpReply> HttpGet(uint16_t port, const std::string& path,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kvor::testing
