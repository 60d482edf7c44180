#pragma once
// The perception merge: the OCR lines and the detector's boxes of one screenshot become one numbered list
// of screen elements, text-bearing elements first (in line order), then the icons no line matched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perception/paddle_ocr.hpp"
#include "perception/yolo_detector.hpp"

namespace velkor::perception {

enum class ElementSource : unsigned char { Ocr, Yolo, Both };

// "Ocr", "Yolo", "Both".
std::string_view element_source_name(ElementSource source);

struct UiRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  bool operator==(const UiRect&) const = default;
};

struct UiElement {
  std::uint32_t id = 0;  // the position in the list
  ElementKind kind = ElementKind::Text;
  std::optional<std::string> text;  // absent for detector-only elements
  UiRect rect;
  float confidence = 0;
  ElementSource source = ElementSource::Ocr;
  bool operator==(const UiElement&) const = default;
};

// Matching needs an IoU above this between a line and a detector box.
inline constexpr float kMergeMinOverlap = 0.3F;

// How sure a line's text is: 0 when it is blank, 0.95 under 3 bytes, else 0.85.
float text_confidence(std::string_view text);

// Each line takes the unused detector box it overlaps most (IoU above 0.3, the earlier box on ties): that
// pair is one element of the box with the kind read from the box's shape and the text; a line without a box
// stays text; leftover boxes are icons. Pure, never fails.
std::vector<UiElement> merge(const std::vector<OcrBlock>& blocks, const std::vector<Element>& detected);

}  // namespace velkor::perception
