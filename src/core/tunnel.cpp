/*
 * Renders a packet's tunnel layers as report text: one short phrase per layer, joined outermost
 * first.
 */
#include "core/tunnel.hpp"

#include "core/format.hpp"

namespace kvor::core {

namespace {

std::string layerText(const TunnelLayer& l) {
  switch (l.Kind) {
    case TunnelKind::GTP:
      // GTP TEIDs print in hex. VNIs, keys, labels and ERSPAN sessions print in decimal, and PPPoE
      // sessions in zero-padded four-digit hex.
      return Format("gtp teid 0x%x", l.ID);
    case TunnelKind::VXLAN:
      return Format("vxlan vni %u", l.ID);
    case TunnelKind::Geneve:
      return Format("geneve vni %u", l.ID);
    case TunnelKind::GRE:
      return l.HasID ? Format("gre key %u", l.ID) : std::string("gre");
    case TunnelKind::ERSPAN: {
      static constexpr const char* kTypes[] = {"", "i", "ii", "iii"};
      const char* type = l.Variant < 4 ? kTypes[l.Variant] : "";
      if (!l.HasID) return Format("erspan %s", type);
      return Format("erspan %s session %u", type, l.ID);
    }
    case TunnelKind::MPLS:
      return Format("mpls label %u", l.ID);
    case TunnelKind::PPPoE:
      return Format("pppoe session 0x%04x", l.ID);
    case TunnelKind::IPinIP:
      return "ip-in-ip";
    case TunnelKind::IPv6inIP:
      return "ipv6-in-ip";
  }
  // Reached only for a Kind value outside the enumerators.
  return "tunnel";
}

}  // namespace

std::string Tunnel::String() const {
  std::string out;
  // Only the first Count layers are read, and Add keeps Count at or below kMaxLayers.
  for (size_t i = 0; i < Count; ++i) {
    if (i > 0) out += " / ";
    out += layerText(Layers[i]);
  }
  return out;
}

}  // namespace kvor::core
