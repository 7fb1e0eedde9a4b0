// Tunnel: the encapsulations a datagram came through (GTP-U, VXLAN, Geneve,
// GRE, ERSPAN, MPLS, PPPoE, IP in IP), outermost first, as the frame decoder
// (capture/frame.hpp) found them. Held inline, without allocation: every
// packet carries one, empty for a datagram that came through none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvor::core {

enum class TunnelKind : uint8_t {
  GTP,       // GTP-U; ID the tunnel endpoint identifier (TEID)
  VXLAN,     // ID the VXLAN network identifier (VNI)
  Geneve,    // ID the virtual network identifier (VNI)
  GRE,       // ID the key, when the header has one
  ERSPAN,    // Variant the ERSPAN type (1, 2, 3); ID the session, types II and III
  MPLS,      // ID the bottom label of the stack
  PPPoE,     // ID the session
  IPinIP,    // IP protocol 4: IPv4 inside IP
  IPv6inIP,  // IP protocol 41: IPv6 inside IP
};

struct TunnelLayer {
  TunnelKind Kind = TunnelKind::GTP;
  uint8_t Variant = 0;
  bool HasID = false;
  uint32_t ID = 0;
  bool operator==(const TunnelLayer&) const = default;
};

struct Tunnel {
  // Layers named at most; deeper ones are decoded but not listed.
  static constexpr size_t kMaxLayers = 4;
  std::array<TunnelLayer, kMaxLayers> Layers{};
  uint8_t Count = 0;

  bool Empty() const { return Count == 0; }
  void Add(const TunnelLayer& l) {
    if (Count < kMaxLayers) Layers[Count++] = l;
  }
  bool operator==(const Tunnel& o) const {
    if (Count != o.Count) return false;
    for (size_t i = 0; i < Count; ++i)
      if (!(Layers[i] == o.Layers[i])) return false;
    return true;
  }
  // The layers outermost first, joined by " / ": "gtp teid 0x1a2b",
  // "vxlan vni 42", "mpls label 100 / gre key 7"; empty for none.
  std::string String() const;
};

}  // namespace kvor::core
