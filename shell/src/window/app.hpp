#pragma once
// The desktop application: the window shell over the managed state, the setup routine in its fixed order,
// the shortcut and tray handlers, the event loop, and the exit.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/window/render_policy.hpp"
#include "tools/desktop_handles.hpp"
#include "utils/error.hpp"

namespace velkor {
class DataFolder;
class SingleCopy;
}
namespace velkor::config {
struct ModelRegistry;
}

namespace velkor::shell {

struct DesktopOptions {
  std::optional<std::filesystem::path> config;
  // The folders resolved by the entry (the environment's when null).
  std::shared_ptr<const DataFolder> folder;
  // Lets a WebDriver session drive the windows; honoured only with VELKOR_ALLOW_AUTOMATION=1 as well.
  bool automation = false;
  // Chosen by the entry before any thread exists (prepare_rendering_environment).
  window::Rendering rendering = window::Rendering::NoGpu;
  // The program's own arguments, for a restart.
  std::vector<std::string> argv;
  // A UI-tree backend for the semantic desktop tools, installed before the windows open (the test build's
  // scripted one; no platform adapter exists otherwise); the registry offers the tools while it holds one.
  // The backend is made once the settings are: its decision services read the model configuration the
  // application publishes.
  struct SemanticDesktop {
    using DecisionSettings = std::function<Result<config::ModelRegistry>()>;
    std::function<tools::SemanticDesktopBackend(DecisionSettings)> backend;
  };
  std::optional<SemanticDesktop> semantic_desktop;
  // The lock that makes this the one copy in its home (held by the entry for the process's life); later
  // starts that ask for the window are answered on the main loop. Null: no such lock.
  std::shared_ptr<SingleCopy> single_copy;
  // Test builds only: when it answers a text, the screen grab of a capture fails with it.
  std::function<std::optional<std::string>()> capture_fault;
};

// Set in the environment of the copy a restart starts, which then waits for the old copy to let go of the
// lock instead of asking it for its window.
inline constexpr const char* kRestartEnv = "VELKOR_RESTARTED";

// Runs the application until it exits; answers the process status.
int run_desktop_app(int& argc, char**& argv, const DesktopOptions& options);

}  // namespace velkor::shell
