#include "output/metrics_server.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "core/tcp_listen.hpp"
#include "core/udp_addr.hpp"
#include "output/prometheus.hpp"

namespace kvor::output {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections accepted at most per turn of the loop, so a flood of new
// connections does not starve the ones already open.
constexpr int kAcceptsPerTurn = 64;
// Reads of kReadChunk bytes at most per connection per turn, so a client
// that keeps sending after its answer (read and dropped) does not starve the
// others.
constexpr int kReadsPerTurn = 16;
constexpr size_t kReadChunk = 4096;
// Pause of accepting after the process ran out of descriptors, so that a
// listener that stays readable does not spin the loop.
constexpr std::chrono::milliseconds kAcceptPause{100};

// The status of an answer with its reason phrase.
struct HttpStatus {
  int Code;
  const char* Reason;
};
constexpr HttpStatus kOK{200, "OK"};
constexpr HttpStatus kBadRequest{400, "Bad Request"};
constexpr HttpStatus kNotFound{404, "Not Found"};
constexpr HttpStatus kMethodNotAllowed{405, "Method Not Allowed"};
constexpr HttpStatus kPayloadTooLarge{413, "Payload Too Large"};
constexpr HttpStatus kHeadTooLarge{431, "Request Header Fields Too Large"};

// What a request head asks for.
struct Request {
  HttpStatus Answer;
  bool Head = false;  // HEAD: the answer's head without its body
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);  // letters and '-' alike
         });
}

// The offset just past the blank line that ends a request head in in (lines
// end in CRLF or a bare LF), or npos while it has not arrived.
size_t headEnd(std::string_view in) {
  for (size_t i = in.find('\n'); i != std::string_view::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// The answer to a whole request head (request line and header fields, up to
// and including its blank line).
Request route(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < head.size();) {
    size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  if (lines.empty()) return {kBadRequest};

  // request-line = method SP request-target SP HTTP-version
  const std::string_view line = lines[0];
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return {kBadRequest};
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (target.empty() || !version.starts_with("HTTP/1.") || version.size() != 8) return {kBadRequest};

  bool body = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view field = lines[i];
    if (field.empty()) break;  // the blank line
    const size_t colon = field.find(':');
    // No whitespace before the colon, and no folded continuation lines.
    if (colon == 0 || colon == std::string_view::npos ||
        field.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return {kBadRequest};
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim(field.substr(colon + 1));
    if (equalsIgnoreCase(name, "Content-Length")) {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return {kBadRequest};
      if (value.find_first_not_of('0') != std::string_view::npos) body = true;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      body = true;
    }
  }

  const bool get = method == "GET", isHead = method == "HEAD";
  if (!get && !isHead) return {kMethodNotAllowed};
  if (body) return {kPayloadTooLarge, isHead};
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") return {kNotFound, isHead};
  return {kOK, isHead};
}

// One client connection, from its accept to its close.
struct Conn {
  enum class Phase {
    Reading,   // the request head is arriving
    Writing,   // the answer is going out
    Lingering  // answered; what the client still sends is dropped until it closes
  };
  core::FD Fd;
  Phase State = Phase::Reading;
  SteadyClock::time_point Deadline;
  std::string In;                           // the request head so far, at most kMaxRequestHead
  std::string Head;                         // the answer's status line and fields
  std::shared_ptr<const std::string> Body;  // null: none
  size_t Sent = 0;                          // bytes of Head then Body written
  bool Closed = false;

  size_t Total() const { return Head.size() + (Body ? Body->size() : 0); }
};

}  // namespace

core::Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& hostport) {
  auto addr = core::ResolveUDPAddr(hostport);
  if (!addr) return core::Fail(core::Error::wrap("invalid metrics address " + hostport, addr.error()));
  if (addr->Port <= 0 || addr->Port > 65535) {
    return core::Fail(core::Error("invalid metrics address " + hostport + ": port must be 1 to 65535"));
  }
  if (addr->IPLen == 0) addr->IP = {0, 0, 0, 0}, addr->IPLen = 4;

  std::unique_ptr<MetricsServer> m(new MetricsServer());
  m->address_ = addr->String();
  m->latest_ = std::make_shared<const RTPStats>();
  auto listener = core::ListenTCP(*addr);
  if (!listener)
    return core::Fail(core::Error::wrap("failed to serve metrics on " + m->address_, listener.error()));
  m->listener_ = std::move(*listener);
  m->wake_ = core::FD(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!m->wake_.Valid()) {
    return core::Fail(
        core::Error::wrap("failed to serve metrics on " + m->address_, core::SystemError("eventfd", errno)));
  }
  // The server's thread takes no signal: SIGINT and SIGTERM are for the run's
  // watcher, and a thread that left them unblocked would let the default
  // action end the process.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  MetricsServer* self = m.get();
  m->thread_ = std::thread([self] { self->serve(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return m;
}

MetricsServer::~MetricsServer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }
}

std::shared_ptr<const RTPStats> MetricsServer::latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

void MetricsServer::Publish(RTPStats stats) {
  std::map<StreamKey, Published> kept;
  for (SSRCStats& s : stats.Sessions) {
    StreamKey key{s.SSRC, s.Destination.IPLen != 0 ? s.Destination.String() : "",
                  core::UnixNanos(s.FirstSeen)};
    auto old = streams_.find(key);
    Published p = old != streams_.end() ? old->second : Published{s.PayloadType, 0};
    s.PayloadType = p.PayloadType;
    p.Lost = std::max(p.Lost, s.LostPackets);
    s.LostPackets = p.Lost;
    kept.emplace(std::move(key), p);
  }
  streams_.swap(kept);
  totalLost_ = std::max(totalLost_, stats.Anomalies.TotalLost);
  stats.Anomalies.TotalLost = totalLost_;
  auto next = std::make_shared<const RTPStats>(std::move(stats));
  std::lock_guard lock(mu_);
  latest_.swap(next);
  // The previous snapshot is released after the lock, when next goes out of
  // scope (or by the last scrape that still holds it).
}

void MetricsServer::serve() {
  std::vector<Conn> conns;
  conns.reserve(kMaxConnections);
  std::vector<pollfd> fds;
  SteadyClock::time_point acceptPausedUntil{};
  // The exposition of the latest snapshot, encoded once for every scrape of it.
  std::shared_ptr<const RTPStats> encodedFrom;
  std::shared_ptr<const std::string> encoded;

  const auto drop = [](Conn& c) {
    c.Fd.Reset();
    c.Closed = true;
  };

  // Writes what the socket takes of c's answer; once all is out, stops
  // writing and lingers.
  const auto send = [&](Conn& c, SteadyClock::time_point now) {
    while (c.Sent < c.Total()) {
      iovec iov[2];
      int n = 0;
      if (c.Sent < c.Head.size()) iov[n++] = {c.Head.data() + c.Sent, c.Head.size() - c.Sent};
      if (c.Body) {
        const size_t at = c.Sent > c.Head.size() ? c.Sent - c.Head.size() : 0;
        if (at < c.Body->size()) iov[n++] = {const_cast<char*>(c.Body->data()) + at, c.Body->size() - at};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      const ssize_t w = ::sendmsg(c.Fd.Get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c);
        return;
      }
      c.Sent += static_cast<size_t>(w);
    }
    ::shutdown(c.Fd.Get(), SHUT_WR);
    c.State = Conn::Phase::Lingering;
    c.Deadline = now + kLingerDeadline;
    c.Head = {};
    c.Body.reset();
    c.In = {};
  };

  const auto answer = [&](Conn& c, Request r, SteadyClock::time_point now) {
    std::string type = "text/plain; charset=utf-8";
    std::shared_ptr<const std::string> body;
    if (r.Answer.Code == 200) {
      if (auto snap = latest(); snap != encodedFrom) {
        encoded = std::make_shared<const std::string>(EncodePrometheus(*snap));
        encodedFrom = std::move(snap);
      }
      body = encoded;
      if (auto process = core::ReadProcessStats())
        body = std::make_shared<const std::string>(*encoded + EncodeProcessMetrics(*process));
      type = kPrometheusContentType;
    } else {
      body = std::make_shared<const std::string>(std::string(r.Answer.Reason) + "\n");
    }
    c.Head = core::Format("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n", r.Answer.Code,
                          r.Answer.Reason, type.c_str(), body->size());
    if (r.Answer.Code == 405) c.Head += "Allow: GET, HEAD\r\n";
    c.Head += "Connection: close\r\n\r\n";
    if (!r.Head) c.Body = std::move(body);
    c.State = Conn::Phase::Writing;
    c.Deadline = now + kResponseDeadline;
    c.In = {};
    send(c, now);
  };

  // Reads what c's socket holds: the request head while it arrives, then
  // drops whatever follows.
  const auto receive = [&](Conn& c, SteadyClock::time_point now) {
    char buf[kReadChunk];
    for (int i = 0; i < kReadsPerTurn && !c.Closed && c.State != Conn::Phase::Writing; ++i) {
      const ssize_t n = ::recv(c.Fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return drop(c);  // the client closed (or the connection broke)
      if (c.State == Conn::Phase::Lingering) continue;
      const size_t old = c.In.size();
      c.In.append(buf, std::min(static_cast<size_t>(n), kMaxRequestHead - old));
      // The blank line may straddle the previous read.
      const size_t from = old >= 3 ? old - 3 : 0;
      if (const size_t end = headEnd(std::string_view(c.In).substr(from)); end != std::string_view::npos) {
        answer(c, route(std::string_view(c.In).substr(0, from + end)), now);
      } else if (c.In.size() >= kMaxRequestHead) {
        answer(c, {kHeadTooLarge}, now);
      }
    }
  };

  for (;;) {
    auto now = SteadyClock::now();
    fds.clear();
    fds.push_back({wake_.Get(), POLLIN, 0});
    const bool accepting = now >= acceptPausedUntil;
    fds.push_back({accepting ? listener_.Get() : -1, POLLIN, 0});
    auto wakeAt = accepting ? SteadyClock::time_point::max() : acceptPausedUntil;
    for (const Conn& c : conns) {
      fds.push_back({c.Fd.Get(), static_cast<short>(c.State == Conn::Phase::Writing ? POLLOUT : POLLIN), 0});
      wakeAt = std::min(wakeAt, c.Deadline);
    }
    int timeoutMs = -1;
    if (wakeAt != SteadyClock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      // Nothing here can make poll fail but a lack of memory: wait a moment.
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    if (fds[0].revents != 0) return;  // stopping
    now = SteadyClock::now();

    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      const short ev = fds[i + 2].revents;
      if (ev == 0) continue;
      if (c.State == Conn::Phase::Writing) {
        if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
          drop(c);
        } else {
          send(c, now);
        }
      } else {
        receive(c, now);  // a hang-up or error shows there as the end of input
      }
    }
    for (Conn& c : conns) {
      if (!c.Closed && now >= c.Deadline) drop(c);
    }
    std::erase_if(conns, [](const Conn& c) { return c.Closed; });

    if (fds[1].revents == 0) continue;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // EAGAIN: none left. EMFILE and the like: none can be taken for
        // now; the clients wait in the backlog.
        if (errno != EAGAIN && errno != EWOULDBLOCK) acceptPausedUntil = now + kAcceptPause;
        break;
      }
      if (conns.size() >= kMaxConnections) {
        // Make room: the oldest connection not being answered, else the oldest.
        auto victim = std::find_if(conns.begin(), conns.end(),
                                   [](const Conn& c) { return c.State != Conn::Phase::Writing; });
        if (victim == conns.end()) victim = conns.begin();
        conns.erase(victim);
      }
      Conn& c = conns.emplace_back();
      c.Fd = core::FD(fd);
      c.Deadline = now + kRequestDeadline;
      // The request is usually there already: answer it now.
      receive(c, now);
      if (c.Closed) conns.pop_back();
    }
  }
}

}  // namespace kvor::output
