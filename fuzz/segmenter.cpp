// The word segmenter: the pieces of any text concatenate to exactly the text, with and without the
// unknown-word model, and the search words are never empty.

#include <string>

#include "fuzz_check.hpp"
#include "text/chinese_segmenter.hpp"
#include "text/segmenter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::text;
  const std::string_view text = velkor::fuzz::as_text(data, size);
  const ChineseSegmenter& segmenter = ChineseSegmenter::built_in();
  for (const bool hmm : {true, false}) {
    std::string joined;
    for (const std::string_view piece : segmenter.cut(text, hmm)) {
      FUZZ_CHECK(!piece.empty(), "an empty piece");
      joined.append(piece);
    }
    FUZZ_CHECK(joined == text, "the pieces do not make up the text");
  }
  for (const std::string& word : segment(text)) FUZZ_CHECK(!word.empty(), "an empty search word");
  (void)segment_for_fts(text);
  return 0;
}
