#pragma once
// The words of a text as the full-text index sees them. Indexing and querying must cut text the same way,
// so both go through here.

#include <string>
#include <string_view>
#include <vector>

namespace velkor::store {

// Lower-cased search words in text order (stop words and one-character words removed).
std::vector<std::string> fts_words(std::string_view text);

// The words joined by two spaces: the text put into the index. Empty when there are no words.
std::string fts_text(std::string_view text);

}  // namespace velkor::store
