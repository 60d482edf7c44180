#pragma once
// Ids by text, for the word index: its words' ids, and its rows' by their entries' ids. Open addressing,
// each slot a text's hash, its id and, for a text of at most 15 bytes (nearly every word, and the ids the
// store makes), the text itself, so finding it reads one slot and nothing else; longer texts are compared
// with the text the caller keeps. Nearly every token of a build is a word seen before, and a filtered search
// looks up thousands of entries' ids, so these look-ups are much of what both cost.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace velkor::store {

class TextIds {
 public:
  // A word as the table files it: its bytes when they fit in the slot (the last byte its length), else a
  // mark that they do not, and its hash.
  struct Key {
    std::uint64_t lo = 0, hi = 0;
    std::uint32_t hash = 0;
    bool inline_text() const { return (hi >> 56) != kLong; }
  };
  static Key key_of(std::string_view word) {
    Key k;
    if (word.size() <= kInlineBytes) {
      char bytes[16] = {};
      if (!word.empty()) std::memcpy(bytes, word.data(), word.size());  // an empty view may have no data
      bytes[15] = static_cast<char>(word.size());
      std::memcpy(&k.lo, bytes, 8);
      std::memcpy(&k.hi, bytes + 8, 8);
      // A multiply-and-fold of the 16 bytes: words this short need no more.
      const unsigned __int128 m = static_cast<unsigned __int128>(k.lo ^ 0x9E3779B97F4A7C15ull) * (k.hi ^ 0xD6E8FEB86659FD93ull);
      k.hash = static_cast<std::uint32_t>(static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64));
    } else {
      k.hi = std::uint64_t{kLong} << 56;
      k.hash = long_hash(word);
    }
    return k;
  }

  // The id of `word` (keyed as `key`) when it was added; `text_of(id)` gives an added word's text.
  template <typename TextOf>
  std::optional<std::uint32_t> find(const Key& key, std::string_view word, TextOf&& text_of) const {
    const Slot* s = const_cast<TextIds*>(this)->slot_of(key, word, text_of);
    if (s == nullptr) return std::nullopt;
    return s->id;
  }
  // Files `id` under `key`, for a text not added yet.
  void add(const Key& key, std::uint32_t id);
  // Files `id` under `key`, in place of the id filed for the same text if there is one.
  template <typename TextOf>
  void assign(const Key& key, std::string_view word, std::uint32_t id, TextOf&& text_of) {
    if (Slot* s = slot_of(key, word, text_of)) {
      s->id = id;
      return;
    }
    add(key, id);
  }
  // Removes the text's id when it is `id`.
  template <typename TextOf>
  void erase(const Key& key, std::string_view word, std::uint32_t id, TextOf&& text_of) {
    Slot* s = slot_of(key, word, text_of);
    if (s == nullptr || s->id != id) return;
    s->id = kRemoved;
    --size_;
    ++removed_;
  }
  // Room for `words` in all without growing.
  void reserve(std::size_t words);
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInlineBytes = 15;
  static constexpr std::uint64_t kLong = 0xFF;
  static constexpr std::uint32_t kFree = UINT32_MAX;
  static constexpr std::uint32_t kRemoved = UINT32_MAX - 1;  // a look-up goes past it
  struct Slot {
    std::uint64_t lo = 0, hi = 0;
    std::uint32_t hash = 0;
    std::uint32_t id = kFree;
  };
  static std::uint32_t long_hash(std::string_view word);
  void rehash(std::size_t slots);

  template <typename TextOf>
  Slot* slot_of(const Key& key, std::string_view word, TextOf&& text_of) {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = key.hash & mask;; at = (at + 1) & mask) {
      Slot& s = slots_[at];
      if (s.id == kFree) return nullptr;
      if (s.id == kRemoved || s.hash != key.hash || s.lo != key.lo || s.hi != key.hi) continue;
      if (key.inline_text() || text_of(s.id) == word) return &s;
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half in use or removed
  std::size_t size_ = 0;
  std::size_t removed_ = 0;
};

}  // namespace velkor::store
