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
#pragma once

#include <algorithm>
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

}  // namespace kvor::analyze
