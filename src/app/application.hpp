#pragma once
// The composition of the application layer: each component's declared deps drawn from the one state the
// program keeps, and the run service wired to the conversation shelf, the user's hooks file and the
// workflow engine. The window builds its pieces here, and so does every other front end (and the tests
// that drive a run without a window), so all of them run the same thing.

#include <memory>

#include "app/emitter.hpp"
#include "app/enhanced_mode.hpp"
#include "app/model_settings/llm.hpp"
#include "app/model_settings/settings.hpp"
#include "app/run/run_service.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/shelf/shelf.hpp"

namespace velkor::app {

class AppState;
class WindowShell;

run::RunDeps run_deps(AppState& state);
enhanced::ModeDeps enhanced_mode_deps(AppState& state);
llm_config::ModelSettingsDeps model_settings_deps(AppState& state);
ConfigSettingsDeps config_settings_deps(AppState& state);
EventSources event_sources(AppState& state);
run::KeptConversations kept_conversations(AppState& state);
// The application's shelf over the state's database, signals, mode and enhanced-mode map, with
// conversations held by the run service's live agents.
shelf::ShelfDeps application_shelf_deps(AppState& state);

// `options` may preset what a caller replaces (tools, emitters, bounds); the shelf hooks, the hooks of
// the configuration folder and the workflow engine are filled in unless given.
std::shared_ptr<run::RunService> make_run_service(AppState& state, std::shared_ptr<WindowShell> shell,
                                                  run::RunOptions options = {});

}  // namespace velkor::app
