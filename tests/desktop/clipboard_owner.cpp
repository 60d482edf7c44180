// A clipboard owner of another program, as a GTK program is one: it puts text, a picture or a list of files
// on the CLIPBOARD selection the way GTK programs do (GTK's own text and image targets; for files the targets
// a GTK file manager offers: x-special/gnome-copied-files, text/uri-list and the paths as text), and answers
// every request for them until stdin closes. The window tests paste from it with a real Ctrl+V.
//
// usage: velkor-clipboard-owner text <text> | text-file <file of UTF-8 text> | image <png file> | files <file>...
// Prints "ready" once it owns the clipboard; ends when stdin closes.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "other_program.hpp"

namespace {

std::vector<std::string> uris;
std::vector<std::string> paths;

enum Target : guint { kCopiedFiles = 1, kUris = 2, kText = 3 };

void on_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == kCopiedFiles) {
    std::string copied = "copy";
    for (auto& u : uris) copied += "\n" + u;
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(copied.data()),
                           static_cast<gint>(copied.size()));
  } else if (info == kUris) {
    std::vector<gchar*> list;
    for (auto& u : uris) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
  } else {
    std::string text;
    for (auto& p : paths) text += (text.empty() ? "" : "\n") + p;
    gtk_selection_data_set_text(data, text.c_str(), -1);
  }
}

void on_clear(GtkClipboard*, gpointer) {}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3 || (std::strcmp(argv[1], "text") != 0 && std::strcmp(argv[1], "text-file") != 0 &&
                   std::strcmp(argv[1], "image") != 0 && std::strcmp(argv[1], "files") != 0)) {
    std::fprintf(stderr,
                 "usage: velkor-clipboard-owner text <text> | text-file <file> | image <png file> | files <file>...\n");
    return 2;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (std::strcmp(argv[1], "text") == 0) {
    gtk_clipboard_set_text(clipboard, argv[2], -1);
  } else if (std::strcmp(argv[1], "text-file") == 0) {
    // Texts a command line cannot carry whole: long ones, and control characters a terminal's copy holds.
    std::ifstream in(argv[2], std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "velkor-clipboard-owner: %s is unreadable\n", argv[2]);
      return 1;
    }
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  } else if (std::strcmp(argv[1], "image") == 0) {
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(argv[2], &error);
    if (picture == nullptr) {
      std::fprintf(stderr, "velkor-clipboard-owner: %s\n", error != nullptr ? error->message : "unreadable picture");
      return 1;
    }
    gtk_clipboard_set_image(clipboard, picture);
    g_object_unref(picture);
  } else {
    auto named = velkor::tests::other_program::file_uris(argc, argv, 2);
    if (!named) return 2;
    uris = std::move(*named);
    paths.assign(argv + 2, argv + argc);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, kCopiedFiles);
    gtk_target_list_add_uri_targets(list, kUris);
    gtk_target_list_add_text_targets(list, kText);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    if (!gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), on_get, on_clear, nullptr)) {
      std::fprintf(stderr, "velkor-clipboard-owner: the clipboard was not taken\n");
      return 1;
    }
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  velkor::tests::other_program::run_until_stdin_closes();
  return 0;
}
