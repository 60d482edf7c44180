#include "app/application.hpp"

#include "app/app_state.hpp"
#include "app/run/start_and_exit.hpp"
#include "app/shelf/runtime_slots.hpp"
#include "utils/paths.hpp"
#include "utils/data_folder.hpp"

namespace velkor::shell {

std::shared_ptr<run::RunService> make_run_service(AppState& state, std::shared_ptr<WindowShell> shell,
                                                  run::RunOptions options) {
  const run::ShelfHooks& given = options.shelf;
  if (!given.stored_mode && !given.archive_active && !given.register_session_birth && !given.flush_active_mirror &&
      !given.persist_and_mirror) {
    options.shelf = shelf::run_service_hooks(state.conversation_shelf);
  }
  if (!options.hooks.any()) options.hooks = run::startup_hooks(run::hooks_file(state.services.folder->config()));
  if (!options.workflow_engine) options.workflow_engine = [port = state.workflow_port] { return port; };
  return std::make_shared<run::RunService>(state, std::move(shell), std::move(options));
}

}  // namespace velkor::shell
