#include "src/window/ui.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace velkor::shell::ui {
namespace {
std::atomic<std::thread::id> g_ui_thread{};
}

void bind_to_current_thread() { g_ui_thread.store(std::this_thread::get_id()); }

bool on_ui_thread() { return g_ui_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> task) {
  if (on_ui_thread()) {
    task();
    return;
  }
  // Always a source on the default context: g_main_context_invoke would run the task on the calling
  // thread whenever that thread manages to acquire the context (before the loop runs, for one).
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace velkor::shell::ui
