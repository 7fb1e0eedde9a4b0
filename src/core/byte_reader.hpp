// Bounds-checked reader over a byte span. Every binary parser goes through it:
// reads past the end fail (return false / nullopt) instead of touching memory
// beyond the span, and lengths taken from the input are checked with Has()
// before they are used.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace kvor::core {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool Has(size_t n) const { return n <= Remaining(); }
  bool Empty() const { return pos_ == data_.size(); }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

  bool Skip(size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }
  // A view of the next n bytes (points into the reader's span).
  std::optional<std::span<const uint8_t>> Bytes(size_t n) {
    if (!Has(n)) return std::nullopt;
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::optional<uint8_t> U8() {
    if (!Has(1)) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> U16BE() { return read<uint16_t>(true); }
  std::optional<uint32_t> U32BE() { return read<uint32_t>(true); }
  std::optional<uint64_t> U64BE() { return read<uint64_t>(true); }
  std::optional<uint16_t> U16LE() { return read<uint16_t>(false); }
  std::optional<uint32_t> U32LE() { return read<uint32_t>(false); }
  std::optional<uint16_t> U16(bool bigEndian) { return read<uint16_t>(bigEndian); }
  std::optional<uint32_t> U32(bool bigEndian) { return read<uint32_t>(bigEndian); }

  // Unchecked-position peeks for callers that already checked Has().
  uint8_t PeekAt(size_t off) const { return data_[pos_ + off]; }

 private:
  template <typename T>
  std::optional<T> read(bool bigEndian) {
    if (!Has(sizeof(T))) return std::nullopt;
    T v = 0;
    const uint8_t* p = data_.data() + pos_;
    if (bigEndian) {
      for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
    } else {
      for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
    }
    pos_ += sizeof(T);
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Fixed-position big/little-endian loads for code that has checked the length.
inline uint16_t LoadU16BE(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadU32BE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t LoadU16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32LE(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

}  // namespace kvor::core
