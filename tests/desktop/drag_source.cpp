// A drag source of another program, as a file manager is one: a small GTK window at a given place whose
// label, dragged with the first button, offers the files named on the command line as text/uri-list (and
// nothing else, as file managers offer them). The window tests drive the drag with real pointer input.
//
// usage: velkor-drag-source <x> <y> <file>...
// Prints "ready <x> <y> <width> <height>" (the label's place on the screen) once the window is mapped, "sent"
// each time a drop target took the data (a web view asks for it while the pointer moves over it, before any
// drop), and once the drag is over "dropped" when the target took the drop, or "failed <why>" (GTK's result:
// no-target, cancelled, timeout, grab-broken, error) and "not dropped". Ends when stdin closes.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "other_program.hpp"

namespace {

std::vector<std::string> uris;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
  std::printf("sent\n");
  std::fflush(stdout);
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  const char* why = "error";
  switch (result) {
    case GTK_DRAG_RESULT_SUCCESS: why = "success"; break;
    case GTK_DRAG_RESULT_NO_TARGET: why = "no-target"; break;
    case GTK_DRAG_RESULT_USER_CANCELLED: why = "cancelled"; break;
    case GTK_DRAG_RESULT_TIMEOUT_EXPIRED: why = "timeout"; break;
    case GTK_DRAG_RESULT_GRAB_BROKEN: why = "grab-broken"; break;
    case GTK_DRAG_RESULT_ERROR: why = "error"; break;
  }
  std::printf("failed %s\n", why);
  std::fflush(stdout);
  return FALSE;
}

void on_drag_end(GtkWidget*, GdkDragContext* drag, gpointer) {
  std::printf(gdk_drag_drop_succeeded(drag) ? "dropped\n" : "not dropped\n");
  std::fflush(stdout);
}

gboolean on_mapped(GtkWidget* label, GdkEvent*, gpointer) {
  GdkWindow* window = gtk_widget_get_window(label);
  gint x = 0;
  gint y = 0;
  gdk_window_get_origin(window, &x, &y);
  GtkAllocation box;
  gtk_widget_get_allocation(label, &box);
  std::printf("ready %d %d %d %d\n", x + box.x, y + box.y, box.width, box.height);
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: velkor-drag-source <x> <y> <file>...\n");
    return 2;
  }
  auto named = velkor::tests::other_program::file_uris(argc, argv, 3);
  if (!named) return 2;
  uris = std::move(*named);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 100);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* events = gtk_event_box_new();
  GtkWidget* label = gtk_label_new("files");
  gtk_container_add(GTK_CONTAINER(events), label);
  gtk_container_add(GTK_CONTAINER(window), events);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(events, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(events, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(events, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);
  g_signal_connect(events, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(events, "map-event", G_CALLBACK(on_mapped), nullptr);
  gtk_widget_add_events(events, GDK_STRUCTURE_MASK);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  velkor::tests::other_program::run_until_stdin_closes();
  return 0;
}
