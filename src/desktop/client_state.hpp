#pragma once
// What the desktop tool families keep between calls. The tool registry holds these through
// std::shared_ptr without seeing their definition (it does not link this layer); the desktop family's
// executors, which do, reach them through the handles.

#include <memory>

#include "desktop/input.hpp"

namespace velkor::desktop {

// One desktop client: the input device its keyboard and mouse calls go through. Captures and window
// requests keep nothing between calls (each opens its own connection), so they need no state here.
class ClientState {
 public:
  explicit ClientState(InputDevice& input = process_input()) : input_(&input) {}
  InputDevice& input() const { return *input_; }

 private:
  InputDevice* input_;
};

}  // namespace velkor::desktop
