#pragma once
// Every command the program answers, registered into one registry: the window's own, every area's, the
// desktop, preload, model, run, scoped-edit and updater commands. The program and the test that keeps the
// registry equal to the command declarations build it the same way.

#include <memory>

#include "app/application_fwd.hpp"
#include "app/model_settings/llm.hpp"
#include "app/run/run_service.hpp"
#include "core/command_registry.hpp"
#include "src/preview_protocol.hpp"
#include "semantic_desktop/desktop_commands.hpp"
#include "src/commands/toolbar.hpp"
#include "src/window/app_commands.hpp"

namespace velkor::mobile {
struct MobileHost;
}
namespace velkor::relay {
struct RelayHost;
}
namespace velkor::embed {
class EmbedderService;
}

namespace velkor::shell {


struct ProgramCommandParts {
  AppControls controls;
  // The file chooser desktop_register_application opens.
  semantic_desktop::PickApplicationFile pick_application_file;
  // Where a model switch schedules the discovery of the model's limits; null: none.
  std::shared_ptr<app::llm_config::MetadataDiscovery> discovery;
  // The screen captures through the overlay window; null: a capture service without windows, whose
  // starts fail.
  std::shared_ptr<toolbar::CaptureService> captures;
};

// What the program's commands drive beyond the registry: the phone server's host (started at start-up when it was left on) and the relay client (started at start-up,
// stopped at exit), the folders granted to file previews, which the `preview` scheme serves, and the
// sentence embedder the preload loads (its load may start before the page asks for it).
struct ProgramServices {
  std::shared_ptr<mobile::MobileHost> mobile;
  std::shared_ptr<relay::RelayHost> relay;
  std::shared_ptr<const preview::PreviewGrants> preview;
  std::shared_ptr<embed::EmbedderService> embedder;
};

// Registers every command of the program, each area over the components it uses; `app` must outlive the
// registry.
ProgramServices register_program_commands(CommandRegistry& registry, app::Application& app,
                                          std::shared_ptr<app::WindowShell> shell, ProgramCommandParts parts);

}  // namespace velkor::shell
