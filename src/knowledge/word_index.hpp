#pragma once
// The knowledge base's word index: the postings of every word of the documents' lower-cased titles, tags
// and bodies, so a search reads the documents a query can match instead of every body. Answers are those
// of the plain pass (`search_index`): a word is a run of letters and digits below U+3000 (ASCII letters and
// digits, and every character from U+0080), each character from U+3000 on (Chinese, Japanese, Korean, full
// width forms) is a word of its own, and other ASCII characters part words. An occurrence of a query lies
// within the words of the text it touches, so the documents holding all of the query's inner words (and
// words holding its end pieces) are the only ones that can match; they are scored by the plain rules. A
// query that is one piece of a word is counted from the postings alone.
//
// The index points into the document map it follows; `follow` is called with that map whenever it changed,
// while the map it followed before is still alive. Equal scores, and equal titles in a listing, are ordered
// by path.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knowledge/types.hpp"
#include "utils/error.hpp"

namespace velkor::knowledge {

// The saved form's version: a file of another version is read as no index.
inline constexpr std::uint32_t kSavedIndexVersion = 2;

class WordIndex {
 public:
  // Brings the index in step with `files`: documents that changed are indexed anew, gone ones dropped.
  void follow(const FileMap& files);
  std::vector<KnowledgeHit> search(const QueryRequest& request) const;
  std::size_t size() const { return slot_of_.size(); }

  // The saved form: the documents and the postings, written in one pass.
  std::string encode(std::uint64_t indexed_at) const;

  struct Saved;
  // Reads a saved form into its document map and tag map (rebuilt in document order) and the index over
  // them; every length, word and posting is checked, and anything wrong is an error.
  [[nodiscard]] static Result<Saved> decode(std::string_view bytes);
  // After the map of a decoded form moved into its owner: the index points into it.
  void bind(const FileMap& files);

 private:
  struct Slot {
    const FileMeta* meta = nullptr;
    std::string lower_title;
    std::vector<std::string> lower_tags;
    bool ascii_body = false;  // ASCII and characters with no case only: lower-cased byte by byte
    bool alive = false;
  };
  // Words of one field kind: each word's documents (ascending slots) and, for bodies, its count in each.
  struct Words {
    std::unordered_map<std::string, std::uint32_t> ids;
    std::string text;  // every word after a NUL byte, for a substring search over all of them
    std::vector<std::uint32_t> starts;
    std::vector<std::vector<std::uint32_t>> docs;
    std::vector<std::vector<std::uint32_t>> counts;
    std::uint32_t add(std::string_view word);
    void clear() { *this = Words{}; }
  };
  struct Piece {
    std::string text;
    bool exact;  // a whole word of the text; otherwise a part of one
  };

  void add(const FileMeta& meta);
  void rebuild(const FileMap& files);
  void sort_titles();
  void score_candidates(const std::vector<std::uint32_t>& slots, std::string_view needle,
                        const QueryRequest& request, std::vector<std::pair<std::uint32_t, float>>& out) const;
  std::vector<std::uint32_t> candidates(const Words& words, const std::vector<Piece>& pieces) const;
  bool wanted(std::uint32_t slot, const QueryRequest& request) const;

  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::uint32_t> slot_of_;
  std::size_t dead_ = 0;
  Words body_;
  Words head_;
  std::vector<std::uint32_t> by_title_;  // live slots by title, then path
};

struct WordIndex::Saved {
  FileMap files;
  TagMap tags;
  std::uint64_t indexed_at = 0;
  WordIndex index;  // bound to `files` once they are where they stay
};

}  // namespace velkor::knowledge
