#pragma once
// The knowledge base's word index: the postings of every word of the documents' lower-cased titles and
// bodies (tags are few and short: each distinct one is compared whole), so a search reads the documents a
// query can match instead of every body. Answers are those of the plain pass (`search_index`): a word is
// a run of letters and digits below U+3000 (ASCII letters and digits, and every character from U+0080),
// each character from U+3000 on (Chinese, Japanese, Korean, full width forms) is a word of its own, and
// other ASCII characters part words. An occurrence of a query lies within the words of the text it
// touches, so the documents holding all of the query's inner words (and words holding its end pieces) are
// the only ones that can match. A query that is one piece of a word is counted from the postings alone;
// for one of several words, the bodies' word positions give the places where its rarest word stands as it
// stands in the query (with the second rarest's agreeing, when that is one word), and only those places
// are compared with the query itself. A body whose lower case is not found byte by byte, and a query of
// no words, are checked by the plain rules.
//
// A search for the best few first visits documents in the order of the best score each could still reach
// (its title's and tags' share, exact, plus the body's most), counting a visited body by the plain rules,
// and stops once no unvisited document can enter the answer: a common query needs a handful of bodies
// instead of every posting of its words. Past a budget of visits the postings decide, as above.
//
// The index points into the document map it follows; `follow` is called with that map whenever it changed,
// while the map it followed before is still alive. Equal scores, and equal titles in a listing, are ordered
// by path.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knowledge/types.hpp"
#include "utils/error.hpp"

namespace velkor::knowledge {

// The saved form's version: a file of another version is read as no index.
inline constexpr std::uint32_t kSavedIndexVersion = 5;

class WordIndex {
 public:
  // Brings the index in step with `files`: documents that changed are indexed anew, gone ones dropped.
  void follow(const FileMap& files);
  // The same when only the documents at `changed` were put into `files` (new or replaced in place) and
  // those at `gone` taken out of it.
  void update(const FileMap& files, const std::vector<std::string>& changed, const std::vector<std::string>& gone);
  std::vector<KnowledgeHit> search(const QueryRequest& request) const;
  std::size_t size() const { return slot_of_.size(); }
  // How many bodies a search may count before it turns to the postings: at most `most`, and one per
  // `postings_per_visit` postings of the query's words (what a body costs beside a posting; 0: no such
  // bound). Bodies whose title and tags do not hold the query are counted only when the rarest piece
  // stands `dense_places` times in the average body.
  struct Visits {
    std::size_t most = 2048;
    std::size_t postings_per_visit = 256;
    std::size_t dense_places = 10;
  };
  void set_visits(const Visits& visits) { visits_ = visits; }

  // The saved form: the documents, the postings and the bodies, written in one pass. The numbers lie at
  // offsets that are a multiple of four, so that a reader keeps them where they are.
  std::string encode(std::uint64_t indexed_at) const;
  // Where the saved form holds the time of its save, and those bytes for a time.
  static constexpr std::size_t kStampOffset = 12;
  static std::string encode_stamp(std::uint64_t indexed_at);

  struct Saved;
  // Reads a saved form into its document map and tag map (rebuilt in document order) and the index over
  // them; every length, word and posting is checked, and anything wrong is an error. The bytes are kept:
  // the documents' bodies and the words' postings are read where they lie in them.
  [[nodiscard]] static Result<Saved> decode(std::string bytes);
  // After the map of a decoded form moved into its owner: the index points into it (a copy of the map
  // costs a lookup of each document).
  void bind(const FileMap& files);
  // Whether the index still reads its postings from the saved form's bytes (until a rebuild).
  bool holds_saved_form() const { return saved_ != nullptr; }

 private:
  struct Slot {
    const FileMeta* meta = nullptr;
    std::string lower_title;
    std::vector<std::string> lower_tags;
    bool ascii_body = false;  // ASCII and characters with no case only: lower-cased byte by byte
    bool alive = false;
  };
  // A word's numbers: a list of its own, or a run of the saved form's bytes the index keeps, until it
  // changes.
  class Numbers {
   public:
    const std::uint32_t* begin() const { return kept_ ? kept_ : own_.data(); }
    const std::uint32_t* end() const { return begin() + size(); }
    std::size_t size() const { return kept_ ? kept_size_ : own_.size(); }
    bool empty() const { return size() == 0; }
    std::uint32_t operator[](std::size_t i) const { return begin()[i]; }
    std::uint32_t back() const { return begin()[size() - 1]; }
    void push_back(std::uint32_t v) {
      own();
      own_.push_back(v);
    }
    void bump_back() {
      own();
      ++own_.back();
    }
    // `n` numbers at `at`, which the index keeps alive.
    void keep(const std::uint32_t* at, std::size_t n) {
      own_.clear();
      kept_ = at;
      kept_size_ = n;
    }

   private:
    void own() {
      if (!kept_) return;
      own_.assign(kept_, kept_ + kept_size_);
      kept_ = nullptr;
    }
    std::vector<std::uint32_t> own_;
    const std::uint32_t* kept_ = nullptr;
    std::size_t kept_size_ = 0;
  };
  // The words of titles or of bodies: each word's documents (ascending slots) and, for bodies, its count in each
  // and the byte offsets in the lower-cased body where it starts (ascending, `counts[i]` of them for
  // `docs[i]`, one document after the other).
  struct Words {
    std::unordered_map<std::string, std::uint32_t> ids;
    std::string text;  // every word after a NUL byte, for a substring search over all of them
    std::vector<std::uint32_t> starts;
    std::vector<Numbers> docs;
    std::vector<Numbers> counts;
    std::vector<Numbers> positions;
    std::uint32_t add(std::string_view word);
    std::string_view word(std::uint32_t id) const {
      const std::size_t end = id + 1 < starts.size() ? starts[id + 1] - 1 : text.size();
      return std::string_view(text).substr(starts[id], end - starts[id]);
    }
    // Calls f(id, word) once for each word holding `piece`, in the order of the word list.
    template <typename F>
    void each_holding(std::string_view piece, F&& f) const;
    void clear() { *this = Words{}; }
  };
  struct Piece {
    enum Kind : std::uint8_t { kWhole, kEnd, kStart };
    std::string text;
    std::size_t offset;  // in the query
    Kind kind;           // a whole word of the text, the end of one (the query's first word) or its start
    bool exact() const { return kind == kWhole; }
  };

  void add(const FileMeta& meta);
  void rebuild(const FileMap& files);
  // The orders by title and path, and the tag maps; `known` when both orders are in place already.
  void sort_titles(bool known = false);
  // The parts of the saved form: an error's text, or null. `at` is where `bytes` start in the whole.
  const char* decode_words(std::string_view bytes, std::size_t at, std::uint32_t docs);
  // A saved form this large is read in two threads, documents and words.
  static constexpr std::size_t kDecodeBesideFrom = std::size_t{1} << 20;
  void score_candidates(const std::vector<std::uint32_t>& slots, std::string_view needle,
                        const QueryRequest& request, std::vector<std::pair<std::uint32_t, float>>& out) const;
  std::vector<std::uint32_t> candidates(const Words& words, const std::vector<Piece>& pieces) const;
  // The best `limit` of the allowed documents, visited best bound first (`head` holds each document's
  // title and tags share, those above 0 listed in `headed`, and the others are visited only if
  // `visit_rest`); false when the budget ran out first or the others were needed.
  bool best_by_visits(std::string_view needle, const std::vector<char>& allowed, const std::vector<float>& head,
                      const std::vector<std::uint32_t>& headed, std::size_t limit, std::size_t budget,
                      bool visit_rest, std::vector<std::pair<std::uint32_t, float>>& out) const;
  bool wanted(std::uint32_t slot, const QueryRequest& request) const;
  // The words of `words` a piece can stand for.
  std::vector<std::uint32_t> words_for(const Words& words, const Piece& piece) const;
  void count_one_part(std::string_view needle, std::vector<std::uint32_t>& count, std::vector<std::uint32_t>& touched) const;
  // Where a query of several words may stand in each body: the starts its one or two rarest pieces give,
  // by document (`in_order` when they come sorted). `place_phrase` bounds each allowed document's count
  // from above into `count`, the documents with any appended to `touched`; `count_places` gives one
  // document's count by the plain rules.
  struct Places {
    std::size_t used = 0;
    bool in_order[2] = {true, true};
    std::vector<std::uint32_t> begin[2];
    std::vector<std::uint32_t> starts[2];
  };
  void place_phrase(const std::vector<Piece>& pieces, const std::vector<char>& allowed, Places& out,
                    std::vector<std::uint32_t>& count, std::vector<std::uint32_t>& touched) const;
  void places_in(const Places& places, std::uint32_t slot, std::vector<std::uint32_t>& out) const;
  std::size_t count_places(const Places& places, std::uint32_t slot, std::string_view needle,
                           std::vector<std::uint32_t>& scratch) const;

  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::uint32_t> slot_of_;
  std::size_t dead_ = 0;
  Words body_;
  Words head_;
  std::vector<std::uint32_t> by_title_;   // live slots by title, then path
  std::vector<std::uint32_t> by_path_;    // live slots by path
  std::vector<std::uint32_t> path_rank_;  // each live slot's place in path order
  Visits visits_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_tag_;  // live slots by tag, ASCII lower-cased
  std::unordered_map<std::string, std::vector<std::uint32_t>> tag_docs_;  // live slots by lower-cased tag, once per time they bear it
  std::shared_ptr<const std::string> saved_;  // the saved form read, while postings lie in it
};

struct WordIndex::Saved {
  FileMap files;
  TagMap tags;
  std::uint64_t indexed_at = 0;
  WordIndex index;  // bound to `files` once they are where they stay

 private:
  friend class WordIndex;
  const char* decode_documents(std::string_view bytes, const std::shared_ptr<const std::string>& whole, std::string_view bodies,
                               std::uint32_t docs);
};

}  // namespace velkor::knowledge
