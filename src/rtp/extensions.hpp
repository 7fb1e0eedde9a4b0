// The catalogue of well-known RTP header extensions by element ID, for the
// names in reports. Fixed at compile time and safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvor::rtp {

struct ExtensionInfo {
  std::string_view Name;         // short name shown in reports
  std::string_view URI;          // the extension's identifier URI
  std::string_view Description;  // one-line description
};

// The catalogue entry for an extension element ID (1 to 14), or none.
std::optional<ExtensionInfo> LookupExtension(uint8_t id);

}  // namespace kvor::rtp
