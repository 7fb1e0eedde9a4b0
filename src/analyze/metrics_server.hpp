// MetricsServer: Prometheus metrics of a running inspect over HTTP.
//
// Listen binds the address given on the command line (before any source is
// opened, so a port already in use is a set-up error) and serves
// GET /metrics on a thread of its own; every other path answers 404. The
// thread that reads the source hands it a fresh snapshot now and then
// (Publish: a pointer swap under a short lock); each scrape encodes the latest
// snapshot on the server's thread, so the packet path never waits for a
// scrape.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "output/stats.hpp"

namespace httplib {
class Server;
}

namespace kvor::analyze {

class MetricsServer {
 public:
  // Binds hostport ("127.0.0.1:9100", "[::1]:9100", ":9100" for every IPv4
  // address) and starts serving. Errors: "invalid metrics address ...", or
  // "failed to serve metrics on ADDR: bind: <reason>".
  static core::Result<std::unique_ptr<MetricsServer>> Listen(const std::string& hostport);

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer();  // stops serving

  // The latest snapshot, from the reading thread. A stream keeps the payload
  // type it was first published with as its label, so an interleaved
  // telephone-event packet does not start a new series, and its lost count
  // never goes down (a packet counted lost that arrives late), so it stays a
  // counter.
  void Publish(output::RTPStats stats);

  // The address served, as bound ("127.0.0.1:9100").
  const std::string& Address() const { return address_; }

 private:
  MetricsServer() = default;
  std::shared_ptr<const output::RTPStats> latest() const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string address_;

  mutable std::mutex mu_;  // guards latest_ only
  std::shared_ptr<const output::RTPStats> latest_;

  // Reading thread only: what each stream was first published with.
  struct Published {
    uint8_t PayloadType = 0;
    int64_t Lost = 0;
  };
  std::map<std::pair<uint32_t, std::string>, Published> streams_;
};

}  // namespace kvor::analyze
