/* The platform's floor for the start-up bench: the least a WebKitGTK program does before its page shows.
 *
 * One GTK window of the program's main window's size (1080x720: painting the page and copying it to the
 * screen grow with the window), one web view, a one-line HTML page; nothing else. It writes a line to
 * stderr when the page's load is committed ("committed") and when it has finished ("finished"); the bench
 * takes the spawn time itself and stamps each line on arrival, as it does for the program's "frontend
 * ready". It then stays idle until it is ended, so that the bench can read its resident memory the way it
 * reads the program's.
 *
 * Build: cc -O2 -o webkit_floor webkit_floor.c $(pkg-config --cflags --libs webkit2gtk-4.1)
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char kPage[] = "<html><body><p>hello</p><script>1+1</script></body></html>";

static void load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_COMMITTED) fputs("committed\n", stderr);
  if (event == WEBKIT_LOAD_FINISHED) fputs("finished\n", stderr);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
