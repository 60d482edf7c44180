#pragma once
// The small tag scanner the document readers run over raw XML text: substring searches, no tree. The text
// it takes out of an element has its character references read, as the part's own application shows it.
// Linear in the text; never fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::office {

// Position of the first `prefix` (such as "<w:p") followed directly by a space, tab, carriage return, line
// feed or '>', searching from `from`; "<w:pPr" and "<w:p/>" are passed over.
std::optional<std::size_t> find_tag_open(std::string_view xml, std::string_view prefix, std::size_t from = 0);

// The value of `name="..."` or `name='...'` in a piece of tag text, as stored.
std::optional<std::string_view> attr_value(std::string_view tag, std::string_view name);

// Element text with its references read: the five named ones (&amp; &lt; &gt; &quot; &apos;) and the
// numeric ones (&#233; &#xE9;) of a character XML allows; anything else stays as written. Never longer than
// the text given.
std::string decode_xml_text(std::string_view text);

// The contents of every w:t element of Word XML, concatenated, references read.
std::string collect_w_t(std::string_view xml);

// "|" then " {cell} |" for each of `columns` columns (an empty cell past the row's end).
std::string md_table_row(const std::vector<std::string>& cells, std::size_t columns);

}  // namespace velkor::office
