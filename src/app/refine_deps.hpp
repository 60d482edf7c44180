#pragma once
// The session refine over the application's components, for every front door that offers it (the window's
// command and the phone's route).

#include "app/application_fwd.hpp"
#include "app/interaction/refine.hpp"

namespace velkor::app {

// The session refine over the application's signals, gate, shelf and agents, with a refine-active flag of
// its own (each caller that must exclude its own refines keeps the one it got).
interaction::RefineDeps application_refine_deps(const Services& services, RunState& run,
                                                const Automation& automation, const Conversations& conversations);

}  // namespace velkor::app
