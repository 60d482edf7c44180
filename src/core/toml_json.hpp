#pragma once
// TOML values as JSON, for the places that hand a TOML document's parts on as JSON. Only the few units that
// already read TOML include this (toml++ is a heavy header).

#include <toml++/toml.h>

#include <cstddef>
#include <string_view>

#include "utils/json.hpp"

namespace velkor {

// Tables keep toml++'s order (by name); dates and times, which JSON has no form for, become their TOML
// text. Linear in the document: members are appended, as a table's names are already unique.
[[nodiscard]] Json toml_to_json(const toml::node& node);

// Tables and arrays nested deeper than this are refused by the readers of TOML files. toml++ bounds the
// nesting of arrays and inline tables at 256 but not of dotted keys, so `a = { b.c.….z = 1 }` reads fine
// and is written back as inline tables too deep to read again; and every walk over a tree recurses.
inline constexpr std::size_t kMaxTomlNesting = 128;

// How deep tables and arrays nest under `node` (a value that is neither counts 0). Iterative, so any
// depth toml++ builds can be measured.
[[nodiscard]] std::size_t toml_nesting(const toml::node& node);

// Whether the text can be handed to toml++ at all: a dotted key of 100,000 parts (200 KB) builds tables
// so deep that toml++ overflows the stack. Measured on the text in one pass, an upper bound of the depth
// its keys, headers, inline tables and arrays reach (a float's point counts as a level too: the bound is
// loose by one per value); the exact depth is toml_nesting's, after parsing.
[[nodiscard]] bool toml_text_nesting_within(std::string_view text, std::size_t limit);

}  // namespace velkor
