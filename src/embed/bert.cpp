/*
 * Turns a parsed config.json and a map of named tensors into an encoder, then computes the hidden
 * states of one token sequence per call. parse_bert_config bounds the sizes, build checks each
 * tensor it needs against them through Weights, and forward relies on those shapes without
 * checking them again. The model's numbers stay in the TensorMap that Impl owns; the layers hold
 * just pointers into it, so the map has to stay unchanged while the encoder lives. forward reads
 * Impl and keeps its working matrices local.
 */
#include "embed/bert.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "utils/json.hpp"

namespace velkor::embed {
namespace bert_detail {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::Matrix<float, 1, Eigen::Dynamic>;

VelkorError bert_error(std::string what) { return VelkorError::config("BERT: " + std::move(what)); }

// A weight seen in place in the checkpoint's arrays, which the encoder keeps: the model is not copied.
struct View {
  // Borrowed from a tensor of the map; a view neither frees it nor keeps it alive.
  const float* data = nullptr;
  // A vector has rows 1 and its length in cols, which is why vector() passes cols alone.
  Eigen::Index rows = 0;
  Eigen::Index cols = 0;
  Eigen::Map<const Matrix> matrix() const { return {data, rows, cols}; }
  Eigen::Map<const Vector> vector() const { return {data, cols}; }
};

struct LayerNorm {
  View gamma;
  View beta;
};

struct Linear {
  View weight;  // torch's (out, in)
  View bias;
};

// One encoder block: forward uses the first four maps with attn_norm, then intermediate and output
// with out_norm.
struct Layer {
  Linear query, key, value, attn_out, intermediate, output;
  LayerNorm attn_norm, out_norm;
};

// Looks tensors up by name and returns a view once the shape matches exactly. The first missing or
// misshapen tensor ends the build, with its name in the error.
class Weights {
 public:
  explicit Weights(const TensorMap& map) : map_(map) {}

  Result<View> matrix(const std::string& name, std::int64_t rows, std::int64_t cols) {
    auto it = map_.find(name);
    if (it == map_.end()) return fail(bert_error("missing weight " + name));
    const FloatTensor& t = it->second;
    if (t.shape != std::vector<std::int64_t>{rows, cols}) {
      return fail(bert_error(fmt::format("weight {} has shape [{}], expected [{}, {}]", name, fmt::join(t.shape, ", "), rows, cols)));
    }
    return View{t.values().data(), rows, cols};
  }
  Result<View> vector(const std::string& name, std::int64_t n) {
    auto it = map_.find(name);
    if (it == map_.end()) return fail(bert_error("missing weight " + name));
    if (it->second.shape != std::vector<std::int64_t>{n}) return fail(bert_error(fmt::format("weight {} is not of length {}", name, n)));
    return View{it->second.values().data(), 1, n};
  }
  Result<Linear> linear(const std::string& prefix, std::int64_t in, std::int64_t out) {
    auto w = matrix(prefix + ".weight", out, in);
    if (!w) return fail(w.error());
    auto b = vector(prefix + ".bias", out);
    if (!b) return fail(b.error());
    return Linear{*w, *b};
  }
  // Older checkpoints name the layer-norm parameters gamma and beta.
  Result<LayerNorm> norm(const std::string& prefix, std::int64_t n) {
    // The presence of .gamma decides both names: a prefix with .gamma but no .beta fails as a
    // missing weight instead of trying .bias.
    const bool old = map_.count(prefix + ".gamma") != 0;
    auto g = vector(prefix + (old ? ".gamma" : ".weight"), n);
    if (!g) return fail(g.error());
    auto b = vector(prefix + (old ? ".beta" : ".bias"), n);
    if (!b) return fail(b.error());
    return LayerNorm{*g, *b};
  }

 private:
  const TensorMap& map_;
};

// Normalizes each row (one token) in place, as row is a view into x. The variance divides by the
// full count and eps keeps the root above zero for a constant row. With gamma 1 and beta 0, the
// row [1, 3] has mean 2 and variance 1 and becomes about [-1, 1].
void layer_norm(Matrix& x, const LayerNorm& n, float eps) {
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    auto row = x.row(r);
    const float mean = row.mean();
    const float var = (row.array() - mean).square().mean();
    row = ((row.array() - mean) / std::sqrt(var + eps)).matrix();
    row = row.cwiseProduct(n.gamma.vector()) + n.beta.vector();
  }
}

// Tokens are rows here, so (n, in) times the transposed (out, in) weight gives (n, out); the bias
// is then added to each row.
Matrix apply(const Matrix& x, const Linear& l) {
  Matrix y = x * l.weight.matrix().transpose();
  y.rowwise() += l.bias.vector();
  return y;
}

}  // namespace bert_detail

using namespace bert_detail;

struct BertEncoder::Impl {
  BertConfig config;
  TensorMap weights;  // what every view below points into
  View word, position, token_type;
  LayerNorm embed_norm;
  std::vector<Layer> layers;
};

BertEncoder::BertEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
BertEncoder::~BertEncoder() = default;
std::int64_t BertEncoder::hidden_size() const { return impl_->config.hidden_size; }

Result<BertConfig> parse_bert_config(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return fail(bert_error("config.json is not an object"));
  BertConfig c;
  // Leaves out at its default when an optional key is absent. The type test comes first, so get
  // runs on unsigned integers alone: -1 and 768.0 are both refused.
  auto integer = [&](const char* key, std::int64_t& out, bool required) -> Status {
    const auto it = j.find(key);
    if (it == j.end()) return required ? fail(bert_error(fmt::format("config.json lacks {}", key))) : Status{};
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 || it->get<std::uint64_t>() > (1u << 20)) {
      return fail(bert_error(fmt::format("config.json {} is not a positive integer up to 2^20", key)));
    }
    out = it->get<std::int64_t>();
    return {};
  };
  for (auto [key, out, required] : {std::tuple{"vocab_size", &c.vocab_size, true},
                                    std::tuple{"hidden_size", &c.hidden_size, true},
                                    std::tuple{"num_hidden_layers", &c.num_hidden_layers, true},
                                    std::tuple{"num_attention_heads", &c.num_attention_heads, true},
                                    std::tuple{"intermediate_size", &c.intermediate_size, true},
                                    std::tuple{"max_position_embeddings", &c.max_position_embeddings, false},
                                    std::tuple{"type_vocab_size", &c.type_vocab_size, false}}) {
    if (auto st = integer(key, *out, required); !st) return fail(st.error());
  }
  if (c.num_hidden_layers > 256) return fail(bert_error("config.json has more than 256 layers"));
  // Each head gets hidden_size / num_attention_heads columns, for example 768 / 12 = 64. The loop
  // above has already refused zero heads, which would make this a division by zero.
  if (c.hidden_size % c.num_attention_heads != 0) return fail(bert_error("hidden_size is not a multiple of num_attention_heads"));
  if (const auto it = j.find("layer_norm_eps"); it != j.end()) {
    if (!it->is_number() || !(it->get<double>() > 0.0)) return fail(bert_error("layer_norm_eps is not a positive number"));
    c.layer_norm_eps = it->get<double>();
  }
  // An absent key passes, here and for the position type below; a present one must name the one
  // supported variant.
  if (const auto it = j.find("hidden_act"); it != j.end() && *it != "gelu") {
    return fail(bert_error("hidden_act " + it->dump() + " is not supported (gelu only)"));
  }
  if (const auto it = j.find("position_embedding_type"); it != j.end() && *it != "absolute") {
    return fail(bert_error("position_embedding_type " + it->dump() + " is not supported"));
  }
  return c;
}

Result<std::unique_ptr<BertEncoder>> BertEncoder::build(const BertConfig& c, TensorMap map) {
  auto impl = std::make_unique<Impl>();
  impl->config = c;
  // The map moves into Impl before any view is taken, so that the views point into the arrays the
  // encoder keeps. Tensors nobody asks for stay in the map unused.
  impl->weights = std::move(map);
  Weights w(impl->weights);
  const std::int64_t h = c.hidden_size;
  auto word = w.matrix("embeddings.word_embeddings.weight", c.vocab_size, h);
  if (!word) return fail(word.error());
  auto pos = w.matrix("embeddings.position_embeddings.weight", c.max_position_embeddings, h);
  if (!pos) return fail(pos.error());
  auto type = w.matrix("embeddings.token_type_embeddings.weight", c.type_vocab_size, h);
  if (!type) return fail(type.error());
  auto norm = w.norm("embeddings.LayerNorm", h);
  if (!norm) return fail(norm.error());
  impl->word = std::move(*word);
  impl->position = std::move(*pos);
  impl->token_type = std::move(*type);
  impl->embed_norm = std::move(*norm);
  for (std::int64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    Layer layer;
    // Layer 0 asks for names such as encoder.layer.0.attention.self.query.weight. Just the last
    // two maps change the width, from h to intermediate_size and back.
    for (auto [target, name, in, out] : {std::tuple{&layer.query, "attention.self.query", h, h},
                                         std::tuple{&layer.key, "attention.self.key", h, h},
                                         std::tuple{&layer.value, "attention.self.value", h, h},
                                         std::tuple{&layer.attn_out, "attention.output.dense", h, h},
                                         std::tuple{&layer.intermediate, "intermediate.dense", h, c.intermediate_size},
                                         std::tuple{&layer.output, "output.dense", c.intermediate_size, h}}) {
      auto l = w.linear(p + name, in, out);
      if (!l) return fail(l.error());
      *target = std::move(*l);
    }
    auto an = w.norm(p + "attention.output.LayerNorm", h);
    if (!an) return fail(an.error());
    auto on = w.norm(p + "output.LayerNorm", h);
    if (!on) return fail(on.error());
    layer.attn_norm = std::move(*an);
    layer.out_norm = std::move(*on);
    impl->layers.push_back(std::move(layer));
  }
  return std::unique_ptr<BertEncoder>(new BertEncoder(std::move(impl)));
}

Result<std::vector<float>> BertEncoder::forward(const std::vector<std::uint32_t>& ids,
                                                const std::vector<std::uint32_t>& attention_mask) const {
  const Impl& m = *impl_;
  const auto n = static_cast<Eigen::Index>(ids.size());
  if (n == 0) return fail(bert_error("inference failed: empty sequence"));
  if (attention_mask.size() != ids.size()) return fail(bert_error("inference failed: mask and ids differ in length"));
  if (n > m.config.max_position_embeddings) return fail(bert_error("inference failed: sequence longer than the position table"));
  const float eps = static_cast<float>(m.config.layer_norm_eps);
  Matrix x(n, m.config.hidden_size);
  for (Eigen::Index i = 0; i < n; ++i) {
    if (ids[static_cast<std::size_t>(i)] >= m.config.vocab_size) return fail(bert_error("inference failed: token id out of range"));
    // All tokens use token type 0, so the input counts as a single segment.
    x.row(i) = m.word.matrix().row(ids[static_cast<std::size_t>(i)]) + m.position.matrix().row(i) + m.token_type.matrix().row(0);
  }
  layer_norm(x, m.embed_norm, eps);

  // Additive mask as in the reference implementation: masked keys get the lowest float.
  Vector mask_add(n);
  // The lowest finite float is used rather than minus infinity: if all keys are masked, the scores
  // round to the same value and the softmax gives equal weights, while infinities would subtract
  // to NaN. Masked positions still get output rows.
  for (Eigen::Index i = 0; i < n; ++i) {
    mask_add(i) = attention_mask[static_cast<std::size_t>(i)] != 0 ? 0.0f : std::numeric_limits<float>::lowest();
  }
  const Eigen::Index heads = m.config.num_attention_heads;
  const Eigen::Index d = m.config.hidden_size / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (const Layer& layer : m.layers) {
    const Matrix q = apply(x, layer.query);
    const Matrix k = apply(x, layer.key);
    const Matrix v = apply(x, layer.value);
    Matrix context(n, m.config.hidden_size);
    for (Eigen::Index hd = 0; hd < heads; ++hd) {
      // Row r holds query token r's score against each key token. With d = 64 the scale is 1/8.
      Matrix scores = (q.middleCols(hd * d, d) * k.middleCols(hd * d, d).transpose()) * scale;
      scores.rowwise() += mask_add;
      for (Eigen::Index r = 0; r < n; ++r) {
        auto row = scores.row(r);
        // Subtracting the maximum leaves the softmax unchanged but makes the largest term exp(0) =
        // 1, so exp cannot overflow and the sum is at least 1. Scores [1000, 1001] become exp(-1)
        // and 1, then about 0.27 and 0.73.
        const float top = row.maxCoeff();
        row = (row.array() - top).exp().matrix();
        row /= row.sum();
      }
      // The heads' column blocks together cover context completely, since d times heads is
      // hidden_size.
      context.middleCols(hd * d, d) = scores * v.middleCols(hd * d, d);
    }
    // The residual is added before normalizing, here and after the feed-forward step; trained
    // weights depend on that order.
    Matrix attn = apply(context, layer.attn_out) + x;
    layer_norm(attn, layer.attn_norm, eps);
    Matrix inter = apply(attn, layer.intermediate);
    // The exact GELU through erf, not the tanh approximation; the constant is 1/sqrt(2). For t = 1
    // it gives about 0.841.
    inter = inter.unaryExpr([](float t) { return 0.5f * t * (1.0f + std::erf(t * 0.70710678118654752f)); });
    Matrix out = apply(inter, layer.output) + attn;
    layer_norm(out, layer.out_norm, eps);
    x = std::move(out);
  }
  // Matrix is row-major, so feature j of token i lands at i * hidden_size + j.
  return std::vector<float>(x.data(), x.data() + x.size());
}

}  // namespace velkor::embed
