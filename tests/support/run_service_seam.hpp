#pragma once
// The tests' way to a backed-up conversation of a given shape. A run leaves the conversation it went on
// with backed up when it fails, and the model switch, the enhanced-mode switch and the history read it
// then; a test of those readers that needs a backup the model server cannot make (a usage figure of its
// choosing, a broken text, thousands of messages) stages it here.

#include <optional>
#include <utility>

#include "app/run/run_service.hpp"
#include "app/run/run_state.hpp"
#include "session/session_text.hpp"

namespace velkor::app::run {

struct RunServiceSeam {
  // As if the last run had left `backup` behind (none: as if it had left nothing).
  static void back_up(RunService& service, std::optional<session::SessionText> backup) {
    service.state_->session.lock()->backup = std::move(backup);
  }
};

}  // namespace velkor::app::run
