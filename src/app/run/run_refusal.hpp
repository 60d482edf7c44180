#pragma once
// Why the run service refused a command that the window and the phone both call (the mode switch, the
// conversation's history): a code each front door may branch on, and the text the user reads, which the
// front doors pass on as it stands.

#include <cstdint>
#include <string>

namespace velkor::app::run {

enum class RunRefusalCode : std::uint8_t {
  Busy,         // a run holds the execution: the mode stays until it ends
  UnknownMode,  // the requested text names no mode
  Poisoned,     // a holder failed inside the agents' lock
};

struct RunRefusal {
  RunRefusalCode code = RunRefusalCode::Poisoned;
  std::string text;
};

}  // namespace velkor::app::run
