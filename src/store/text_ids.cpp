/*
 * Inserts into and grows an open-addressing table with linear probing, whose power-of-two size
 * lets a mask wrap the index. Both add() and reserve() grow it through rehash(), which also drops
 * removed slots.
 */
#include "store/text_ids.hpp"

#include <algorithm>
#include <bit>

#include <xxhash.h>

namespace velkor::store {

std::uint32_t TextIds::long_hash(std::string_view word) {
  return static_cast<std::uint32_t>(XXH3_64bits(word.data(), word.size()));
}

void TextIds::add(const Key& key, std::uint32_t id) {
  // Removed slots count too, so a free slot is left to end each probe. At 1024 slots with 512
  // taken, the next add rehashes, doubling only if size_ is at least 256.
  if (2 * (size_ + removed_ + 1) > slots_.size()) {
    // Removed slots go at a rehash; the table doubles only when the texts in it need the room.
    rehash(std::max<std::size_t>(1024, 4 * (size_ + 1) > slots_.size() ? 2 * slots_.size() : slots_.size()));
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = key.hash & mask;
  while (slots_[at].id != kFree && slots_[at].id != kRemoved) at = (at + 1) & mask;
  if (slots_[at].id == kRemoved) --removed_;
  slots_[at] = Slot{key.lo, key.hi, key.hash, id};
  ++size_;
}

void TextIds::reserve(std::size_t words) {
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(1024, 2 * words));
  if (slots > slots_.size()) rehash(slots);
}

void TextIds::rehash(std::size_t slots) {
  std::vector<Slot> old(slots);
  old.swap(slots_);
  removed_ = 0;
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == kFree || s.id == kRemoved) continue;
    std::size_t at = s.hash & mask;
    while (slots_[at].id != kFree) at = (at + 1) & mask;
    // The stored hash places the slot again without needing its text.
    slots_[at] = s;
  }
}

}  // namespace velkor::store
