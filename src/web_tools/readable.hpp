#pragma once
// The readable text of an HTML page, as compact markdown-like text for the model: the region that holds the
// content (found through well-known content selectors, else by scoring the page's structure from the body
// down), rendered block by block (headings with "#", list items with "- ", table rows between pipes, links
// as "[text](href)", images by their alternative text), without navigation, advertising and other page
// furniture, limited to a number of characters.

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::web {

// Rendering stops this many levels below the chosen root.
inline constexpr int kMaxRenderDepth = 256;

// The page's readable text: at most `max_chars` characters, followed by
// "...\n\n[Truncated: {total} chars total, {max_chars} returned]" when it was cut. Never fails; a page with
// no body element falls back to its text with the tags stripped.
std::string extract_readable(std::string_view html, std::uint64_t max_chars);

// Whether a text looks like HTML: a p, div, article, section, main, span, h1-h6, ul, ol, li, table, br or a
// tag opens somewhere (any letter case).
bool looks_like_html(std::string_view text);

// `text` cut to `max_chars` characters with the extractor's note, or unchanged when it is not longer.
std::string limit_chars(std::string_view text, std::uint64_t max_chars);

}  // namespace velkor::web
