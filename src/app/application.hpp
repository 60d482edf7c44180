#pragma once
// The application layer as a front end takes it: the run service wired to the conversation shelf, the
// user's hooks file and the workflow engine of the state. The window builds it here, and so does every
// other front end (and the tests that drive a run without a window), so all of them run the same thing.

#include <memory>

#include "app/run/run_service.hpp"

namespace velkor::shell {

class AppState;
class WindowShell;

// `options` may preset what a caller replaces (tools, emitters, bounds); the shelf hooks, the hooks of
// the configuration folder and the workflow engine are filled in unless given.
std::shared_ptr<run::RunService> make_run_service(AppState& state, std::shared_ptr<WindowShell> shell,
                                                  run::RunOptions options = {});

}  // namespace velkor::shell
