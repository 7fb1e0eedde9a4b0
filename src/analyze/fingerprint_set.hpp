// FingerprintSet: the distinct 64-bit fingerprints seen, for counting the
// streams beyond the cap on tracked streams, of which there may be millions.
//
// A flat table with linear probing, 8 bytes a slot and at most half full (16
// to 32 bytes an entry, against about 80 for a node-based set). It grows
// without a pause: the larger table is taken zeroed from the system (calloc
// of fresh pages, no memset) and the entries of the old one move over a few
// at each insert, so no insert costs more than a handful of probes, where a
// rehash of a million entries at once would hold the reading thread for tens
// of milliseconds.
//
// Two different keys whose fingerprints are equal count once; with a 64-bit
// fingerprint that has a chance of about n * n / 2^65 (3e-8 for a million).
//
// DistinctCount: the count of distinct fingerprints in bounded memory, for a
// flood of new streams (a new SSRC per datagram). Exact, in a FingerprintSet,
// below kExactLimit fingerprints (1.5 MiB at most); from there on a
// HyperLogLog sketch of fixed size (16 KiB) takes over and the count is an
// estimate, within about 1 % (the standard error of 2^14 registers is 0.8 %).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace kvor::analyze {

class FingerprintSet {
 public:
  // Adds fp; true when it was not there yet.
  bool Insert(uint64_t fp) {
    if (fp == 0) fp = 1;  // 0 marks an empty slot
    if (!cur_.Slots || 2 * (cur_.Size + 1) > cur_.Mask + 1) grow();
    if (old_.Slots) {
      migrate(kMovesPerInsert);
      if (old_.Slots && old_.Contains(fp)) return false;
    }
    if (!cur_.Add(fp)) return false;
    ++size_;
    return true;
  }
  size_t Size() const { return size_; }

  // Calls fn with every fingerprint held (0 given as 1), in no order.
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const Table* t : {&cur_, &old_}) {
      if (!t->Slots) continue;
      // Slots of the old table below next_ have moved to the current one.
      for (size_t i = t == &old_ ? next_ : 0; i <= t->Mask; ++i)
        if (t->Slots[i] != 0) fn(t->Slots[i]);
    }
  }
  // Bytes of the tables.
  size_t MemoryBytes() const {
    return ((cur_.Slots ? cur_.Mask + 1 : 0) + (old_.Slots ? old_.Mask + 1 : 0)) * sizeof(uint64_t);
  }

  // A fingerprint of two words: each mixed in with the finaliser of
  // splitmix64, which is a bijection, so keys that differ in one word differ
  // in the result.
  static uint64_t Of(uint64_t a, uint64_t b) { return mix(mix(a) ^ b); }
  static uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }

 private:
  // Old slots moved per insert while growing: the old table (half full at
  // most) is empty before the new one is half full, which takes at least
  // half its slot count in inserts.
  static constexpr size_t kMovesPerInsert = 4;
  static constexpr size_t kFirstSlots = 1024;

  struct Table {
    struct FreeSlots {
      void operator()(uint64_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint64_t[], FreeSlots> Slots;  // null: no table
    size_t Mask = 0;                               // slot count - 1
    size_t Size = 0;

    static Table Zeroed(size_t slots) {
      Table t;
      t.Slots.reset(static_cast<uint64_t*>(std::calloc(slots, sizeof(uint64_t))));
      if (!t.Slots) throw std::bad_alloc();
      t.Mask = slots - 1;
      return t;
    }
    bool Contains(uint64_t fp) const {
      for (size_t i = fp & Mask;; i = (i + 1) & Mask) {
        if (Slots[i] == fp) return true;
        if (Slots[i] == 0) return false;
      }
    }
    // Adds fp unless present; true when added.
    bool Add(uint64_t fp) {
      size_t i = fp & Mask;
      for (; Slots[i] != 0; i = (i + 1) & Mask)
        if (Slots[i] == fp) return false;
      Slots[i] = fp;
      ++Size;
      return true;
    }
  };

  void grow() {
    if (old_.Slots) migrate(old_.Mask + 1);  // not reached with kMovesPerInsert
    const size_t slots = cur_.Slots ? 2 * (cur_.Mask + 1) : kFirstSlots;
    old_ = std::move(cur_);
    cur_ = Table::Zeroed(slots);
    next_ = 0;
  }

  // Moves the entries of up to n old slots; frees the old table at its end.
  void migrate(size_t n) {
    const size_t end = std::min(next_ + n, old_.Mask + 1);
    for (; next_ < end; ++next_) {
      if (old_.Slots[next_] != 0) cur_.Add(old_.Slots[next_]);
    }
    if (next_ > old_.Mask) old_ = Table{};
  }

  Table cur_;
  Table old_;        // the table being emptied into cur_, or none
  size_t next_ = 0;  // the next slot of old_ to move
  size_t size_ = 0;
};

// HyperLogLog over fingerprints that are already uniform 64-bit hashes: the
// top kPrecision bits pick a register, which keeps the longest run of leading
// zeros (plus one) seen in the other bits.
class HyperLogLog {
 public:
  static constexpr unsigned kPrecision = 14;
  static constexpr size_t kRegisters = size_t{1} << kPrecision;

  void Add(uint64_t fp) {
    const size_t index = static_cast<size_t>(fp >> (64 - kPrecision));
    const uint64_t rest = fp << kPrecision;
    const uint8_t rank =
        rest == 0 ? uint8_t{64 - kPrecision + 1} : static_cast<uint8_t>(std::countl_zero(rest) + 1);
    if (rank > registers_[index]) registers_[index] = rank;
  }

  // The estimated count: the harmonic mean of the registers, corrected by
  // linear counting while many registers are still empty.
  uint64_t Estimate() const {
    constexpr double m = static_cast<double>(kRegisters);
    const double alpha = 0.7213 / (1.0 + 1.079 / m);
    double sum = 0;
    size_t zeros = 0;
    for (uint8_t r : registers_) {
      sum += std::ldexp(1.0, -static_cast<int>(r));
      if (r == 0) ++zeros;
    }
    double e = alpha * m * m / sum;
    if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
    return static_cast<uint64_t>(std::llround(e));
  }

 private:
  std::array<uint8_t, kRegisters> registers_{};
};

class DistinctCount {
 public:
  // Fingerprints counted exactly below this count; the sketch takes over
  // when it is reached. The most that a table of 2^17 slots (1 MiB) holds at
  // most half full, so the exact table never grows beyond that.
  static constexpr size_t kExactLimit = 65535;

  // Adds fp; true when it was new to the exact count. Once estimating,
  // false: the sketch cannot tell.
  bool Insert(uint64_t fp) {
    if (sketch_) {
      sketch_->Add(fp == 0 ? 1 : fp);
      return false;
    }
    if (!exact_.Insert(fp)) return false;
    if (exact_.Size() >= kExactLimit) {
      sketch_ = std::make_unique<HyperLogLog>();
      exact_.ForEach([this](uint64_t held) { sketch_->Add(held); });
      exact_ = FingerprintSet{};
    }
    return true;
  }
  // The count: exact up to kExactLimit, an estimate beyond (never below the
  // exact count it started from). The estimate reads every register: for
  // reports, not for every packet.
  uint64_t Size() const {
    if (!sketch_) return exact_.Size();
    return std::max<uint64_t>(sketch_->Estimate(), kExactLimit);
  }
  bool Estimated() const { return sketch_ != nullptr; }
  size_t MemoryBytes() const { return sketch_ ? sizeof(HyperLogLog) : exact_.MemoryBytes(); }

 private:
  FingerprintSet exact_;
  std::unique_ptr<HyperLogLog> sketch_;
};

}  // namespace kvor::analyze
