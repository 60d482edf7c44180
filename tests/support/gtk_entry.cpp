// A GTK 3 window with one text entry for the desktop tests: prints "ready" once the entry has the keyboard
// focus and "text <content>" whenever Enter is pressed in it.

#include <gtk/gtk.h>

#include <cstdio>

namespace {

void on_activate(GtkEntry* entry, gpointer) {
  std::printf("text %s\n", gtk_entry_get_text(entry));
  std::fflush(stdout);
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velkor entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
