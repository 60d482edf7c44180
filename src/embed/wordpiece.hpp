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
#include <unordered_map>
#include <vector>

#include "utils/error.hpp"

namespace velkor::embed {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::string> tokens;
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

  std::unordered_map<std::string, std::uint32_t> vocab_;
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
