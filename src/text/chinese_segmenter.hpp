#pragma once
// Dictionary-based Chinese word segmentation: the best route through the words of the dictionary by their
// log frequencies, and a hidden-Markov-model guess (B/M/E/S tagging by Viterbi) for runs of characters
// that form no dictionary word. The dictionary and model tables are built into the program.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace velkor::text {

namespace detail {
struct SegmenterTables;
}

class ChineseSegmenter {
 public:
  // The built-in dictionary and model, created on first use; concurrent first users wait for the one
  // creation. Built-in tables that cannot be read (a broken build) leave a segmenter without words, which
  // still cuts every text into pieces, and the failure is logged.
  static const ChineseSegmenter& built_in();

  // From the zstd-compressed tables the build generates; an error when the bytes are not such tables.
  [[nodiscard]] static Result<ChineseSegmenter> from_compressed(std::span<const unsigned char> blob);

  ChineseSegmenter(ChineseSegmenter&&) noexcept;
  ChineseSegmenter& operator=(ChineseSegmenter&&) noexcept;
  ~ChineseSegmenter();

  // The pieces of `text`, in order, concatenating to exactly `text`. Runs of Chinese characters, ASCII
  // letters and digits and "+#&._%-" are cut into words; every other character (whitespace, punctuation)
  // is a piece of its own, except that "\r\n" stays one piece. With `hmm`, runs of single characters
  // that form no dictionary word are grouped by the unknown-word model.
  std::vector<std::string_view> cut(std::string_view text, bool hmm = true) const;

  // Dictionary trie nodes (words and their prefixes) and the bytes the tables hold in memory.
  std::size_t node_count() const;
  std::size_t memory_bytes() const;

 private:
  explicit ChineseSegmenter(std::unique_ptr<detail::SegmenterTables> tables);
  std::unique_ptr<detail::SegmenterTables> tables_;
};

}  // namespace velkor::text
