/*
 * Copies a byte span into a newly allocated shared buffer.
 */
#include "core/packet.hpp"

#include <cstring>

namespace kvor::core {

Buffer CopyBuffer(std::span<const uint8_t> src) {
  // An empty source still allocates one uninitialised byte and copies nothing.
  auto buf = std::make_shared_for_overwrite<uint8_t[]>(src.size() ? src.size() : 1);
  if (!src.empty()) std::memcpy(buf.get(), src.data(), src.size());
  return buf;
}

}  // namespace kvor::core
