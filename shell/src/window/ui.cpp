#include "src/window/ui.hpp"

#include <glib.h>

#include <atomic>
#include <climits>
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

// A source that never becomes ready: its prepare runs as the loop is about to wait, its check as the loop
// has left the wait, on every turn. The loop stops preparing and checking sources below the priority of
// one already ready, so it has the highest priority there is.
struct LoopWatch::Source {
  GSource base;
  LoopWatch* watch;
};

LoopWatch::LoopWatch(std::function<void()> woke, std::function<void()> waiting)
    : woke_(std::move(woke)), waiting_(std::move(waiting)) {
  static GSourceFuncs funcs = {
      .prepare = [](GSource* source, gint* timeout) -> gboolean {
        *timeout = -1;
        reinterpret_cast<Source*>(source)->watch->waiting_();
        return FALSE;
      },
      .check = [](GSource* source) -> gboolean {
        reinterpret_cast<Source*>(source)->watch->woke_();
        return FALSE;
      },
      .dispatch = [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
      .finalize = nullptr,
      .closure_callback = nullptr,
      .closure_marshal = nullptr,
  };
  auto* source = reinterpret_cast<Source*>(g_source_new(&funcs, sizeof(Source)));
  source->watch = this;
  g_source_set_priority(&source->base, INT_MIN);
  g_source_set_static_name(&source->base, "velkor-loop-watch");
  g_source_attach(&source->base, nullptr);
  source_ = source;
}

LoopWatch::~LoopWatch() {
  g_source_destroy(&source_->base);
  g_source_unref(&source_->base);
}

}  // namespace velkor::shell::ui
