#pragma once
// Search words for the full-text index: Chinese text cut by the dictionary segmenter, other text split at
// non-word characters; lowercased, without one-character words, question and filler words or trailing
// Chinese particles. Indexing and querying both call segment, so they produce the same words.

#include <string>
#include <string_view>
#include <vector>

namespace velkor::text {

// The search words of `text`, in text order, duplicates kept.
std::vector<std::string> segment(std::string_view text);

// The words of segment joined with two spaces; empty when there are none.
std::string segment_for_fts(std::string_view text);

// `word` without its trailing particles (了 吗 吧 呢 啊 的), keeping at least one character.
std::string strip_trailing_glue(std::string_view word);

}  // namespace velkor::text
