// MetricsServer: Prometheus metrics of a running inspect over HTTP.
//
// Listen binds the address given on the command line (before any source is
// opened, so a port already in use is a set-up error) and serves from one
// thread of its own, which polls nonblocking sockets: no client, however
// slow, holds up another. The thread that reads the source hands it a fresh
// snapshot now and then (Publish: a pointer swap under a short lock); the
// server's thread encodes the latest snapshot once per snapshot, outside the
// lock, so the packet path never waits for a scrape.
//
// What the server answers, to any client, whatever the others do:
//   - GET and HEAD of /metrics (a query string is ignored): 200 with the
//     exposition; any other path 404, any other method 405; a request head
//     that is not HTTP/1.x 400. No body is accepted: a request that announces
//     one (Content-Length above 0, Transfer-Encoding) gets 413, a head longer
//     than kMaxRequestHead 431. Every answer closes the connection.
//   - A client has kRequestDeadline from its connection to send the whole
//     request head (a deadline, not a timeout per byte), and kResponseDeadline
//     to take the answer; then it is closed. After the answer the server stops
//     writing and discards what the client still sends, for at most
//     kLingerDeadline, so the answer is not lost to a reset.
//   - At most kMaxConnections at once: a new connection beyond that closes the
//     oldest one that is not being answered (or, when all are, the oldest).
// Memory stays bounded whatever clients send: at most kMaxRequestHead bytes
// kept per connection, and answers share one encoded snapshot (the process
// metrics, read from /proc at each scrape, are added to it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "output/stats.hpp"

namespace kvor::output {

inline constexpr size_t kMaxRequestHead = 8 * 1024;
inline constexpr size_t kMaxConnections = 64;
inline constexpr std::chrono::milliseconds kRequestDeadline{2000};
// Prometheus's default scrape timeout: an answer taken more slowly is of no use.
inline constexpr std::chrono::milliseconds kResponseDeadline{10000};
inline constexpr std::chrono::milliseconds kLingerDeadline{1000};

class MetricsServer {
 public:
  // Binds hostport ("127.0.0.1:9100", "[::1]:9100", ":9100" for every IPv4
  // address) and starts serving. Errors: "invalid metrics address ...", or
  // "failed to serve metrics on ADDR: bind: <reason>".
  static core::Result<std::unique_ptr<MetricsServer>> Listen(const std::string& hostport);

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer();  // stops serving and closes every connection

  // The latest snapshot, from the reading thread. A stream keeps the payload
  // type it was first published with as its label, so an interleaved
  // telephone-event packet does not start a new series, and its lost count
  // never goes down (a packet counted lost that arrives late), so it stays a
  // counter; the run's total of lost packets never goes down either. What is
  // kept per stream is dropped with the stream (retired streams are not in
  // the snapshot), so it stays as large as the active streams.
  void Publish(RTPStats stats);

  // The address served, as bound ("127.0.0.1:9100").
  const std::string& Address() const { return address_; }

 private:
  MetricsServer() = default;
  std::shared_ptr<const RTPStats> latest() const;
  void serve();  // the server's thread

  core::FD listener_;
  core::FD wake_;  // an eventfd: written once to stop the server's thread
  std::thread thread_;
  std::string address_;

  mutable std::mutex mu_;  // guards latest_ only
  std::shared_ptr<const RTPStats> latest_;

  // Reading thread only: what each stream was first published with, by
  // SSRC, destination and first packet (a stream that comes back after its
  // retirement is a new one); and the highest total of lost packets.
  struct Published {
    uint8_t PayloadType = 0;
    int64_t Lost = 0;
  };
  using StreamKey = std::tuple<uint32_t, std::string, int64_t>;
  std::map<StreamKey, Published> streams_;
  int64_t totalLost_ = 0;
};

}  // namespace kvor::output
