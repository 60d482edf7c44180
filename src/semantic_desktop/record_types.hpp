#pragma once
// The page's TypeScript types of what the toolbar's desktop commands answer, written from the same
// descriptions their writers follow (desktop_answer_fields.hpp): each `X` as written, no `XInput`.
// Header-only, for the build-time type generator; nothing in the program includes it.

#include "semantic_desktop/desktop_answer_fields.hpp"

namespace velkor::semantic_desktop {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords =
    ::velkor::records::TsInterfaces<desktop_answer_fields::kPointerRec, desktop_answer_fields::kClipboardWrittenRec>;

}  // namespace velkor::semantic_desktop
