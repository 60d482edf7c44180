#pragma once
// The session refine over the application's components, for every front door that offers it (the window's
// command and the phone's route).

#include "app/application_fwd.hpp"
#include "app/interaction/refine.hpp"

namespace velkor::app {

// The session refine over the application's signals, gate, shelf and agents; each front door makes its
// SessionRefine of it once.
interaction::RefineDeps application_refine_deps(const Services& services, RunState& run,
                                                const Automation& automation, const Conversations& conversations);

}  // namespace velkor::app
