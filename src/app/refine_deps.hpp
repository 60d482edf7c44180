#pragma once
// The session refine over the application's components, for every front door that offers it (the window's
// command and the phone's route).

#include <memory>

#include "app/application_fwd.hpp"
#include "app/interaction/refine.hpp"

namespace velkor::app {

namespace run {
class RunService;
}

// The session refine over the application's gate, shelf and agents, holding the stage the run service
// lends; each front door makes its SessionRefine of it once.
interaction::RefineDeps application_refine_deps(const Services& services, RunState& run,
                                                const Automation& automation, const Conversations& conversations,
                                                std::shared_ptr<run::RunService> runs);

}  // namespace velkor::app
