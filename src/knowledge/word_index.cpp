#include "knowledge/word_index.hpp"

#include <string.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include <xxhash.h>

#include "knowledge/query.hpp"
#include "text/unicode.hpp"
#include "utils/ascii.hpp"
#include "utils/beside.hpp"
#include "utils/saved_bytes.hpp"
#include "utils/utf8.hpp"

namespace velkor::knowledge {
namespace {

constexpr char32_t kOwnWordFrom = 0x3000;
constexpr char kSavedMagic[8] = {'V', 'K', 'B', 'I', 'N', 'D', 'E', 'X'};

bool ascii_word_char(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Word {
  std::string_view text;
  bool at_start;
  bool at_end;
  bool own;  // a character that is a word of its own
};

// Every word of a lower-cased text, in order.
template <typename F>
void for_each_word(std::string_view text, F&& f) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && !ascii_word_char(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto d = decode_char_at(text, i);
      if (d.value >= kOwnWordFrom) {
        f(Word{text.substr(i, d.length), i == 0, i + d.length == n, true});
        i += d.length;
        continue;
      }
    }
    const std::size_t begin = i;
    while (i < n) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        if (!ascii_word_char(b)) break;
        ++i;
        continue;
      }
      const auto d = decode_char_at(text, i);
      if (d.value >= kOwnWordFrom) break;
      i += d.length;
    }
    f(Word{text.substr(begin, i - begin), begin == 0, i == n, false});
  }
}

// Characters with no case: CJK punctuation, kana, CJK ideographs, Hangul syllables.
bool caseless(char32_t c) { return (c >= 0x3000 && c < 0xA000) || (c >= 0xAC00 && c < 0xD7B0); }

// Whether the text holds only ASCII and characters with no case, whose lower case is found byte by byte.
bool is_ascii(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A whole three-byte character from U+3000 to U+9FFF (lead bytes E3 to E9) has no case.
    if (c >= 0xE3 && c <= 0xE9 && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    const auto d = decode_char_at(text, i);
    if (!caseless(d.value)) return false;
    i += d.length;
  }
  return true;
}

// The lower-cased text: ASCII letters directly (characters with no case stay), anything else by the full
// Unicode mapping.
void lower_into(std::string_view text, bool ascii, std::string& out) {
  if (!ascii) {
    out = text::to_lower(text);
    return;
  }
  out.resize(text.size());
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t n = text.size();
  // Without branches, so that the compiler does many bytes at once.
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = from[i];
    to[i] = static_cast<unsigned char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
  }
}

std::string lowered(std::string_view text) {
  std::string out;
  lower_into(text, is_ascii(text), out);
  return out;
}

std::vector<std::uint32_t> intersect(std::vector<std::vector<std::uint32_t>> lists) {
  if (lists.empty()) return {};
  std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::uint32_t> out = std::move(lists[0]);
  for (std::size_t i = 1; i < lists.size() && !out.empty(); ++i) {
    std::vector<std::uint32_t> next;
    std::set_intersection(out.begin(), out.end(), lists[i].begin(), lists[i].end(), std::back_inserter(next));
    out = std::move(next);
  }
  return out;
}

void put_u32(std::string& out, std::uint32_t v) { put_pod(out, v); }
void put_u64(std::string& out, std::uint64_t v) { put_pod(out, v); }
// Zero bytes up to the next multiple of four.
void pad(std::string& out) { out.append((4 - out.size() % 4) % 4, '\0'); }

// A text of the saved form, which must be UTF-8.
bool read_text(SavedReader& in, std::string& s) { return in.text(s) && is_valid_utf8(s); }
// A count of items of at least `min_bytes` each that the rest of the input could hold.
bool read_count(SavedReader& in, std::uint32_t& n, std::size_t min_bytes) { return in.pod(n) && in.room(n, min_bytes); }
// `n` numbers into `v`, read as one block.
bool read_numbers(SavedReader& in, std::vector<std::uint32_t>& v, std::size_t n) {
  if (!in.room(n, sizeof(std::uint32_t))) return false;
  v.resize(n);
  return in.array(v.data(), n);
}
// Where `n` numbers lie in `bytes` (which `in` reads), passed over; null when they are not all there or
// not at a multiple of four.
const std::uint32_t* numbers_at(SavedReader& in, std::string_view bytes, std::size_t n) {
  if (!in.room(n, sizeof(std::uint32_t))) return nullptr;
  const char* at = bytes.data() + (bytes.size() - in.left());
  if (reinterpret_cast<std::uintptr_t>(at) % alignof(std::uint32_t) != 0) return nullptr;
  in.skip(n * sizeof(std::uint32_t));
  return reinterpret_cast<const std::uint32_t*>(at);
}
// Passes over the zero bytes up to the next multiple of four of `bytes`' start.
bool read_pad(SavedReader& in, std::string_view bytes) {
  const std::size_t n = (4 - (bytes.size() - in.left()) % 4) % 4;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t zero = 1;
    if (!in.pod(zero) || zero != 0) return false;
  }
  return true;
}

}  // namespace

template <typename F>
void WordIndex::Words::each_holding(std::string_view piece, F&& f) const {
  const char* base = text.data();
  std::size_t from = 0;
  while (from < text.size()) {
    const void* hit = memmem(base + from, text.size() - from, piece.data(), piece.size());
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    const auto next = std::upper_bound(starts.begin(), starts.end(), static_cast<std::uint32_t>(at));
    const auto id = static_cast<std::uint32_t>(next - starts.begin()) - 1;
    f(id, word(id));
    from = next == starts.end() ? text.size() : *next;
  }
}

std::uint32_t WordIndex::Words::add(std::string_view word) {
  const auto [it, inserted] = ids.try_emplace(std::string(word), static_cast<std::uint32_t>(docs.size()));
  if (inserted) {
    text.push_back('\0');
    starts.push_back(static_cast<std::uint32_t>(text.size()));
    text.append(word);
    docs.emplace_back();
    counts.emplace_back();
    positions.emplace_back();
  }
  return it->second;
}

void WordIndex::add(const FileMeta& meta) {
  const auto id = static_cast<std::uint32_t>(slots_.size());
  Slot slot;
  slot.meta = &meta;
  slot.lower_title = lowered(meta.title);
  for (const auto& tag : meta.tags) slot.lower_tags.push_back(lowered(tag));
  slot.ascii_body = is_ascii(meta.body_text);
  slot.alive = true;
  // Title words: one posting per document. Tags are compared whole, once per distinct tag.
  for_each_word(slot.lower_title, [&](const Word& w) {
    auto& docs = head_.docs[head_.add(w.text)];
    if (docs.empty() || docs.back() != id) docs.push_back(id);
  });
  std::string lower;
  lower_into(meta.body_text, slot.ascii_body, lower);
  for_each_word(lower, [&](const Word& w) {
    const std::uint32_t word = body_.add(w.text);
    body_.positions[word].push_back(static_cast<std::uint32_t>(w.text.data() - lower.data()));
    auto& docs = body_.docs[word];
    if (docs.empty() || docs.back() != id) {
      docs.push_back(id);
      body_.counts[word].push_back(1);
    } else {
      body_.counts[word].bump_back();
    }
  });
  slots_.push_back(std::move(slot));
  slot_of_[meta.rel_path] = id;
}

void WordIndex::rebuild(const FileMap& files) {
  saved_.reset();
  slots_.clear();
  slot_of_.clear();
  dead_ = 0;
  body_.clear();
  head_.clear();
  for (const auto& [path, meta] : files) add(meta);
}

void WordIndex::sort_titles(bool known) {
  if (!known) {
    by_title_.clear();
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].alive) by_title_.push_back(i);
    }
    by_path_ = by_title_;
    std::sort(by_path_.begin(), by_path_.end(), [&](std::uint32_t a, std::uint32_t b) { return slots_[a].meta->rel_path < slots_[b].meta->rel_path; });
  }
  path_rank_.assign(slots_.size(), 0);
  for (std::uint32_t i = 0; i < by_path_.size(); ++i) path_rank_[by_path_[i]] = i;
  by_tag_.clear();
  tag_docs_.clear();
  for (const auto id : by_path_) {
    for (const auto& tag : slots_[id].lower_tags) tag_docs_[tag].push_back(id);
  }
  for (const auto id : by_path_) {
    for (const auto& tag : slots_[id].meta->tags) {
      auto& list = by_tag_[ascii::lower(tag)];
      if (list.empty() || list.back() != id) list.push_back(id);
    }
  }
  if (known) return;
  std::sort(by_title_.begin(), by_title_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const FileMeta& x = *slots_[a].meta;
    const FileMeta& y = *slots_[b].meta;
    if (x.title != y.title) return x.title < y.title;
    return x.rel_path < y.rel_path;
  });
}

void WordIndex::follow(const FileMap& files) {
  std::vector<char> seen(slots_.size(), 0);
  bool changed = false;
  auto drop = [&](std::uint32_t id) {
    slots_[id].alive = false;
    ++dead_;
    changed = true;
  };
  for (const auto& [path, meta] : files) {
    if (const auto it = slot_of_.find(path); it != slot_of_.end()) {
      Slot& slot = slots_[it->second];
      if (*slot.meta == meta) {
        slot.meta = &meta;
        seen[it->second] = 1;
        continue;
      }
      drop(it->second);
      slot_of_.erase(it);
    }
    add(meta);
    seen.push_back(1);
    changed = true;
  }
  std::vector<std::string> gone;
  for (const auto& [path, id] : slot_of_) {
    if (!seen[id]) gone.push_back(path);
  }
  for (const auto& path : gone) {
    drop(slot_of_.at(path));
    slot_of_.erase(path);
  }
  if (dead_ * 4 > slots_.size()) {
    rebuild(files);
    changed = true;
  }
  if (changed) sort_titles();
}

void WordIndex::update(const FileMap& files, const std::vector<std::string>& changed, const std::vector<std::string>& gone) {
  if (changed.empty() && gone.empty()) return;
  auto drop = [&](const std::string& path) {
    if (const auto it = slot_of_.find(path); it != slot_of_.end()) {
      slots_[it->second].alive = false;
      ++dead_;
      slot_of_.erase(it);
    }
  };
  for (const auto& path : gone) drop(path);
  for (const auto& path : changed) {
    drop(path);
    add(files.at(path));
  }
  if (dead_ * 4 > slots_.size()) rebuild(files);
  sort_titles();
}

void WordIndex::bind(const FileMap& files) {
  // A map moved from the decoded form holds its documents where they were, so the index points into it
  // already; the documents of any other map (a copy) are looked up one by one.
  if (slot_of_.empty()) return;
  const auto& [path, id] = *slot_of_.begin();
  if (const auto it = files.find(path); it != files.end() && &it->second == slots_[id].meta) return;
  for (const auto& [p, i] : slot_of_) slots_[i].meta = &files.at(p);
}

bool WordIndex::wanted(std::uint32_t slot, const QueryRequest& request) const {
  const Slot& s = slots_[slot];
  return s.alive && (request.tags.empty() || has_requested_tag(*s.meta, request.tags));
}

std::vector<std::uint32_t> WordIndex::candidates(const Words& words, const std::vector<Piece>& pieces) const {
  std::vector<std::vector<std::uint32_t>> lists;
  for (const auto& p : pieces) {
    if (!p.exact()) continue;
    const auto it = words.ids.find(p.text);
    if (it == words.ids.end()) return {};
    lists.emplace_back(words.docs[it->second].begin(), words.docs[it->second].end());
  }
  if (!lists.empty()) return intersect(std::move(lists));
  // Each piece in turn marks the documents the earlier ones all marked: a piece held by many words (one
  // letter) costs its postings, not a sort of them.
  std::vector<std::uint32_t> mark(slots_.size(), 0);
  std::uint32_t done = 0;
  for (const auto& p : pieces) {
    bool any = false;
    words.each_holding(p.text, [&](std::uint32_t id, std::string_view) {
      any = true;
      for (const auto d : words.docs[id]) {
        if (mark[d] == done) mark[d] = done + 1;
      }
    });
    if (!any) return {};
    ++done;
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t d = 0; d < mark.size(); ++d) {
    if (mark[d] == done) out.push_back(d);
  }
  return out;
}

void WordIndex::score_candidates(const std::vector<std::uint32_t>& slots, std::string_view needle,
                                 const QueryRequest& request, std::vector<std::pair<std::uint32_t, float>>& out) const {
  std::string lower;
  for (const std::uint32_t id : slots) {
    if (!wanted(id, request)) continue;
    const Slot& s = slots_[id];
    lower_into(s.meta->body_text, s.ascii_body, lower);
    const float score = add_body_score(head_score(s.lower_title, s.lower_tags, needle), count_occurrences(lower, needle));
    if (score > 0) out.emplace_back(id, score);
  }
}

std::vector<std::uint32_t> WordIndex::words_for(const Words& words, const Piece& piece) const {
  std::vector<std::uint32_t> out;
  if (piece.exact()) {
    if (const auto it = words.ids.find(piece.text); it != words.ids.end()) out.push_back(it->second);
    return out;
  }
  words.each_holding(piece.text, [&](std::uint32_t id, std::string_view word) {
    if (piece.kind == Piece::kEnd ? word.ends_with(piece.text) : word.starts_with(piece.text)) out.push_back(id);
  });
  return out;
}

namespace {

// `count_occurrences` with memmem, which skips through a long text faster than a search from each
// place its first byte stands.
std::size_t count_in(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (n < kBodyCountCap) {
    const void* hit = memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size());
    if (!hit) break;
    ++n;
    at = static_cast<const char*>(hit) + needle.size();
  }
  return n;
}

// Whether `text` lower-cased byte by byte (ASCII letters only) equals `lower`.
bool equals_lowered(std::string_view text, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

void WordIndex::place_phrase(const std::vector<Piece>& pieces, const std::vector<char>& allowed, Places& out,
                             std::vector<std::uint32_t>& count, std::vector<std::uint32_t>& touched) const {
  // Every occurrence starts where each piece's word says it would: the piece whose words stand in the
  // fewest places gives the places worth comparing, in the documents holding the two rarest pieces. When
  // the second rarest is one word, whose places come in order, the places both give bound the count;
  // the places of a piece of many words would have to be sorted, and the first piece's places alone do.
  struct Found {
    const Piece* piece;
    std::vector<std::uint32_t> words;
    std::size_t places = 0;
  };
  std::vector<Found> found;
  for (const auto& piece : pieces) {
    Found f{&piece, words_for(body_, piece)};
    if (f.words.empty()) return;
    for (const auto w : f.words) f.places += body_.positions[w].size();
    found.push_back(std::move(f));
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.places < b.places; });
  const std::size_t held = std::min<std::size_t>(found.size(), 2);
  const std::uint8_t all = held == 2 ? 3 : 1;
  std::vector<std::uint8_t> mark(slots_.size(), 0);
  for (std::size_t k = 0; k < held; ++k) {
    for (const auto w : found[k].words) {
      for (const auto d : body_.docs[w]) {
        if (allowed[d]) mark[d] |= static_cast<std::uint8_t>(1u << k);
      }
    }
  }
  const std::size_t used = held == 2 && found[1].words.size() == 1 ? 2 : 1;
  out.used = used;
  // The starts each piece gives, grouped by document (counted, then placed).
  for (std::size_t k = 0; k < used; ++k) {
    const Piece& piece = *found[k].piece;
    auto& begin = out.begin[k];
    auto& starts = out.starts[k];
    out.in_order[k] = found[k].words.size() == 1;
    begin.assign(slots_.size() + 1, 0);
    for (const auto w : found[k].words) {
      const auto& docs = body_.docs[w];
      for (std::size_t i = 0; i < docs.size(); ++i) {
        if (mark[docs[i]] == all) begin[docs[i] + 1] += body_.counts[w][i];
      }
    }
    for (std::size_t d = 0; d < slots_.size(); ++d) begin[d + 1] += begin[d];
    starts.resize(begin.back());
    std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
    for (const auto w : found[k].words) {
      const auto& docs = body_.docs[w];
      const auto& places = body_.positions[w];
      const std::size_t shift = piece.kind == Piece::kEnd ? (body_.word(w).size() - piece.text.size()) : 0;
      std::size_t p = 0;
      for (std::size_t i = 0; i < docs.size(); ++i) {
        const std::uint32_t c = body_.counts[w][i];
        if (mark[docs[i]] == all) {
          for (std::uint32_t j = 0; j < c; ++j) {
            const std::size_t place = std::size_t{places[p + j]} + shift;
            // A start before the text is kept as 0, keeping the order: it is a place compared and refused.
            starts[fill[docs[i]]++] = place >= piece.offset ? static_cast<std::uint32_t>(place - piece.offset) : 0;
          }
        }
        p += c;
      }
    }
  }
  // The places both pieces agree on (or the first piece's) bound the count from above; only the
  // documents that may rank are compared with the query (`count_places`).
  std::vector<std::uint32_t> both;
  for (std::uint32_t d = 0; d < slots_.size(); ++d) {
    if (out.begin[0][d + 1] == out.begin[0][d]) continue;
    std::size_t n = out.begin[0][d + 1] - out.begin[0][d];
    if (used == 2) {
      if (!out.in_order[0]) std::sort(out.starts[0].begin() + out.begin[0][d], out.starts[0].begin() + out.begin[0][d + 1]);
      places_in(out, d, both);
      n = both.size();
    }
    if (n == 0) continue;
    count[d] = static_cast<std::uint32_t>(std::min(n, kBodyCountCap));
    touched.push_back(d);
  }
}

void WordIndex::places_in(const Places& places, std::uint32_t d, std::vector<std::uint32_t>& out) const {
  const auto* a = places.starts[0].data() + places.begin[0][d];
  const auto* a_end = places.starts[0].data() + places.begin[0][d + 1];
  out.clear();
  if (places.used == 1) {
    out.assign(a, a_end);
    if (!places.in_order[0]) std::sort(out.begin(), out.end());
    return;
  }
  const auto* b = places.starts[1].data() + places.begin[1][d];
  const auto* b_end = places.starts[1].data() + places.begin[1][d + 1];
  std::set_intersection(a, a_end, b, b_end, std::back_inserter(out));
}

std::size_t WordIndex::count_places(const Places& places, std::uint32_t d, std::string_view needle,
                                    std::vector<std::uint32_t>& at) const {
  const Slot& s = slots_[d];
  if (!s.ascii_body) {
    std::string lower;
    lower_into(s.meta->body_text, false, lower);
    return count_occurrences(lower, needle);
  }
  places_in(places, d, at);
  const std::string_view body = s.meta->body_text;
  std::size_t n = 0, next = 0;
  for (const auto start : at) {
    if (start < next || std::size_t{start} + needle.size() > body.size()) continue;
    if (!equals_lowered(body.substr(start, needle.size()), needle)) continue;
    next = std::size_t{start} + needle.size();
    if (++n == kBodyCountCap) break;
  }
  return n;
}

std::vector<KnowledgeHit> WordIndex::search(const QueryRequest& request) const {
  std::vector<KnowledgeHit> hits;
  if (trim_white_space(request.query).empty()) {
    for (std::size_t i = 0; i < by_title_.size() && hits.size() < request.max_results; ++i) {
      if (wanted(by_title_[i], request)) hits.push_back(to_hit(*slots_[by_title_[i]].meta));
    }
    return hits;
  }
  if (request.max_results == 0) return hits;
  const std::string needle = text::to_lower(request.query);
  std::vector<Piece> pieces;
  bool one_part = false;
  for_each_word(needle, [&](const Word& w) {
    // A character that is a word of its own is only ever that whole word.
    const auto kind = w.own || (!w.at_start && !w.at_end) ? Piece::kWhole : w.at_start ? Piece::kEnd : Piece::kStart;
    pieces.push_back(Piece{std::string(w.text), static_cast<std::size_t>(w.text.data() - needle.data()), kind});
    one_part = w.at_start && w.at_end;
  });
  std::vector<std::pair<std::uint32_t, float>> scored;
  const auto finish = [&](std::vector<std::pair<std::uint32_t, float>>& list) {
    const auto better = [&](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return path_rank_[a.first] < path_rank_[b.first];
    };
    const std::size_t keep = std::min(list.size(), request.max_results);
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep), list.end(), better);
    for (std::size_t i = 0; i < keep; ++i) hits.push_back(to_hit(*slots_[list[i].first].meta, list[i].second));
    return hits;
  };
  if (pieces.empty()) {
    std::vector<std::uint32_t> all(slots_.size());
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    score_candidates(all, needle, request, scored);
  } else {
    // The documents the request may answer with: live ones, of a requested tag if it names any.
    std::vector<char> allowed(slots_.size(), 0);
    if (request.tags.empty()) {
      for (std::uint32_t i = 0; i < slots_.size(); ++i) allowed[i] = slots_[i].alive;
    } else {
      for (const auto& tag : request.tags) {
        if (const auto it = by_tag_.find(ascii::lower(tag)); it != by_tag_.end()) {
          for (const auto id : it->second) allowed[id] = 1;
        }
      }
    }
    // The title's and tags' share of each document's score (`head_score`'s sum of whole numbers, which
    // no order of adding changes): a title holds a query of one piece when one of its words does; other
    // titles that may hold the query are compared whole, and so is each distinct tag.
    std::vector<float> head(slots_.size(), 0.0f);
    std::vector<std::uint32_t> headed;
    const auto add_head = [&](std::uint32_t id, float part) {
      if (!allowed[id]) return;
      if (head[id] == 0) headed.push_back(id);
      head[id] += part;
    };
    if (one_part) {
      head_.each_holding(needle, [&](std::uint32_t word, std::string_view) {
        for (const auto id : head_.docs[word]) {
          if (head[id] == 0) add_head(id, kTitleScore);
        }
      });
    } else {
      for (const auto id : candidates(head_, pieces)) {
        if (slots_[id].lower_title.find(needle) != std::string::npos) add_head(id, kTitleScore);
      }
    }
    for (const auto& [tag, ids] : tag_docs_) {
      if (tag.find(needle) == std::string::npos) continue;
      for (const auto id : ids) add_head(id, kTagScore);
    }
    // Counting bodies pays where the postings are many: the visits are bounded by what the postings
    // would cost.
    // Documents whose title and tags do not hold the query are visited only when the rarest piece stands
    // often enough in the average body for most bodies to reach the cap.
    std::size_t postings = 0, rarest_places = std::numeric_limits<std::size_t>::max();
    for (const auto& piece : pieces) {
      std::size_t places = 0;
      for (const auto word : words_for(body_, piece)) {
        postings += body_.docs[word].size();
        places += body_.positions[word].size();
      }
      rarest_places = std::min(rarest_places, places);
    }
    const std::size_t visits =
        visits_.postings_per_visit == 0 ? visits_.most : std::min(visits_.most, postings / visits_.postings_per_visit);
    const bool dense = rarest_places >= visits_.dense_places * by_path_.size();
    if (best_by_visits(needle, allowed, head, headed, request.max_results, visits, dense, scored)) return finish(scored);
    scored.clear();
    std::vector<std::uint32_t> count(slots_.size(), 0);
    std::vector<std::uint32_t> touched;
    Places places;
    if (one_part) {
      count_one_part(needle, count, touched);
    } else {
      place_phrase(pieces, allowed, places, count, touched);
    }
    // `touched` holds each document once.
    for (const auto id : headed) {
      if (count[id] == 0) touched.push_back(id);
    }
    struct Entry {
      float score;
      float head;
      std::uint32_t id;
      bool exact;
    };
    std::vector<Entry> entries;
    for (const std::uint32_t id : touched) {
      if (!allowed[id]) continue;
      const float head_part = head[id];
      const float score = add_body_score(head_part, count[id]);
      if (score > 0) entries.push_back(Entry{score, head_part, id, one_part || count[id] == 0});
    }
    // Best first; a document whose body count is only bounded is compared when it comes to the top, and
    // goes back with its own score: what comes out is in order.
    const auto worse = [&](const Entry& a, const Entry& b) {
      if (a.score != b.score) return a.score < b.score;
      return path_rank_[a.id] > path_rank_[b.id];
    };
    std::make_heap(entries.begin(), entries.end(), worse);
    std::vector<std::uint32_t> at;
    while (!entries.empty() && scored.size() < request.max_results) {
      std::pop_heap(entries.begin(), entries.end(), worse);
      Entry e = entries.back();
      entries.pop_back();
      if (e.exact) {
        scored.emplace_back(e.id, e.score);
        continue;
      }
      e.score = add_body_score(e.head, count_places(places, e.id, needle, at));
      e.exact = true;
      if (e.score <= 0) continue;
      entries.push_back(e);
      std::push_heap(entries.begin(), entries.end(), worse);
    }
  }
  return finish(scored);
}

bool WordIndex::best_by_visits(std::string_view needle, const std::vector<char>& allowed, const std::vector<float>& head,
                               const std::vector<std::uint32_t>& headed, std::size_t limit, std::size_t budget,
                               bool visit_rest, std::vector<std::pair<std::uint32_t, float>>& out) const {
  // Documents by the best score each may reach (its title's and tags' share with a body at the cap), then
  // path: those whose title or tags hold the query first, then every other one in path order, all of
  // which may reach the same.
  struct Bound {
    float score;
    std::uint32_t rank;
    std::uint32_t id;
  };
  const auto worse = [](const Bound& a, const Bound& b) {
    if (a.score != b.score) return a.score < b.score;
    return a.rank > b.rank;
  };
  std::vector<Bound> bounds;
  bounds.reserve(headed.size());
  for (const auto id : headed) bounds.push_back(Bound{add_body_score(head[id], kBodyCountCap), path_rank_[id], id});
  std::make_heap(bounds.begin(), bounds.end(), worse);
  const float body_only = add_body_score(0.0f, kBodyCountCap);
  std::size_t next_by_path = 0;
  std::vector<Bound> exact;  // visited, with their own scores
  std::string lower;
  std::size_t visits = 0;
  while (out.size() < limit) {
    // The best document not visited yet.
    std::optional<Bound> next;
    if (!bounds.empty()) {
      next = bounds.front();
    } else {
      while (next_by_path < by_path_.size() && (!allowed[by_path_[next_by_path]] || head[by_path_[next_by_path]] > 0)) ++next_by_path;
      if (next_by_path < by_path_.size()) next = Bound{body_only, static_cast<std::uint32_t>(next_by_path), by_path_[next_by_path]};
    }
    // The best visited one goes out once no unvisited one may come before it.
    if (!exact.empty() && (!next || !worse(exact.front(), *next))) {
      std::pop_heap(exact.begin(), exact.end(), worse);
      out.emplace_back(exact.back().id, exact.back().score);
      exact.pop_back();
      continue;
    }
    if (!next) break;
    if (bounds.empty() && !visit_rest) return false;
    if (++visits > budget) return false;
    if (!bounds.empty()) {
      std::pop_heap(bounds.begin(), bounds.end(), worse);
      bounds.pop_back();
    } else {
      ++next_by_path;
    }
    const Slot& s = slots_[next->id];
    lower_into(s.meta->body_text, s.ascii_body, lower);
    const float score = add_body_score(head[next->id], count_in(lower, needle));
    if (score <= 0) continue;
    exact.push_back(Bound{score, next->rank, next->id});
    std::push_heap(exact.begin(), exact.end(), worse);
  }
  return true;
}

void WordIndex::count_one_part(std::string_view needle, std::vector<std::uint32_t>& count, std::vector<std::uint32_t>& touched) const {
  // Every occurrence lies inside one word: the body's count is the sum over the words that hold it.
  body_.each_holding(needle, [&](std::uint32_t word, std::string_view text) {
    const auto per_word = static_cast<std::uint32_t>(count_occurrences(text, needle, std::numeric_limits<std::size_t>::max()));
    const auto& docs = body_.docs[word];
    const auto& counts = body_.counts[word];
    for (std::size_t i = 0; i < docs.size(); ++i) {
      std::uint32_t& c = count[docs[i]];
      if (c == 0) touched.push_back(docs[i]);
      c = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{c} + std::uint64_t{per_word} * counts[i], kBodyCountCap));
    }
  });
}

std::string WordIndex::encode_stamp(std::uint64_t indexed_at) {
  std::string out;
  put_u64(out, indexed_at);
  return out;
}

std::string WordIndex::encode(std::uint64_t indexed_at) const {
  std::vector<std::uint32_t> renumber(slots_.size(), std::numeric_limits<std::uint32_t>::max());
  std::uint32_t live = 0;
  std::size_t bytes = 64;
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].alive) continue;
    renumber[i] = live++;
    const FileMeta& m = *slots_[i].meta;
    bytes += 40 + m.rel_path.size() + m.title.size() + m.body_text.size() + 4 * m.tags.size();
    for (const auto& t : m.tags) bytes += t.size();
  }
  for (const Words* words : {&body_, &head_}) {
    bytes += words->text.size() + 12 * words->docs.size();
    for (const auto& d : words->docs) bytes += 8 * d.size();
    for (const auto& p : words->positions) bytes += 4 * p.size();
  }
  std::string out;
  out.reserve(bytes);
  out.append(kSavedMagic, sizeof kSavedMagic);
  put_u32(out, kSavedIndexVersion);
  out += encode_stamp(indexed_at);  // at kStampOffset
  const std::size_t words_at = out.size();
  put_u64(out, 0);  // where the words start, once known
  put_u64(out, 0);  // where the bodies start
  put_u64(out, 0);  // the bodies' XXH3
  put_u32(out, live);
  for (const Slot& s : slots_) {
    if (!s.alive) continue;
    const FileMeta& m = *s.meta;
    put_text(out, m.rel_path);
    put_text(out, m.title);
    put_u32(out, static_cast<std::uint32_t>(m.tags.size()));
    for (const auto& t : m.tags) put_text(out, t);
    put_u64(out, m.file_mtime);
    put_u64(out, m.file_size);
    put_u32(out, static_cast<std::uint32_t>(m.body_text.size()));  // the body itself comes with the others at the end
    out.push_back(s.ascii_body ? '\1' : '\0');
  }
  // The documents by path and by title, so that a reader checks the orders instead of sorting.
  for (const auto* order : {&by_path_, &by_title_}) {
    for (const auto id : *order) put_u32(out, renumber[id]);
  }
  pad(out);
  const auto place = [&out](std::size_t field) {
    std::string at;
    put_u64(at, out.size());
    out.replace(field, at.size(), at);
  };
  place(words_at);
  for (const Words* words : {&body_, &head_}) {
    const bool counted = words == &body_;
    const std::size_t count_at = out.size();
    put_u32(out, 0);
    std::uint32_t written = 0;
    for (std::size_t w = 0; w < words->docs.size(); ++w) {
      std::uint32_t postings = 0;
      for (const auto d : words->docs[w]) postings += slots_[d].alive ? 1 : 0;
      if (postings == 0) continue;
      const std::size_t end = w + 1 < words->starts.size() ? words->starts[w + 1] - 1 : words->text.size();
      put_text(out, std::string_view(words->text).substr(words->starts[w], end - words->starts[w]));
      pad(out);
      put_u32(out, postings);
      for (const auto d : words->docs[w]) {
        if (slots_[d].alive) put_u32(out, renumber[d]);
      }
      if (counted) {
        for (std::size_t i = 0; i < words->docs[w].size(); ++i) {
          if (slots_[words->docs[w][i]].alive) put_u32(out, words->counts[w][i]);
        }
        std::size_t p = 0;
        for (std::size_t i = 0; i < words->docs[w].size(); ++i) {
          const std::uint32_t c = words->counts[w][i];
          if (slots_[words->docs[w][i]].alive) {
            for (std::uint32_t j = 0; j < c; ++j) put_u32(out, words->positions[w][p + j]);
          }
          p += c;
        }
      }
      ++written;
    }
    std::string count;
    put_u32(count, written);
    out.replace(count_at, 4, count);
  }
  place(words_at + 8);
  const std::size_t bodies_at = out.size();
  for (const Slot& s : slots_) {
    if (s.alive) out.append(s.meta->body_text.view());
  }
  std::string sum;
  put_u64(sum, XXH3_64bits(out.data() + bodies_at, out.size() - bodies_at));
  out.replace(words_at + 16, sum.size(), sum);
  return out;
}

Result<WordIndex::Saved> WordIndex::decode(std::string text) {
  auto bad = [](const char* what) { return fail(VelkorError::json(std::string("saved knowledge index: ") + what)); };
  // Kept by the index while postings lie in it, and by the documents whose bodies do.
  const auto whole = std::make_shared<const std::string>(std::move(text));
  const std::string_view bytes = *whole;
  SavedReader in(bytes);
  if (!in.literal(std::string_view(kSavedMagic, sizeof kSavedMagic))) return bad("not a saved index");
  std::uint32_t version = 0;
  if (!in.pod(version)) return bad("cut short");
  if (version != kSavedIndexVersion) return bad("another version");
  Saved saved;
  std::uint64_t words_at = 0;
  std::uint64_t bodies_at = 0;
  std::uint64_t bodies_sum = 0;
  std::uint32_t docs = 0;
  if (!in.pod(saved.indexed_at) || !in.pod(words_at) || !in.pod(bodies_at) || !in.pod(bodies_sum) || !read_count(in, docs, 33)) {
    return bad("cut short");
  }
  const std::size_t docs_at = bytes.size() - in.left();
  if (words_at < docs_at || bodies_at < words_at || bodies_at > bytes.size()) return bad("the words are out of place");
  saved.index.saved_ = whole;
  // The documents and the words are read side by side when there is much of both.
  const char* words_error = nullptr;
  const auto read_words = [&] {
    try {
      words_error = saved.index.decode_words(bytes.substr(words_at, bodies_at - words_at), words_at, docs);
    } catch (const std::bad_alloc&) {
      words_error = "too large";
    }
  };
  const char* docs_error = nullptr;
  const auto read_documents = [&] {
    const std::string_view bodies = bytes.substr(bodies_at);
    // The bodies are this program's own writing when they are the ones it summed: each one's check for
    // UTF-8 and case was made when it was read from its document, and its answer saved beside it. A body
    // that is not what the check said still reads within its bounds (every reader of a body takes any bytes).
    if (XXH3_64bits(bodies.data(), bodies.size()) != bodies_sum) {
      docs_error = "the bodies are damaged";
      return;
    }
    docs_error = saved.decode_documents(bytes.substr(docs_at, words_at - docs_at), whole, bodies, docs);
  };
  if (bytes.size() >= kDecodeBesideFrom) {
    run_beside(read_words, read_documents);
  } else {
    read_words();
    read_documents();
  }
  if (docs_error) return bad(docs_error);
  if (words_error) return bad(words_error);
  return saved;
}

const char* WordIndex::Saved::decode_documents(std::string_view bytes, const std::shared_ptr<const std::string>& whole,
                                               std::string_view bodies, std::uint32_t docs) {
  SavedReader in(bytes);
  std::size_t body_at = 0;
  WordIndex& index = this->index;
  std::vector<const FileMeta*> metas;
  metas.reserve(docs);
  files.reserve(docs);
  index.slots_.reserve(docs);
  index.slot_of_.reserve(docs);
  for (std::uint32_t i = 0; i < docs; ++i) {
    FileMeta m;
    std::uint32_t n_tags = 0;
    if (!read_text(in, m.rel_path) || !read_text(in, m.title) || !read_count(in, n_tags, 4)) return "a document is cut short or not UTF-8";
    m.tags.resize(n_tags);
    for (auto& t : m.tags) {
      if (!read_text(in, t)) return "a tag is cut short or not UTF-8";
    }
    std::uint32_t body_size = 0;
    std::uint8_t ascii = 0;
    if (!in.pod(m.file_mtime) || !in.pod(m.file_size) || !in.pod(body_size) || !in.pod(ascii) || ascii > 1) {
      return "a document is cut short or not UTF-8";
    }
    if (body_size > bodies.size() - body_at) return "a body is cut short";
    m.body_text = BodyText(whole, bodies.substr(body_at, body_size));
    body_at += body_size;
    std::string path = m.rel_path;
    const auto [it, inserted] = files.try_emplace(std::move(path), std::move(m));
    if (!inserted) return "a document is saved twice";
    const FileMeta& kept = it->second;
    metas.push_back(&kept);
    for (const auto& tag : kept.tags) tags[tag].push_back(kept.rel_path);
    Slot slot;
    slot.lower_title = lowered(kept.title);
    for (const auto& tag : kept.tags) slot.lower_tags.push_back(lowered(tag));
    slot.ascii_body = ascii == 1;
    slot.alive = true;
    slot.meta = &kept;  // where it stays when the map moves
    index.slots_.push_back(std::move(slot));
    index.slot_of_.emplace(kept.rel_path, i);
  }
  // The orders, each a permutation in order.
  for (auto* order : {&index.by_path_, &index.by_title_}) {
    if (!read_numbers(in, *order, docs)) return "the orders are cut short";
    std::vector<char> seen(docs, 0);
    for (const auto id : *order) {
      if (id >= docs || seen[id]) return "an order is not one of the documents";
      seen[id] = 1;
    }
  }
  const auto path = [&](std::uint32_t id) -> const std::string& { return metas[id]->rel_path; };
  for (std::size_t i = 1; i < docs; ++i) {
    const auto a = index.by_path_[i - 1], b = index.by_path_[i];
    if (!(path(a) < path(b))) return "the documents are out of order by path";
    const auto c = index.by_title_[i - 1], d = index.by_title_[i];
    const auto& x = metas[c]->title;
    const auto& y = metas[d]->title;
    if (!(x < y || (x == y && path(c) < path(d)))) return "the documents are out of order by title";
  }
  if (!read_pad(in, bytes) || in.left() != 0) return "bytes after the documents";
  index.sort_titles(true);  // both orders are in place
  if (body_at != bodies.size()) return "bytes after the bodies";
  return nullptr;
}

const char* WordIndex::decode_words(std::string_view bytes, std::size_t at, std::uint32_t docs) {
  // The numbers are kept where they lie: a multiple of four from the start of the whole, which is where
  // the allocator put it.
  if ((reinterpret_cast<std::uintptr_t>(bytes.data()) - at) % alignof(std::uint32_t) != 0) return "the words are out of line";
  SavedReader in(bytes);
  WordIndex& index = *this;
  for (Words* words : {&index.body_, &index.head_}) {
    const bool counted = words == &index.body_;
    std::uint32_t n = 0;
    if (!read_count(in, n, 8)) return "the words are cut short";
    for (std::uint32_t w = 0; w < n; ++w) {
      std::string_view word;
      std::uint32_t postings = 0;
      if (!in.text(word) || word.empty() || word.find('\0') != std::string_view::npos ||
          !is_valid_utf8(word)) {
        return "a word is cut short or not one";
      }
      const auto known = words->docs.size();
      const std::uint32_t id = words->add(word);
      if (words->docs.size() == known) return "a word is saved twice";
      if (!read_pad(in, bytes) || !read_count(in, postings, counted ? 8 : 4) || postings == 0) return "a word's documents are cut short";
      const std::uint32_t* list = numbers_at(in, bytes, postings);
      if (!list) return "a word's documents are cut short";
      for (std::size_t i = 0; i < postings; ++i) {
        if (list[i] >= docs || (i > 0 && list[i] <= list[i - 1])) return "a word's documents are out of order";
      }
      words->docs[id].keep(list, postings);
      if (counted) {
        const std::uint32_t* counts = numbers_at(in, bytes, postings);
        if (!counts) return "a word's counts are cut short";
        std::size_t places = 0;
        for (std::size_t i = 0; i < postings; ++i) {
          if (counts[i] == 0) return "a word's counts are cut short";
          places += counts[i];
        }
        const std::uint32_t* positions = numbers_at(in, bytes, places);
        if (!positions) return "a word's places are cut short";
        std::size_t p = 0;
        for (std::size_t i = 0; i < postings; ++i) {
          for (std::uint32_t j = 1; j < counts[i]; ++j) {
            if (positions[p + j] <= positions[p + j - 1]) return "a word's places are out of order";
          }
          p += counts[i];
        }
        words->counts[id].keep(counts, postings);
        words->positions[id].keep(positions, places);
      }
    }
  }
  if (in.left() != 0) return "bytes after the end";
  return nullptr;
}

}  // namespace velkor::knowledge
