#pragma once
// What both exports share: visiting a step's action with one lambda per kind.

#include "utils/overloaded.hpp"

namespace velkor::workflow::export_detail {

using velkor::Overloaded;

}  // namespace velkor::workflow::export_detail
