#pragma once
// The session refine over the application's components, for every front door that offers it (the window's
// command and the phone's route).

#include <memory>

#include "app/application_fwd.hpp"
#include "app/interaction/refine.hpp"
#include "core/signals.hpp"

namespace velkor::app {

namespace run {
class RunService;
}

// The session refine over the application's gate and shelf, and the run service in place (`runs`: the
// application's member, which outlives the refine), which lends it the stage for its whole run and whose
// switches it clears before its turn; each front door makes its SessionRefine of it once.
interaction::RefineDeps application_refine_deps(const Services& services,
                                                const std::shared_ptr<run::RunService>& runs,
                                                const Automation& automation, const Conversations& conversations);

}  // namespace velkor::app
