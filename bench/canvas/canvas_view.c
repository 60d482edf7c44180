/* The canvas bench's window: one GTK window with one web view that loads the page given as a file path and
 * prints the page's title to stdout once it starts with "result:" or "error:", then quits. The pages put
 * their figures there. With --software the view draws without compositing, as the program's windows do
 * when VELKOR_HARDWARE_ACCELERATION=never.
 *
 * Build: cc -O2 -o canvas_view canvas_view.c $(pkg-config --cflags --libs webkit2gtk-4.1)
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void title_changed(WebKitWebView *view, GParamSpec *spec, gpointer data) {
  (void)spec;
  (void)data;
  const char *title = webkit_web_view_get_title(view);
  if (title == NULL) return;
  if (strncmp(title, "result:", 7) == 0 || strncmp(title, "error:", 6) == 0) {
    printf("%s\n", title);
    fflush(stdout);
    gtk_main_quit();
  }
}

int main(int argc, char **argv) {
  const int software = argc > 1 && strcmp(argv[1], "--software") == 0;
  if (argc < 2 + software) {
    fputs("usage: canvas_view [--software] <page.html>\n", stderr);
    return 2;
  }
  const char *page = argv[1 + software];
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new();
  if (software) {
    WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), NULL);
  gchar *uri = g_filename_to_uri(page, NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
