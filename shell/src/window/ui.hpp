#pragma once
// The user-interface thread is the thread that runs the GTK main loop; nothing else touches GTK. Other
// threads hand it work with ui::post.

#include <functional>

namespace velkor::shell::ui {

// Marks the calling thread as the user-interface thread (call once, before the loop runs).
void bind_to_current_thread();
bool on_ui_thread();

// Runs `task` on the user-interface thread (at once when called there; otherwise from the main loop, never on
// the calling thread). A task queued when the loop never runs again is destroyed without running.
void post(std::function<void()> task);

}  // namespace velkor::shell::ui
