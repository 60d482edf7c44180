#pragma once
// The capture overlay's window operations on the GTK shell: each one runs on the user-interface thread
// and is waited for (at once when called there), so a capture sees the window state it has just asked for.

#include <memory>

#include "src/commands/toolbar.hpp"

namespace velkor::shell::window {

class GtkWindowShell;

std::shared_ptr<toolbar::CaptureWindows> gtk_capture_windows(std::shared_ptr<GtkWindowShell> shell);

}  // namespace velkor::shell::window
