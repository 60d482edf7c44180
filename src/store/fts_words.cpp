/*
 * Forwards to the segmenter, whose two functions must cut text alike for searches to match.
 */
#include "store/fts_words.hpp"

#include "text/segmenter.hpp"

namespace velkor::store {

std::vector<std::string> fts_words(std::string_view text) { return text::segment(text); }

std::string fts_text(std::string_view text) { return text::segment_for_fts(text); }

}  // namespace velkor::store
