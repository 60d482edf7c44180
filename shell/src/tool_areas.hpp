#pragma once
// The tool areas the application adds to every profile's registry, in order, over its services.

#include <vector>

#include "src/tool_profiles.hpp"

namespace velkor::shell {

struct Services;

std::vector<AreaTools> application_tool_areas(const Services& services);

}  // namespace velkor::shell
