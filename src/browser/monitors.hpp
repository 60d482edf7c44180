#pragma once
// The monitors of the X display, as RandR lists them. No browser code: the screen capture reads the same
// list.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace velkor {

struct MonitorSize {
  // Each read on its own; none when the server did not say.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// The monitors of $DISPLAY in RandR's order (the primary monitor is not moved to the front); an error when
// the display cannot be opened or RandR does not answer.
Result<std::vector<MonitorSize>> list_monitors();

using MonitorLister = std::function<Result<std::vector<MonitorSize>>()>;

}  // namespace velkor
