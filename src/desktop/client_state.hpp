#pragma once
// What the desktop tool families keep between calls. The tool registry holds these through
// std::shared_ptr without seeing their definition (it does not link this layer); the desktop family's
// executors, which do, reach them through the handles.

#include <filesystem>
#include <memory>

#include "desktop/capture_context.hpp"
#include "desktop/input.hpp"
#include "utils/locked.hpp"

namespace velkor::perception {
// The icon detector: the client only holds it for the perception step, which runs detections on it.
class YoloDetector;
}  // namespace velkor::perception

namespace velkor::desktop {

// One desktop client: the input device its keyboard and mouse calls go through, the shared icon detector
// and the memory of recent captures. Captures and window requests open their own connections.
class ClientState {
 public:
  explicit ClientState(InputDevice& input = process_input(), std::shared_ptr<perception::YoloDetector> detector = nullptr,
                       std::filesystem::path dicts = {})
      : input_(&input), detector_(std::move(detector)), dicts_(std::move(dicts)) {}
  InputDevice& input() const { return *input_; }
  const std::shared_ptr<perception::YoloDetector>& detector() const { return detector_; }
  // The glyph dictionaries the text search reads; none without a folder.
  const std::filesystem::path& dicts() const { return dicts_; }
  // Held only for one cache operation at a time, never across a wait.
  Locked<CaptureCache>& captures() const { return captures_; }

 private:
  InputDevice* input_;
  std::shared_ptr<perception::YoloDetector> detector_;
  std::filesystem::path dicts_;
  mutable Locked<CaptureCache> captures_;
};

}  // namespace velkor::desktop
