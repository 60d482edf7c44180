#pragma once
// A BERT encoder run on the CPU with Eigen: its configuration (`config.json`), its weights by their state
// dict names, and one forward pass over one unpadded sequence.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "embed/checkpoint.hpp"
#include "utils/error.hpp"

namespace velkor::embed {

struct BertConfig {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t num_hidden_layers = 0;
  std::int64_t num_attention_heads = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t max_position_embeddings = 512;
  std::int64_t type_vocab_size = 2;
  double layer_norm_eps = 1e-12;
};

// The standard BERT configuration; only "gelu" activation and absolute positions are supported.
[[nodiscard]] Result<BertConfig> parse_bert_config(std::string_view json_text);

class BertEncoder {
 public:
  // Checks every weight's presence and shape against the configuration.
  [[nodiscard]] static Result<std::unique_ptr<BertEncoder>> build(const BertConfig& config, TensorMap weights);
  ~BertEncoder();

  // Last hidden states, row-major (tokens x hidden). Ids must be below the vocabulary size and the sequence
  // no longer than the position table.
  [[nodiscard]] Result<std::vector<float>> forward(const std::vector<std::uint32_t>& ids,
                                                   const std::vector<std::uint32_t>& attention_mask) const;
  std::int64_t hidden_size() const;

 private:
  struct Impl;
  explicit BertEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::embed
