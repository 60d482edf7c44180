#pragma once
// The page's TypeScript types of the records the workflow engine's commands answer (the editor's tool
// palette, the inline chat steps, the saved chat-agent profiles), written from the same descriptions their
// writers follow. Each has its `X` interface as written and no `XInput`; where a page sends one it is any
// object, checked on the native side. Header-only, for the build-time type generator; nothing in the program
// includes it.

#include "wfengine/chat_agent_fields.hpp"
#include "wfengine/chat_agent_inline_fields.hpp"
#include "wfengine/step_tool_fields.hpp"

namespace velkor::wfengine {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords =
    ::velkor::records::TsInterfaces<step_tool_fields::kStepToolRec, chat_agent_inline_fields::kConfigRec,
                                    chat_agent_inline_fields::kEntryRec, chat_agent_fields::kProfileRec>;

}  // namespace velkor::wfengine
