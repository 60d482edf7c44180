#pragma once
// The icon detector: a YOLO-style model ("icon_detect.onnx") run on a frame resized to 640 × 640, its
// first class's score thresholded and overlapping boxes suppressed. The model loads on first use; while it
// is missing every detection answers an empty list and logs a warning.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "desktop/capture.hpp"
#include "desktop/desktop_error.hpp"
#include "perception/onnx_session.hpp"
#include "utils/locked.hpp"

namespace velkor::perception {

inline constexpr const char* kIconModelFile = "icon_detect.onnx";
inline constexpr std::uint32_t kIconInputSide = 640;
inline constexpr float kIconMinScore = 0.25F;
inline constexpr float kIconMaxOverlap = 0.45F;

enum class ElementKind : unsigned char { Button, Input, Text, Image, Icon, Unknown };

// "Button", "Input", ... (the variant's own name).
std::string_view element_kind_name(ElementKind kind);

// A detected screen element in pixels of the frame.
struct Element {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  float confidence = 0;
  ElementKind kind = ElementKind::Icon;
  bool operator==(const Element&) const = default;
};

// The anchors of a [1, 4 + C, N] output whose first class scores at least 0.25 (NaN kept), as boxes in a
// frame of `width` × `height`, in anchor order. Rows 0 to 3 are centre x, centre y, width and height in
// 640 × 640 input pixels.
std::vector<Element> decode_anchors(const Tensor& output, std::uint32_t width, std::uint32_t height);

// Non-maximum suppression: the boxes by confidence, highest first (a stable order; NaN equal to all), each
// kept box dropping the later ones it overlaps by an IoU above 0.45.
std::vector<Element> suppress_overlaps(const std::vector<Element>& candidates);

// The Lanczos-3 resample to 640 × 640 as [1, 3, 640, 640] planes of R, G, B with values v / 255.
Tensor icon_input(const desktop::RgbaImage& frame_image);

class YoloDetector {
 public:
  YoloDetector() = default;
  YoloDetector(const YoloDetector&) = delete;
  YoloDetector& operator=(const YoloDetector&) = delete;

  // Loads the model from the models folder unless loaded already.
  [[nodiscard]] desktop::DesktopResult<void> init();
  // The icons of the frame: an empty list (and a warning) while the model cannot be loaded; an error when
  // the frame or the run is bad.
  [[nodiscard]] desktop::DesktopResult<std::vector<Element>> detect(const desktop::Frame& frame);

 private:
  Locked<std::unique_ptr<OnnxSession>> session_;
};

}  // namespace velkor::perception
