// tokenizer.json of a downloaded model: the reader answers a tokenizer or an error, and a tokenizer it
// accepts turns any text into ids of its vocabulary with a mask of the same length.

#include "embed/wordpiece.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::embed;
  auto tok = WordPieceTokenizer::from_json_text(velkor::fuzz::as_text(data, size));
  if (!tok) return 0;
  for (std::string_view text : {"Hello, Wörld! 你好，世界。 [SEP] plays123", "", "\t\x01 \xe2\x80\x8b"}) {
    for (bool special : {false, true}) {
      const Encoding e = tok->encode(text, special);
      FUZZ_CHECK(e.ids.size() == e.attention_mask.size(), "mask and ids differ in length");
      FUZZ_CHECK(e.ids.size() == e.tokens.size(), "tokens and ids differ in length");
    }
  }
  return 0;
}
