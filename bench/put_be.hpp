// Big-endian field writers for the benchmarks' standalone RTP senders.
#pragma once

#include <cstdint>

namespace kvor::bench {

inline void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

}  // namespace kvor::bench
