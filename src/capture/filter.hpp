// CaptureFilter: a capture filter in libpcap's filter syntax ("udp port
// 5004", "host 10.0.0.1 and not vlan"), applied to frames this program reads
// itself: records of capture files and of standard input, and the datagrams
// of sources that have no frames (UDP sockets, rtpdump records), which are
// shown to the filter as the raw IP packets they travelled in. An interface
// capture compiles the expression into the kernel instead (capture/iface.hpp).
//
// The expression is compiled with libpcap (pcap_compile over a dead handle of
// the frame's link type) once per link type met, and run per frame with
// pcap_offline_filter. Sources without --filter have no filter at all: their
// frames cost nothing more.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/source.hpp"
#include "core/error.hpp"

namespace kvor::capture {

// A frame the filter left out. Never leaves a source: the readers read on to
// the next frame.
inline constexpr core::ErrorKind ErrFilteredOut{"filtered out"};

class CaptureFilter {
 public:
  // Compiles expression for Ethernet frames to check it. Error: `invalid
  // capture filter "udp prot 5": <libpcap's message>`.
  static core::Result<std::shared_ptr<CaptureFilter>> Compile(const std::string& expression);
  ~CaptureFilter();
  CaptureFilter(const CaptureFilter&) = delete;
  CaptureFilter& operator=(const CaptureFilter&) = delete;

  // Whether the frame of linkType (a LINKTYPE_ value as capture files store
  // it) passes. A link type the expression cannot be compiled for (a MAC
  // address filter on raw IP frames) lets nothing pass; a warning says so
  // once.
  bool Matches(uint32_t linkType, std::span<const uint8_t> frame);

  // Whether a datagram that came without its frame passes: it is shown to
  // the filter as a raw IP packet from SourceAddr to DestAddr (the
  // unspecified address where the destination is unknown) with a UDP header.
  bool MatchesDatagram(const Packet& pkt);

  const std::string& Expression() const { return expression_; }

 private:
  struct Program;
  explicit CaptureFilter(std::string expression);
  Program* programFor(uint32_t linkType);

  std::string expression_;
  std::vector<std::unique_ptr<Program>> programs_;  // one per link type met
  Program* last_ = nullptr;                         // the one used last
  std::vector<uint8_t> scratch_;                    // MatchesDatagram's packet
};

// A source whose datagrams pass through a filter (MatchesDatagram); the ones
// left out are read past.
class FilteredSource : public Source {
 public:
  FilteredSource(std::unique_ptr<Source> inner, std::shared_ptr<CaptureFilter> filter);
  std::string Address() const override { return inner_->Address(); }
  core::Status Close() override { return inner_->Close(); }
  core::Result<Packet> ReadPacket(core::Context& ctx) override;
  core::Status ReadInto(core::Context& ctx, Packet& pkt) override;
  core::Status Start(core::Context& ctx) override { return inner_->Start(ctx); }
  std::optional<core::TimePoint> PacingOrigin() const override { return inner_->PacingOrigin(); }
  std::optional<uint64_t> CaptureDrops() const override { return inner_->CaptureDrops(); }

 private:
  std::unique_ptr<Source> inner_;
  std::shared_ptr<CaptureFilter> filter_;
};

}  // namespace kvor::capture
