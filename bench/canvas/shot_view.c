/* The canvas screenshots' window: one GTK window with one web view, drawn without compositing, driven one
 * command a line on stdin, each answered on stdout with a line that starts with "ok" or "err":
 *   js <code>      evaluates <code> as an expression (a promise is awaited): "ok <its value as JSON>"
 *   shot <path>    writes what the window shows, read back from the X server, to <path> as PNG: "ok"
 *   quit
 * It prints "ready" (or "error...") once the page's title starts with it.
 *
 * Build: cc -O2 -o shot_view shot_view.c $(pkg-config --cflags --libs webkit2gtk-4.1)
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static GtkWidget *view;
static int announced;

static void title_changed(WebKitWebView *v, GParamSpec *spec, gpointer data) {
  (void)spec;
  (void)data;
  const char *title = webkit_web_view_get_title(v);
  if (announced || title == NULL) return;
  if (strncmp(title, "ready", 5) == 0 || strncmp(title, "error", 5) == 0) {
    announced = 1;
    printf("%s\n", title);
    fflush(stdout);
  }
}

static void evaluated(GObject *source, GAsyncResult *result, gpointer data) {
  (void)data;
  GError *error = NULL;
  JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == NULL) {
    printf("err %s\n", error->message);
    g_error_free(error);
  } else {
    char *json = jsc_value_to_json(value, 0);
    printf("ok %s\n", json ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  fflush(stdout);
}

static gboolean command(GIOChannel *channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar *line = NULL;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  g_strchomp(line);
  if (strncmp(line, "js ", 3) == 0) {
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), "return await (0, eval)(code);", -1,
                                                   g_variant_new_parsed("{'code': <%s>}", line + 3), NULL, NULL,
                                                   NULL, evaluated, NULL);
  } else if (strncmp(line, "shot ", 5) == 0) {
    GdkWindow *window = gtk_widget_get_window(view);
    GdkPixbuf *pixels =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    GError *error = NULL;
    if (pixels != NULL && gdk_pixbuf_save(pixels, line + 5, "png", &error, NULL)) printf("ok\n");
    else printf("err %s\n", error ? error->message : "the window gave no pixels");
    if (error) g_error_free(error);
    if (pixels) g_object_unref(pixels);
    fflush(stdout);
  } else if (strcmp(line, "quit") == 0) {
    gtk_main_quit();
  } else {
    printf("err unknown command\n");
    fflush(stdout);
  }
  g_free(line);
  return TRUE;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: shot_view <page.html>\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  view = webkit_web_view_new();
  WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), NULL);
  gchar *uri = g_filename_to_uri(argv[1], NULL, NULL);
  if (uri == NULL) {
    fputs("shot_view: the page needs an absolute path\n", stderr);
    return 2;
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  GIOChannel *input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP, command, NULL);
  gtk_main();
  return 0;
}
