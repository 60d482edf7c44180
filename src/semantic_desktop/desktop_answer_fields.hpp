#pragma once
// What the toolbar's desktop commands answer, and the description each answer is written from; the page's
// types come from the same descriptions. Include from .cpp files (and the page type generator).

#include <cstdint>
#include <string>

#include "core/json_fields.hpp"

namespace velkor::semantic_desktop {

// The pointer in screen coordinates.
struct PointerPosition {
  std::int32_t x = 0, y = 0;
  std::string coordinate_space = "screen";
  std::string coordinate_units = "physical_pixels";
};

// What was put on the clipboard: its length in bytes of UTF-8.
struct ClipboardWritten {
  std::uint64_t chars = 0;
};

namespace desktop_answer_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kPointerRec = record<PointerPosition>(
    "DesktopPointerPosition", "", field<I32>("x", &PointerPosition::x), field<I32>("y", &PointerPosition::y),
    field<Text>("coordinate_space", &PointerPosition::coordinate_space),
    field<Text>("coordinate_units", &PointerPosition::coordinate_units));

inline constexpr auto kClipboardWrittenRec =
    record<ClipboardWritten>("DesktopClipboardWritten", "", field<U64>("chars", &ClipboardWritten::chars));

}  // namespace desktop_answer_fields

}  // namespace velkor::semantic_desktop
