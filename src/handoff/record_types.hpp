#pragma once
// The page's TypeScript types of the records the hand-off commands answer, written from the same
// descriptions their writers follow. Nothing reads them back, so each has its `X` interface as written and
// no `XInput`. Header-only, for the build-time type generator; nothing in the program includes it.

#include "handoff/agent_view_fields.hpp"
#include "handoff/deliverable_fields.hpp"

namespace velkor::handoff {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<deliverable_fields::kDeliverableRec, agent_view_fields::kViewRec>;

}  // namespace velkor::handoff
