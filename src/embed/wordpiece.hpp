#pragma once
// The BERT tokenizer of a `tokenizer.json` file: the BERT normaliser (control characters dropped, CJK
// ideographs spaced out, optional accent stripping and lower-casing), the BERT pre-tokeniser (white space
// and punctuation), WordPiece with its "##" continuation, and the template post-processor that wraps a
// sequence in [CLS] ... [SEP]. Only the parts BERT checkpoints use are read; a file that asks for anything
// else is refused rather than tokenised differently from the model's training.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace velkor::embed {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::string> tokens;
};

// The vocabulary: each token's id by its text. The tokens sit one after another in one string, found by an
// open-addressed table of their positions; tens of thousands of short tokens take some 20 bytes each here,
// against some 70 in a map of strings (a node, a string and a bucket each).
class TokenVocabulary {
 public:
  // Room for `tokens` tokens of `bytes` bytes in all, so that filling it allocates nothing more.
  void reserve(std::size_t tokens, std::size_t bytes);
  // Adds a token; false (and the first id kept) for one it already has.
  bool insert(std::string_view token, std::uint32_t id);
  std::optional<std::uint32_t> find(std::string_view token) const;
  std::size_t size() const { return ids_.size(); }

 private:
  std::string_view token(std::uint32_t k) const;
  void rehash(std::size_t tokens);

  std::string text_;                  // the tokens, one after another
  std::vector<std::uint32_t> ends_;   // where each token ends in text_; it starts where the one before ends
  std::vector<std::uint32_t> ids_;    // each token's id
  std::vector<std::uint32_t> slots_;  // a power of two of them: 0 empty, k + 1 for token k
};

class WordPieceTokenizer {
 public:
  // Parses the text of a tokenizer.json file.
  [[nodiscard]] static Result<WordPieceTokenizer> from_json_text(std::string_view text);

  // With `add_special_tokens` the post-processor's template is applied ([CLS] $A [SEP] for BERT).
  Encoding encode(std::string_view text, bool add_special_tokens) const;

  // The words the normaliser and pre-tokeniser make of a text, before WordPiece.
  std::vector<std::string> pre_tokenize(std::string_view text) const;

  std::optional<std::uint32_t> token_id(std::string_view token) const;
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  struct Special {
    std::string token;
    std::uint32_t id = 0;
  };

  std::string normalize(std::string_view text) const;
  void word_piece(std::string_view word, Encoding& out) const;

  TokenVocabulary vocab_;
  std::string unk_token_ = "[UNK]";
  std::uint32_t unk_id_ = 0;
  std::string prefix_ = "##";
  std::size_t max_chars_per_word_ = 100;
  bool clean_text_ = true;
  bool chinese_chars_ = true;
  bool lowercase_ = true;
  bool strip_accents_ = true;
  std::vector<Special> before_;  // tokens the template puts before the sequence
  std::vector<Special> after_;   // and after it
  // Added tokens that are matched whole before normalisation ("[CLS]" typed in a text stays one token).
  std::vector<Special> added_;
};

}  // namespace velkor::embed
