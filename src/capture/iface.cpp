#include "capture/iface.hpp"

#include <linux/filter.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "capture/frame.hpp"
#include "core/fd.hpp"
#include "core/format.hpp"
#include "core/time.hpp"
#include "log/logger.hpp"
#include "rtp/header.hpp"

namespace kvor::capture {

namespace {

constexpr std::string_view kIfacePrefix = "iface://";
// Whole frames: the largest IP datagram (65535 bytes) behind any link-layer
// header. Not more: the kernel's capture blocks are sized to hold one frame
// of this length, and larger blocks leave fewer of them in the buffer.
constexpr int kSnapLen = 65535 + 128;
// Longest a captured frame waits in the kernel before it is handed over:
// the kernel fills blocks of frames and hands a block over when it is full
// or this old. A block handed over holds what came until then, so a shorter
// wait leaves fewer frames in each block of the buffer (16 blocks in 2 MiB):
// at 100,000 frames/s, 1 ms left the reader 16 ms before the buffer was
// full, 10 ms leaves it 70. (libpcap's immediate mode would hand over each
// frame, but in fixed slots each as large as the snapshot length: a few
// dozen frames in a 2 MiB buffer, dropped by the hundred in a burst.)
constexpr int kDeliveryMs = 10;
// Frames taken from the capture per read.
constexpr int kBatch = 64;
// The smallest buffer a batch is copied into: a full-size Ethernet frame.
constexpr size_t kMinBatchBytes = 1536;

}  // namespace

struct IfaceCapture::Handle {
  pcap_t* p = nullptr;
  int fd = -1;
  uint32_t linkType = 0;
  bool nanoseconds = false;  // the timestamps' fraction counts nanoseconds
  ~Handle() {
    if (p != nullptr) pcap_close(p);
  }
};

IfaceCapture::IfaceCapture(std::string name, int64_t bufferSize, std::string filter)
    : name_(std::move(name)), bufferSize_(bufferSize), filter_(std::move(filter)) {}

IfaceCapture::~IfaceCapture() = default;

core::Result<std::unique_ptr<IfaceCapture>> NewIfaceCapture(const std::string& source, int64_t bufferSize,
                                                            const std::string& filter) {
  std::string name = source.starts_with(kIfacePrefix) ? source.substr(kIfacePrefix.size()) : source;
  if (name.empty())
    return core::Fail(core::Format("invalid interface source %s: no interface name", source.c_str()));
  return std::unique_ptr<IfaceCapture>(new IfaceCapture(std::move(name), bufferSize, filter));
}

std::string IfaceCapture::Address() const { return std::string(kIfacePrefix) + name_; }

namespace {

// Whether the network interface called name is a loopback device.
bool isLoopback(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return false;
  core::FD fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(fd.Get(), SIOCGIFFLAGS, &req) != 0) return false;
  return (req.ifr_flags & IFF_LOOPBACK) != 0;
}

// On a loopback device the kernel hands a capture every datagram twice, as
// sent and as received, and libpcap throws the sent copy away after it has
// taken its room in the capture buffer. This gives the kernel a filter that
// keeps only the received copy (and what the capture filter keeps of it), so
// the buffer holds twice as many datagrams and half the frames are never
// copied. libpcap's own filter stays as it is: it also filters, in the
// program, frames the kernel took before its filter was set, and it cannot
// tell the copies apart there. Without it, the capture is what it was.
void keepReceivedCopies(pcap_t* p, const std::string& filter) {
  // The expression compiled alone already, so it is whole within the
  // parentheses.
  const std::string expression = filter.empty() ? std::string("inbound") : "inbound and (" + filter + ")";
  bpf_program prog{};
  if (pcap_compile(p, &prog, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    log::Debug("no filter for received copies only: %s", pcap_geterr(p));
    return;
  }
  static_assert(sizeof(bpf_insn) == sizeof(sock_filter));
  sock_fprog kernel{static_cast<unsigned short>(prog.bf_len), reinterpret_cast<sock_filter*>(prog.bf_insns)};
  if (::setsockopt(pcap_fileno(p), SOL_SOCKET, SO_ATTACH_FILTER, &kernel, sizeof kernel) != 0)
    log::Debug("no filter for received copies only: %s", std::strerror(errno));
  pcap_freecode(&prog);
}

// The capture's own error text, or the status's where it has none.
std::string pcapMessage(pcap_t* p, int status) {
  const char* text = pcap_geterr(p);
  if (text != nullptr && *text != '\0') return text;
  return pcap_statustostr(status);
}

}  // namespace

core::Status IfaceCapture::Start(core::Context& /*ctx*/) {
  if (handle_) return core::Fail("interface capture already started");
  const std::string where = Address();
  // Activated with the settings asked for; promiscuous mode is dropped where
  // the capture may run but not promiscuously.
  auto activate = [&](bool promiscuous, int& status) -> pcap_t* {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_create(name_.c_str(), errbuf);
    if (p == nullptr) {
      status = PCAP_ERROR;
      log::Debug("pcap_create %s: %s", name_.c_str(), errbuf);
      return nullptr;
    }
    pcap_set_snaplen(p, kSnapLen);
    pcap_set_promisc(p, promiscuous ? 1 : 0);
    pcap_set_timeout(p, kDeliveryMs);
    if (bufferSize_ > 0) pcap_set_buffer_size(p, static_cast<int>(std::min<int64_t>(bufferSize_, INT_MAX)));
    (void)pcap_set_tstamp_precision(p, PCAP_TSTAMP_PRECISION_NANO);
    status = pcap_activate(p);
    return p;
  };
  auto h = std::make_unique<Handle>();
  int status = 0;
  h->p = activate(true, status);
  if (h->p == nullptr) return core::Fail(core::Format("failed to capture on %s", where.c_str()));
  if (status == PCAP_ERROR_PROMISC_PERM_DENIED) {
    log::Warn("Capturing on %s without promiscuous mode: %s", where.c_str(),
              pcapMessage(h->p, status).c_str());
    pcap_close(h->p);
    h->p = activate(false, status);
    if (h->p == nullptr) return core::Fail(core::Format("failed to capture on %s", where.c_str()));
  }
  if (status < 0) {
    const std::string why = pcapMessage(h->p, status);
    switch (status) {
      case PCAP_ERROR_PERM_DENIED:
        return core::Fail(core::Format("capturing on %s needs the CAP_NET_RAW capability (or root): %s",
                                       where.c_str(), why.c_str()));
      case PCAP_ERROR_NO_SUCH_DEVICE:
        return core::Fail(core::Format("interface %s not found: no such network interface", name_.c_str()));
      case PCAP_ERROR_IFACE_NOT_UP:
        return core::Fail(core::Format("interface %s is not up: %s", name_.c_str(), why.c_str()));
      default:
        return core::Fail(core::Format("failed to capture on %s: %s", where.c_str(), why.c_str()));
    }
  }
  if (status == PCAP_WARNING_PROMISC_NOTSUP) {
    log::Debug("%s does not support promiscuous mode", where.c_str());
  } else if (status > 0) {
    log::Warn("Capturing on %s: %s", where.c_str(), pcapMessage(h->p, status).c_str());
  }

  if (!filter_.empty()) {
    bpf_program prog{};
    if (pcap_compile(h->p, &prog, filter_.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      return core::Fail(
          core::Format("invalid capture filter \"%s\": %s", filter_.c_str(), pcap_geterr(h->p)));
    }
    const int rc = pcap_setfilter(h->p, &prog);
    pcap_freecode(&prog);
    if (rc != 0) {
      return core::Fail(
          core::Format("failed to set capture filter on %s: %s", where.c_str(), pcap_geterr(h->p)));
    }
  }
  if (isLoopback(name_)) keepReceivedCopies(h->p, filter_);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  if (pcap_setnonblock(h->p, 1, errbuf) != 0)
    return core::Fail(core::Format("failed to capture on %s: %s", where.c_str(), errbuf));
  h->fd = pcap_get_selectable_fd(h->p);
  if (h->fd < 0)
    return core::Fail(core::Format("failed to capture on %s: no descriptor to wait on", where.c_str()));
  h->linkType = static_cast<uint32_t>(pcap_datalink(h->p));
  h->nanoseconds = pcap_get_tstamp_precision(h->p) == PCAP_TSTAMP_PRECISION_NANO;
  handle_ = std::move(h);
  log::Info("Capturing on %s", where.c_str());
  return {};
}

// Takes what the capture holds, up to kBatch frames, into one buffer that
// their packets share. Each frame is copied once, straight into a buffer
// sized after the recent batches (half as large again, so a packet held keeps
// little more than its batch alive); a frame that does not fit what is left
// of it goes into gather_, and then the batch is put together again in a
// buffer of its own size.
core::Status IfaceCapture::readBatch() {
  frames_.clear();
  gather_.clear();
  next_ = 0;
  // A fresh buffer each batch: packets of the last one may still be held.
  const size_t capacity = std::max(batchBytes_ + batchBytes_ / 2, kMinBatchBytes);
  std::shared_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  struct Fill {
    IfaceCapture* self;
    uint8_t* at;
    size_t capacity;
    size_t used;
  } fill{this, buffer.get(), capacity, 0};
  auto collect = [](u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto* f = reinterpret_cast<Fill*>(user);
    IfaceCapture* c = f->self;
    Frame frame;
    frame.length = h->caplen;
    const int64_t fraction = c->handle_->nanoseconds ? h->ts.tv_usec : int64_t{h->ts.tv_usec} * 1000;
    frame.at = core::FromUnix(h->ts.tv_sec, fraction);
    if (c->gather_.empty() && f->capacity - f->used >= h->caplen) {
      frame.offset = f->used;
      std::memcpy(f->at + f->used, bytes, h->caplen);
      f->used += h->caplen;
    } else {
      // Past the buffer: the rest of the batch is gathered, after the
      // frames already in the buffer.
      frame.offset = f->used + c->gather_.size();
      c->gather_.insert(c->gather_.end(), bytes, bytes + h->caplen);
    }
    c->frames_.push_back(frame);
  };
  const int n = pcap_dispatch(handle_->p, kBatch, collect, reinterpret_cast<u_char*>(&fill));
  if (n < 0) {
    return core::Fail(core::Format("read %s: %s", Address().c_str(), pcapMessage(handle_->p, n).c_str()));
  }
  if (frames_.empty()) return {};
  const size_t total = fill.used + gather_.size();
  // The recent batches' size: the largest, forgotten by an eighth a batch.
  batchBytes_ = std::max(total, batchBytes_ - batchBytes_ / 8);
  if (!gather_.empty()) {
    std::shared_ptr<uint8_t[]> whole(new uint8_t[total]);
    std::memcpy(whole.get(), buffer.get(), fill.used);
    std::memcpy(whole.get() + fill.used, gather_.data(), gather_.size());
    buffer = std::move(whole);
  }
  batch_ = std::move(buffer);
  // The kernel's stamps (wall clock) go onto the steady timeline as a UDP
  // socket's do (core::SteadyStamp), so a step of the system clock changes no
  // spacing, and retirement and the report's span use the same clock.
  const core::TimePoint wallNow = core::Now();
  const core::TimePoint steadyNow = core::SteadyNow();
  for (Frame& f : frames_) f.at = core::SteadyStamp(f.at, wallNow, steadyNow);
  return {};
}

core::Result<Packet> IfaceCapture::ReadPacket(core::Context& ctx) {
  core::Result<Packet> r(std::in_place);
  if (auto st = ReadInto(ctx, *r); !st) return core::Fail(st.error());
  return r;
}

core::Status IfaceCapture::ReadInto(core::Context& ctx, Packet& p) {
  if (!handle_) return core::Fail("interface capture is not open");
  // An ended context stops the wait, not the reading of what has arrived.
  for (bool wait = false;; wait = true) {
    if (next_ < frames_.size()) {
      const Frame& f = frames_[next_++];
      const std::span<const uint8_t> frame(batch_.get() + f.offset, f.length);
      p.TCP = false;
      if (auto st = tcpSegments_ ? ExtractUDPOrTCP(handle_->linkType, frame, p)
                                 : ExtractUDP(handle_->linkType, frame, p);
          !st) {
        return st;
      }
      // The packets of a batch share its buffer: a packet read into again
      // keeps its hold instead of taking a new one.
      if (p.Owner.get() != batch_.get()) p.Owner = batch_;
      p.ReceivedAt = f.at;
      p.Kind = p.TCP ? core::PacketKind::Other : rtp::ClassifyPacket(p.Data);
      p.MoreQueued = next_ < frames_.size();
      return {};
    }
    if (wait) {
      if (ctx.Done()) return core::Fail(ctx.Err());
      if (auto st = core::WaitReadable(handle_->fd, ctx); !st) return st;
    }
    if (auto st = readBatch(); !st) return st;
  }
}

void IfaceCapture::SetTCPSegments(bool on) { tcpSegments_ = on; }

std::optional<uint64_t> IfaceCapture::CaptureDrops() const {
  if (!handle_) return std::nullopt;
  pcap_stat ps{};
  if (pcap_stats(handle_->p, &ps) != 0) return std::nullopt;
  return uint64_t{ps.ps_drop} + uint64_t{ps.ps_ifdrop};
}

core::Status IfaceCapture::Close() {
  frames_.clear();
  next_ = 0;
  batch_.reset();
  handle_.reset();
  return {};
}

}  // namespace kvor::capture
