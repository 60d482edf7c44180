#pragma once
// The page's TypeScript type of the turn figures the chat history answers carry, written from the same
// description their writer follows. Nothing reads it back through the description, so it has its `X`
// interface as written and no `XInput`. Header-only, for the build-time type generator; nothing in the
// program includes it.

#include "agent/turn_meta_fields.hpp"

namespace velkor::agent {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<turn_meta_fields::kTurnMetaRec>;

}  // namespace velkor::agent
