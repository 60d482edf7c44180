#pragma once
// The text rules of web search ranking: the word splitter shared by the ranking and the documentation
// source, the de-duplication key of a hit's address, and the relevance score of one hit.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::web {

struct SearchResult;

// ASCII letters lower-cased; every run of two or more ASCII letters and digits is a token (one-character
// runs are dropped); every other Unicode letter or digit is a token of its own; anything else separates.
// "Wi-Fi 6 and 网页" -> wi, fi, and, 网, 页.
std::vector<std::string> tokenize(std::string_view text);

// The key under which two hits are the same page: search-engine wrappers that carry the target Base64
// encoded after "&u=a1" are unwrapped; scheme and host lower-cased; user part, leading "www." and port-less
// trailing "/" and fragment dropped; path and query keep their case. Empty for an empty address.
std::string canonical_url(std::string_view url);

using TermWeights = std::vector<std::pair<std::string, double>>;

struct Relevance {
  bool flagged = false;  // the hit holds the query's most telling term
  double score = 0;
  bool operator==(const Relevance&) const = default;
};

// Three times the share of the terms' weight found among the title's tokens, plus the share found among the
// snippet's, plus 1 when the title holds the whole query phrase.
Relevance relevance_weighted(const TermWeights& terms, const SearchResult& hit);

}  // namespace velkor::web
