#pragma once
// The sentence embedder: a BERT encoder with its WordPiece tokenizer, loaded from a model folder
// (`pytorch_model.bin`, `tokenizer.json`, `config.json`). A text becomes the unit-length [CLS] vector of
// the encoder's last layer, with the tokenizer's own [CLS] ... [SEP] wrapping applied, as the model was
// trained. Immutable once loaded: any number of threads may embed at once.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/wordpiece.hpp"
#include "store/hooks.hpp"

namespace velkor::embed {

class BertEncoder;

// The retrieval instruction the model puts before a query (not before a document).
inline constexpr std::string_view kQueryInstruction = "为这个句子生成表示以用于检索相关文章：";
// Longer token sequences keep their first and last 128 tokens.
inline constexpr std::size_t kMaxTokens = 256;

struct ModelFile {
  std::string_view name;
  std::uintmax_t min_size;
};
inline constexpr ModelFile kModelFiles[] = {
    {"pytorch_model.bin", 10 * 1024 * 1024},
    {"tokenizer.json", 100 * 1024},
    {"config.json", 100},
};

// Divides by the Euclidean norm; an all-zero (or not-a-number) vector comes back unchanged.
std::vector<float> l2_normalize(std::span<const float> v);

// The ids (and mask) actually embedded: all of them up to 256, else the first 128 and the last 128.
Encoding cut_to_limit(Encoding encoding, std::size_t limit = kMaxTokens);

class Embedder final : public store::SentenceEmbedder {
 public:
  // Reads the three files of `dir`. Messages name the file and what was wrong with it.
  [[nodiscard]] static std::expected<std::shared_ptr<Embedder>, std::string> load_from_dir(const std::filesystem::path& dir);
  ~Embedder() override;

  std::expected<std::vector<float>, std::string> embed_inner(std::string_view text, bool query) override;

  std::size_t dim() const { return dim_; }
  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }

 private:
  Embedder(std::unique_ptr<BertEncoder> encoder, WordPieceTokenizer tokenizer, std::size_t dim);

  std::unique_ptr<BertEncoder> encoder_;
  WordPieceTokenizer tokenizer_;
  std::size_t dim_;
};

}  // namespace velkor::embed
