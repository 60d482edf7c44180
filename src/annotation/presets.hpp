#pragma once
// The built-in annotations that seed a new annotations.json.

#include <vector>

#include "annotation/types.hpp"
#include "utils/clock.hpp"

namespace velkor::annotation {

// Made afresh on every call (new ids, the current time).
std::vector<Annotation> get_builtins(const Clock& clock = system_clock());

}  // namespace velkor::annotation
