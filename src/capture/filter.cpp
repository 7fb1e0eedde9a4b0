#include "capture/filter.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>

#include "capture/frame.hpp"
#include "core/format.hpp"
#include "log/logger.hpp"

namespace kvor::capture {

namespace {

// Snapshot length of the dead handles the expression is compiled for: large
// enough for any datagram, as the interface capture's.
constexpr int kFilterSnapLen = 262144;

// The DLT_ value libpcap compiles for, from a LINKTYPE_ value as capture files
// store it: the same number but for raw IP, whose LINKTYPE_ (101) differs
// from the platform's DLT_RAW.
int dltOf(uint32_t linkType) {
  if (linkType == LinkTypeRaw || linkType == LinkTypeRawAlt12 || linkType == LinkTypeRawAlt14) return DLT_RAW;
  return static_cast<int>(linkType);
}

// Compiles expression for dlt; the program, or libpcap's message.
core::Result<bpf_program> compileFor(int dlt, const std::string& expression) {
  pcap_t* dead = pcap_open_dead(dlt, kFilterSnapLen);
  if (dead == nullptr) return core::Fail(core::Format("cannot compile a filter for link type %d", dlt));
  bpf_program prog{};
  const int rc = pcap_compile(dead, &prog, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN);
  std::string message = rc == 0 ? "" : pcap_geterr(dead);
  pcap_close(dead);
  if (rc != 0) return core::Fail(std::move(message));
  return prog;
}

}  // namespace

struct CaptureFilter::Program {
  uint32_t linkType = 0;
  bool compiled = false;  // false: nothing of this link type passes
  bpf_program prog{};
  ~Program() {
    if (compiled) pcap_freecode(&prog);
  }
};

CaptureFilter::CaptureFilter(std::string expression) : expression_(std::move(expression)) {}
CaptureFilter::~CaptureFilter() = default;

core::Result<std::shared_ptr<CaptureFilter>> CaptureFilter::Compile(const std::string& expression) {
  auto prog = compileFor(DLT_EN10MB, expression);
  if (!prog) {
    return core::Fail(
        core::Format("invalid capture filter \"%s\": %s", expression.c_str(), prog.error().what()));
  }
  std::shared_ptr<CaptureFilter> f(new CaptureFilter(expression));
  auto p = std::make_unique<Program>();
  p->linkType = LinkTypeEthernet;
  p->compiled = true;
  p->prog = *prog;
  f->programs_.push_back(std::move(p));
  return f;
}

CaptureFilter::Program* CaptureFilter::programFor(uint32_t linkType) {
  if (last_ != nullptr && last_->linkType == linkType) return last_;
  for (auto& p : programs_) {
    if (p->linkType == linkType) return last_ = p.get();
  }
  auto p = std::make_unique<Program>();
  p->linkType = linkType;
  if (auto prog = compileFor(dltOf(linkType), expression_)) {
    p->compiled = true;
    p->prog = *prog;
  } else {
    log::Warn("Capture filter \"%s\" does not apply to frames of link type %u (%s): they are left out",
              expression_.c_str(), linkType, prog.error().what());
  }
  programs_.push_back(std::move(p));
  return last_ = programs_.back().get();
}

bool CaptureFilter::Matches(uint32_t linkType, std::span<const uint8_t> frame) {
  const Program* p = programFor(linkType);
  if (!p->compiled) return false;
  pcap_pkthdr h{};
  h.caplen = static_cast<bpf_u_int32>(frame.size());
  h.len = h.caplen;
  return pcap_offline_filter(&p->prog, &h, frame.data()) != 0;
}

bool CaptureFilter::MatchesDatagram(const Packet& pkt) {
  // The packet as it travelled: an IPv4 or IPv6 header, a UDP header, the
  // payload. Checksums are left 0: a filter does not read them.
  const bool v6 = pkt.SourceAddr.IPLen == 16 && !pkt.SourceAddr.IsV4Mapped();
  const size_t ipLen = v6 ? 40 : 20;
  const size_t udpLen = 8 + pkt.Data.size();
  scratch_.assign(ipLen + 8, 0);
  uint8_t* ip = scratch_.data();
  auto put16 = [](uint8_t* at, size_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
  };
  // The address as 4 or 16 bytes of the packet's family; zeros when absent
  // or of the other family.
  auto address = [v6](const core::UDPAddr& a, uint8_t* at) {
    if (v6) {
      if (a.IPLen == 16) std::memcpy(at, a.IP.data(), 16);
    } else if (a.IPLen != 0 && a.IsV4()) {
      const auto b = a.V4Bytes();
      std::memcpy(at, b.data(), 4);
    }
  };
  if (v6) {
    ip[0] = 0x60;           // version 6
    put16(ip + 4, udpLen);  // payload length
    ip[6] = 17;             // next header: UDP
    ip[7] = 64;             // hop limit
    address(pkt.SourceAddr, ip + 8);
    address(pkt.DestAddr, ip + 24);
  } else {
    ip[0] = 0x45;                                             // version 4, header length 20
    put16(ip + 2, std::min<size_t>(ipLen + udpLen, 0xFFFF));  // total length
    ip[8] = 64;                                               // TTL
    ip[9] = 17;                                               // protocol: UDP
    address(pkt.SourceAddr, ip + 12);
    address(pkt.DestAddr, ip + 16);
  }
  uint8_t* udp = ip + ipLen;
  put16(udp, static_cast<size_t>(pkt.SourceAddr.Port));
  put16(udp + 2, static_cast<size_t>(pkt.DestAddr.Port));
  put16(udp + 4, std::min<size_t>(udpLen, 0xFFFF));
  scratch_.insert(scratch_.end(), pkt.Data.begin(), pkt.Data.end());
  return Matches(LinkTypeRaw, scratch_);
}

FilteredSource::FilteredSource(std::unique_ptr<Source> inner, std::shared_ptr<CaptureFilter> filter)
    : inner_(std::move(inner)), filter_(std::move(filter)) {}

core::Result<Packet> FilteredSource::ReadPacket(core::Context& ctx) {
  core::Result<Packet> r(std::in_place);
  if (auto st = ReadInto(ctx, *r); !st) return core::Fail(st.error());
  return r;
}

core::Status FilteredSource::ReadInto(core::Context& ctx, Packet& pkt) {
  for (;;) {
    if (auto st = inner_->ReadInto(ctx, pkt); !st) return st;
    if (filter_->MatchesDatagram(pkt)) return {};
    // A file that matches nothing would otherwise be read to its end after a
    // stop; what a live source has already taken in is still looked through.
    if (ctx.Done() && !pkt.MoreQueued) return core::Fail(ctx.Err());
  }
}

}  // namespace kvor::capture
