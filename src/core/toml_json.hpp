#pragma once
// TOML values as JSON, for the places that hand a TOML document's parts on as JSON. Only the few units that
// already read TOML include this (toml++ is a heavy header).

#include <toml++/toml.h>

#include "utils/json.hpp"

namespace velkor {

// Tables keep toml++'s order (by name); dates and times, which JSON has no form for, become their TOML
// text. Linear in the document: members are appended, as a table's names are already unique.
[[nodiscard]] Json toml_to_json(const toml::node& node);

}  // namespace velkor
