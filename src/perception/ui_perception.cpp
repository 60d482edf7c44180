/*
 * Combines OCR blocks and detector boxes into one list of interface elements. merge pairs a block
 * with the unused detection that overlaps it most, and classify derives the pair's kind from the
 * box's shape and the text. Unpaired blocks become plain text and unpaired detections icons. Ids
 * are numbered last, over the finished list.
 */
#include "perception/ui_perception.hpp"

#include <algorithm>
#include <array>

#include "text/unicode.hpp"
#include "utils/utf8.hpp"

namespace velkor::perception {

namespace {

// Looked for as substrings of lower-cased text, so a Latin entry has to be in lower case to match.
constexpr std::array<std::string_view, 7> kInputWords = {"输入", "搜索", "请输入", "password", "email", "用户名", "密码"};

bool is_punctuation(char32_t c) {
  // The four ranges are the printable ASCII characters other than space, digits and letters. Marks
  // beyond ASCII count only if listed singly.
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) ||
         c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D || c == 0x2026 || c == 0x3001 || c == 0x3002 ||
         c == 0x300A || c == 0x300B || c == 0xFF01 || c == 0xFF08 || c == 0xFF09 || c == 0xFF0C || c == 0xFF1A ||
         c == 0xFF1B || c == 0xFF1F;
}

bool has_punctuation(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_char_at(text, i);
    if (is_punctuation(d.value)) return true;
    i += d.length;
  }
  return false;
}

ElementKind classify(std::string_view text, const Element& box) {
  // Shape is tested first and overrides the text: 200×40 is an input whatever it says, while
  // 120×40, exactly 3, goes on to the words. A zero height skips the division.
  if (box.h != 0 && static_cast<float>(box.w) / static_cast<float>(box.h) > 3.0F) return ElementKind::Input;
  const std::string_view trimmed = trim_white_space(text);
  const std::string lower = text::to_lower(trimmed);
  for (auto word : kInputWords) {
    if (lower.find(word) != std::string::npos) return ElementKind::Input;
  }
  const std::size_t chars = char_count(trimmed);
  // Input words were tested before this, so a short label such as "搜索" is an input, not a button.
  if (chars < 1 || chars > 4) return ElementKind::Text;
  if (has_punctuation(trimmed)) return ElementKind::Text;
  return ElementKind::Button;
}

// Intersection over union. Two 10×10 boxes shifted by 5 horizontally share 50 of 150 pixels,
// giving about 0.33.
float overlap(const UiRect& o, const Element& d) {
  // Edges in 32-bit arithmetic as the detector reports them; widened here so that no sum can overflow.
  const std::int64_t left = std::max<std::int64_t>(o.x, d.x);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{d.x} + d.w, std::int64_t{o.x} + o.w);
  const std::int64_t top = std::max<std::int64_t>(o.y, d.y);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{d.y} + d.h, std::int64_t{o.y} + o.h);
  // Each extent is tested by itself, since two negative ones would multiply to a positive area.
  if (right - left <= 0 || bottom - top <= 0) return 0.0F;
  const float inter = static_cast<float>(right - left) * static_cast<float>(bottom - top);
  const float uni = static_cast<float>(std::uint64_t{d.w} * d.h) + static_cast<float>(std::uint64_t{o.w} * o.h) - inter;
  if (!(uni > 0.0F)) return 0.0F;
  return inter / uni;
}

}  // namespace

std::string_view element_source_name(ElementSource source) {
  switch (source) {
    case ElementSource::Ocr: return "Ocr";
    case ElementSource::Yolo: return "Yolo";
    case ElementSource::Both: return "Both";
  }
  return "Ocr";
}

float text_confidence(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return 0.0F;
  // The length is in bytes: "OK" gives 0.95 and "Save" 0.85.
  return trimmed.size() < 3 ? 0.95F : 0.85F;
}

// Matching is greedy in block order: a detection claimed by an earlier block is gone for later
// ones, even if they overlap it more. Reordering the blocks can therefore change the result.
std::vector<UiElement> merge(const std::vector<OcrBlock>& blocks, const std::vector<Element>& detected) {
  std::vector<std::uint8_t> used(detected.size(), 0);
  std::vector<UiElement> out;
  for (const OcrBlock& block : blocks) {
    // Negative sizes become 0 before the cast, which would otherwise make them huge. Such a box
    // has no area, overlaps nothing and stays text.
    const UiRect box{block.x, block.y, static_cast<std::uint32_t>(std::max(block.w, 0)),
                     static_cast<std::uint32_t>(std::max(block.h, 0))};
    std::optional<std::size_t> best;
    // Starting at the threshold means an overlap must exceed it, and between equal overlaps the
    // first detection wins.
    float best_iou = kMergeMinOverlap;
    for (std::size_t i = 0; i < detected.size(); ++i) {
      if (used[i]) continue;
      const float v = overlap(box, detected[i]);
      if (v > best_iou) {
        best_iou = v;
        best = i;
      }
    }
    const float confidence = text_confidence(block.text);
    UiElement e;
    e.text = block.text;
    if (best) {
      const Element& d = detected[*best];
      used[*best] = 1;
      e.kind = classify(block.text, d);
      // A pair takes the detector's rectangle, not the OCR one, and the mean of both confidences:
      // 0.85 and 0.65 give 0.75.
      e.rect = {d.x, d.y, d.w, d.h};
      e.confidence = (confidence + d.confidence) * 0.5F;
      e.source = ElementSource::Both;
    } else {
      e.kind = ElementKind::Text;
      e.rect = box;
      e.confidence = confidence;
      e.source = ElementSource::Ocr;
    }
    out.push_back(std::move(e));
  }
  for (std::size_t i = 0; i < detected.size(); ++i) {
    if (used[i]) continue;
    const Element& d = detected[i];
    out.push_back({0, ElementKind::Icon, std::nullopt, {d.x, d.y, d.w, d.h}, d.confidence, ElementSource::Yolo});
  }
  // An id equals the element's index, with OCR blocks first in their own order and the leftover
  // icons after them.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].id = static_cast<std::uint32_t>(i);
  return out;
}

}  // namespace velkor::perception
