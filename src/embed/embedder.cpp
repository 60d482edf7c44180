/*
 * Turns a model folder into a ready embedder and a text into a unit-length vector. Loading stops
 * at the first file that is absent or unreadable and returns its message, so an Embedder exists
 * only with encoder and tokenizer both built. Embedding then runs in one direction: tokenize, cut
 * to the token limit, run the encoder, take the first row, normalize.
 */
#include "embed/embedder.hpp"

#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "embed/bert.hpp"
#include "embed/checkpoint.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::embed {

std::vector<float> l2_normalize(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  std::vector<float> out(v.begin(), v.end());
  // For (3, 4) the sum is 25 and the norm 5, giving (0.6, 0.8). A NaN sum fails this comparison
  // too, so nothing is divided by zero or NaN.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : out) x /= norm;
  }
  return out;
}

Encoding cut_to_limit(Encoding e, std::size_t limit) {
  if (e.ids.size() <= limit) return e;
  // With 300 ids and a limit of 256, positions 128 to 171 go. An odd limit gives the extra place
  // to the tail: 5 keeps 2 and 3. The outer [CLS] and [SEP] survive.
  const std::size_t head = limit / 2;
  const std::size_t tail = limit - head;
  auto cut = [&](auto& list) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(head), list.end() - static_cast<std::ptrdiff_t>(tail));
  };
  cut(e.ids);
  cut(e.attention_mask);
  if (e.tokens.size() > limit) cut(e.tokens);
  return e;
}

Embedder::Embedder(std::unique_ptr<BertEncoder> encoder, WordPieceTokenizer tokenizer, std::size_t dim)
    : encoder_(std::move(encoder)), tokenizer_(std::move(tokenizer)), dim_(dim) {}
// Defined here because destroying the unique_ptr needs the complete BertEncoder, which the header
// only declares.
Embedder::~Embedder() = default;

std::expected<std::shared_ptr<Embedder>, std::string> Embedder::load_from_dir(const std::filesystem::path& dir) {
  for (const auto& file : kModelFiles) {
    std::error_code ec;
    if (!std::filesystem::exists(dir / file.name, ec)) return std::unexpected(fmt::format("{} not found in {}", file.name, dir.string()));
  }
  const auto weights_path = dir / "pytorch_model.bin";
  VLOG_INFO("[Embed] 加载模型: {}", weights_path.string());
  auto config_text = read_text_file(dir / "config.json");
  if (!config_text) return std::unexpected("读取 config.json 失败: " + config_text.error().to_string());
  auto config = parse_bert_config(*config_text);
  if (!config) return std::unexpected("解析 BERT config 失败: " + config.error().to_string());
  auto weights = read_checkpoint(weights_path);
  if (!weights) return std::unexpected("加载 pytorch_model.bin 失败: " + weights.error().to_string());
  auto encoder = BertEncoder::build(*config, std::move(*weights));
  if (!encoder) return std::unexpected("构建 BERT 模型失败: " + encoder.error().to_string());
  auto tokenizer_text = read_text_file(dir / "tokenizer.json");
  if (!tokenizer_text) return std::unexpected("加载 tokenizer 失败: " + tokenizer_text.error().to_string());
  auto tokenizer = WordPieceTokenizer::from_json_text(*tokenizer_text);
  if (!tokenizer) return std::unexpected("加载 tokenizer 失败: " + tokenizer.error().to_string());
  const auto dim = static_cast<std::size_t>(config->hidden_size);
  VLOG_INFO("[Embed] 模型加载成功，dim={}", dim);
  return std::shared_ptr<Embedder>(new Embedder(std::move(*encoder), std::move(*tokenizer), dim));
}

std::expected<std::vector<float>, std::string> Embedder::embed_inner(std::string_view text, bool query) {
  const std::string input = query ? std::string(kQueryInstruction) + std::string(text) : std::string(text);
  // Encoded without the special tokens first: the wrapped form holds [CLS] and [SEP] even for an
  // empty text, so its length could not reveal one.
  const Encoding bare = tokenizer_.encode(input, false);
  if (bare.ids.empty()) return std::unexpected(std::string("Tokenization failed: the text yields no tokens"));
  // The model was trained on [CLS] text [SEP] and reads its sentence vector from the [CLS] row.
  const Encoding encoding = cut_to_limit(tokenizer_.encode(input, true));
  auto hidden = encoder_->forward(encoding.ids, encoding.attention_mask);
  if (!hidden) return std::unexpected("BERT inference failed: " + hidden.error().to_string());
  // The first dim_ floats are the [CLS] row.
  return l2_normalize(std::span<const float>(hidden->data(), dim_));
}

}  // namespace velkor::embed
