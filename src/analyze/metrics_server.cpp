#include "analyze/metrics_server.hpp"

#include <httplib.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "core/udp_addr.hpp"
#include "output/prometheus.hpp"

namespace kvor::analyze {

core::Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& hostport) {
  auto addr = core::ResolveUDPAddr(hostport);
  if (!addr) return core::Fail(core::Error::wrap("invalid metrics address " + hostport, addr.error()));
  if (addr->Port <= 0 || addr->Port > 65535) {
    return core::Fail(core::Error("invalid metrics address " + hostport + ": port must be 1 to 65535"));
  }
  std::string host = addr->IPLen == 0 ? "0.0.0.0" : addr->IPString();
  if (addr->IPLen == 0) addr->IP = {0, 0, 0, 0}, addr->IPLen = 4;

  std::unique_ptr<MetricsServer> m(new MetricsServer());
  m->address_ = addr->String();
  m->latest_ = std::make_shared<const output::RTPStats>();
  m->server_ = std::make_unique<httplib::Server>();
  // Scrapes are rare and short: one worker instead of one per core.
  m->server_->new_task_queue = [] { return new httplib::ThreadPool(1); };
  // The library's default also sets SO_REUSEPORT, which would let a second
  // probe share the port silently; only SO_REUSEADDR (a restart while old
  // connections wait out TIME_WAIT) is wanted.
  m->server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  MetricsServer* self = m.get();
  m->server_->Get("/metrics", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(output::EncodePrometheus(*self->latest()), output::kPrometheusContentType);
  });

  errno = 0;
  if (!m->server_->bind_to_port(host, addr->Port)) {
    // The library does not return the reason; errno still holds the failed
    // bind's or listen's.
    const int e = errno;
    if (e == 0) return core::Fail("failed to serve metrics on " + m->address_ + ": cannot listen");
    return core::Fail(
        core::Error::wrap("failed to serve metrics on " + m->address_, core::SystemError("bind", e)));
  }
  // The server's threads (this one and the workers it starts) take no
  // signal: SIGINT and SIGTERM are for the run's watcher, and a thread that
  // left them unblocked would let the default action end the process.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  m->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return m;
}

MetricsServer::~MetricsServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const output::RTPStats> MetricsServer::latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

void MetricsServer::Publish(output::RTPStats stats) {
  for (output::SSRCStats& s : stats.Sessions) {
    const std::string dest = s.Destination.IPLen != 0 ? s.Destination.String() : "";
    auto [it, fresh] = streams_.try_emplace({s.SSRC, dest}, Published{s.PayloadType, 0});
    s.PayloadType = it->second.PayloadType;
    it->second.Lost = std::max(it->second.Lost, s.LostPackets);
    s.LostPackets = it->second.Lost;
  }
  auto next = std::make_shared<const output::RTPStats>(std::move(stats));
  std::lock_guard lock(mu_);
  latest_.swap(next);
  // The previous snapshot is released after the lock, when next goes out of
  // scope (or by the last scrape that still holds it).
}

}  // namespace kvor::analyze
