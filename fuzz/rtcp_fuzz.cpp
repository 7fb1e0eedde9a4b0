// Fuzz target: any bytes as one RTCP datagram.
//
// Besides running the parser under the sanitizers, it checks what the parser
// promises: no list longer than its count, every SDES value and BYE reason a
// view inside the datagram.
#include <cstdint>
#include <cstdlib>

#include "rtp/rtcp.hpp"

namespace {

void checkInside(std::string_view v, const uint8_t* data, size_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  if (v.empty()) return;
  if (p < data || p + v.size() > data + size) std::abort();
  volatile uint8_t sink = 0;
  for (char c : v) sink = static_cast<uint8_t>(sink ^ static_cast<uint8_t>(c));
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = kvor::rtp::ParseRTCPPacket({data, size}, kvor::core::FromUnix(1, 0), {});
  if (!p) return 0;
  if (p->RawSize != static_cast<int64_t>(size)) std::abort();
  const int kinds = !!p->SenderReport + !!p->ReceiverReport + !!p->SDES + !!p->Bye + !!p->Other;
  if (kinds != 1) std::abort();
  if (p->SenderReport && p->SenderReport->ReportBlocks.size() > p->Header.Count) std::abort();
  if (p->ReceiverReport && p->ReceiverReport->ReportBlocks.size() > p->Header.Count) std::abort();
  if (p->SDES) {
    if (p->SDES->Chunks.size() > p->Header.Count) std::abort();
    for (const auto& c : p->SDES->Chunks)
      for (const auto& item : c.Items) checkInside(item.Value, data, size);
  }
  if (p->Bye) {
    if (p->Bye->SSRCs.size() > p->Header.Count) std::abort();
    checkInside(p->Bye->Reason, data, size);
  }
  (void)p->SenderSSRC();
  return 0;
}
