#pragma once
// The run service's names for the hand-off doorbell's queue (src/handoff/doorbell.hpp).

#include "handoff/doorbell.hpp"

namespace velkor::app::run {

using ::velkor::handoff::HandoffDoorbell;
using ::velkor::handoff::HandoffReport;
using ::velkor::handoff::kDoorbellTerminalCap;
using ::velkor::handoff::kHandoffWakeInstruction;

}  // namespace velkor::app::run
