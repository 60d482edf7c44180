#pragma once
// What the small GTK programs the window tests use as other programs (a drag source, a clipboard owner) share:
// the files named on their command line as addresses, and a main loop that ends when the test closes stdin.

#include <gtk/gtk.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace velkor::tests::other_program {

// The file addresses of argv[first..argc), or none (and a line on stderr) when one is not an absolute path.
inline std::optional<std::vector<std::string>> file_uris(int argc, char** argv, int first) {
  std::vector<std::string> uris;
  for (int i = first; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri == nullptr) {
      std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
      return std::nullopt;
    }
    uris.emplace_back(uri);
    g_free(uri);
  }
  return uris;
}

// Runs GTK's main loop until stdin closes (the test's way of ending the program).
inline void run_until_stdin_closes() {
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel* channel, GIOCondition condition, gpointer) -> gboolean {
        gchar buffer[64];
        gsize read = 0;
        if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 ||
            g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, nullptr) != G_IO_STATUS_NORMAL || read == 0) {
          gtk_main_quit();
          return FALSE;
        }
        return TRUE;
      },
      nullptr);
  gtk_main();
  g_io_channel_unref(in);
}

}  // namespace velkor::tests::other_program
