#pragma once
// Test builds only: a UI-tree backend over one window described in a file, so the acceptance test of the
// real program can drive a semantic desktop action (with its approval) without a platform adapter.
//
//   VELKOR_TEST_SEMANTIC_WINDOW   the window: {"app": {"id", "display_name"}, "window": {"id", "title"},
//                                 "nodes": [{"id", "role", "name", "risk"}]}; each node offers one invoke
//   VELKOR_TEST_SEMANTIC_ACTIONS  the file each performed action's candidate id is appended to

#include <functional>
#include <memory>
#include <optional>

#include "tools/desktop_handles.hpp"
#include "utils/error.hpp"

namespace velkor::config {
struct ModelRegistry;
}

namespace velkor::shell::test_hooks {

// Makes the backend the two variables describe over the decision settings it is handed (the application's
// model configuration); nothing when the first variable is not set or its file does not read.
using ScriptedBackend = std::function<tools::SemanticDesktopBackend(std::function<Result<config::ModelRegistry>()> decision_settings)>;
std::optional<ScriptedBackend> scripted_semantic_backend_from_environment();

}  // namespace velkor::shell::test_hooks
