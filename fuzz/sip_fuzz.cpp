// Fuzz target: any bytes as SIP signalling.
//
// The input is read three ways: as one datagram (message, session
// description, From and To addresses), through the dialog tracker, and as
// a TCP stream cut into segments whose size the input's length chooses.
// Besides running the parsers under the sanitizers, it checks what they
// promise: every view lies inside the bytes parsed, a message is no longer
// than its input, the stream delivers nothing beyond its buffer's limit.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "signalling/dialog.hpp"
#include "signalling/sdp.hpp"
#include "signalling/sip.hpp"
#include "signalling/stream.hpp"

namespace {

using namespace kvor;

void checkInside(std::string_view v, const uint8_t* data, size_t size) {
  if (v.empty()) return;
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  if (p < data || p + v.size() > data + size) std::abort();
  volatile uint8_t sink = 0;
  for (char c : v) sink = static_cast<uint8_t>(sink ^ static_cast<uint8_t>(c));
  (void)sink;
}

void datagram(const uint8_t* data, size_t size) {
  auto m = signalling::ParseSIPMessage({data, size});
  if (!m) return;
  if (m->Size > size || m->Body.size() > size) std::abort();
  for (std::string_view v : {m->Method, m->RequestURI, m->Reason, m->CallID, m->From, m->To, m->CSeqMethod,
                             m->ContentType, m->Body})
    checkInside(v, data, size);
  for (std::string_view header : {m->From, m->To}) {
    if (auto a = signalling::ParseSIPAddress(header)) {
      checkInside(a->User, data, size);
      checkInside(a->Host, data, size);
      checkInside(a->Tag, data, size);
    }
  }
  if (auto d = signalling::ParseSDP(m->Body)) {
    if (d->Media.size() > signalling::kMaxSDPMedia) std::abort();
    for (const auto& media : d->Media) {
      checkInside(media.Media, data, size);
      checkInside(media.Protocol, data, size);
      if (media.Address.Port != media.Port) std::abort();
      for (const auto& f : media.Formats) {
        if (f.PayloadType > 127) std::abort();
        // Encoding points into the input or, for a static type, the payload-type table.
        checkInside(f.Parameters, data, size);
      }
    }
  }
}

void stream(const uint8_t* data, size_t size) {
  // The input's length chooses the segment size (1 to 97 bytes) and
  // whether each segment is sent twice, so the fuzzer varies both.
  const size_t step = size % 97 + 1;
  const bool retransmit = size % 2 != 0;
  signalling::SIPStreamReassembler r;
  signalling::DialogTracker tracker;
  core::Packet seg;
  seg.TCP = true;
  seg.SourceAddr = core::UDPAddr::V4(10, 0, 0, 1, 5060);
  seg.DestAddr = core::UDPAddr::V4(10, 0, 0, 2, 5060);
  seg.TCPSequence = 0xFFFFFF00u;  // wraps within long inputs
  auto deliver = [&](std::span<const uint8_t> msg) {
    if (msg.empty() || msg.size() > signalling::SIPStreamReassembler::kMaxPending) std::abort();
    // A message framed on the stream parses as one.
    auto m = signalling::ParseSIPMessage(msg);
    if (!m || m->Size != msg.size()) std::abort();
    tracker.Process(*m, core::FromUnix(1, 0));
  };
  for (size_t at = 0; at < size; at += step) {
    const size_t n = std::min(step, size - at);
    seg.Data = {data + at, n};
    seg.TCPFlags = at + n == size ? core::kTCPFlagFIN : 0;
    r.Consume(seg, deliver);
    if (retransmit) r.Consume(seg, deliver);
    seg.TCPSequence += static_cast<uint32_t>(n);
  }
  if (r.Waiting() > signalling::SIPStreamReassembler::kMaxConnections) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  datagram(data, size);
  signalling::DialogTracker tracker;
  tracker.ProcessBytes({data, size}, core::FromUnix(1, 0));
  if (tracker.Calls().size() > 1) std::abort();
  for (const auto& call : tracker.Calls())
    for (const auto& side : call.Media)
      for (const auto& e : side) (void)tracker.FindMedia(e.Address);
  stream(data, size);
  return 0;
}
