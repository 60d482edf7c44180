// config.json of a downloaded model: every text gives a configuration the encoder can be built from, or
// an error.

#include "embed/bert.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = velkor::embed::parse_bert_config(velkor::fuzz::as_text(data, size));
  if (!config) return 0;
  FUZZ_CHECK(config->hidden_size > 0 && config->num_attention_heads > 0, "accepted a zero size");
  FUZZ_CHECK(config->hidden_size % config->num_attention_heads == 0, "accepted heads that do not divide the width");
  FUZZ_CHECK(config->layer_norm_eps > 0, "accepted a non-positive epsilon");
  return 0;
}
