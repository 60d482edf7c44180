#include "src/window/clipboard_read.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string_view>
#include <utility>

#include "src/window/clipboard_text.hpp"

namespace velkor::shell::window {

namespace {

// A clipboard owner that never answers leaves GTK's request waiting; the page gets its answer by then.
constexpr guint kClipboardBoundMs = 5000;

// One read: answered once, by GTK's callback or by the bound, whichever comes first. Each of the two holds
// a share of it.
template <typename T>
struct Read {
  std::function<void(T)> answer;
  bool answered = false;
  void give(T value) {
    if (answered) return;
    answered = true;
    answer(std::move(value));
  }
};

template <typename T>
using Share = std::shared_ptr<Read<T>>;

template <typename T>
void bound(const Share<T>& read, T none) {
  auto* held = new std::pair<Share<T>, T>(read, std::move(none));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kClipboardBoundMs,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<std::pair<Share<T>, T>*>(data);
        p->first->give(std::move(p->second));
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::pair<Share<T>, T>*>(data); });
}

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

}  // namespace

void read_clipboard_image(std::function<void(std::optional<std::string>)> answer) {
  using Answer = std::optional<std::string>;
  auto read = std::make_shared<Read<Answer>>();
  read->answer = std::move(answer);
  bound<Answer>(read, std::nullopt);
  gtk_clipboard_request_image(
      clipboard(),
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<Share<Answer>> held(static_cast<Share<Answer>*>(data));
        if (pixbuf == nullptr) {
          (*held)->give(std::nullopt);
          return;
        }
        gchar* bytes = nullptr;
        gsize size = 0;
        if (!gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr)) {
          (*held)->give(std::nullopt);
          return;
        }
        gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes), size);
        std::string url = "data:image/png;base64,";
        url += base64;
        g_free(base64);
        g_free(bytes);
        (*held)->give(std::move(url));
      },
      new Share<Answer>(read));
}

std::vector<std::string> local_file_paths(char** uris) {
  std::vector<std::string> paths;
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    // Only files of this machine: another host's address names nothing the program can read.
    if (path != nullptr && (host == nullptr || g_strcmp0(host, "localhost") == 0)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

void read_clipboard_files(std::function<void(std::vector<std::string>)> answer) {
  using Answer = std::vector<std::string>;
  auto read = std::make_shared<Read<Answer>>();
  read->answer = std::move(answer);
  bound<Answer>(read, {});
  gtk_clipboard_request_uris(
      clipboard(),
      [](GtkClipboard*, gchar** uris, gpointer data) {
        std::unique_ptr<Share<Answer>> held(static_cast<Share<Answer>*>(data));
        (*held)->give(local_file_paths(uris));
      },
      new Share<Answer>(read));
}

namespace {

using TextAnswer = std::optional<std::string>;

void take_plain_bytes(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  std::unique_ptr<Share<TextAnswer>> held(static_cast<Share<TextAnswer>*>(data));
  const gint length = gtk_selection_data_get_length(selection);
  const guchar* bytes = gtk_selection_data_get_data(selection);
  if (length <= 0 || bytes == nullptr) {
    (*held)->give(std::nullopt);
    return;
  }
  (*held)->give(text_of_plain_bytes(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))));
}

void take_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Share<TextAnswer>> held(static_cast<Share<TextAnswer>*>(data));
  (*held)->give(text != nullptr ? TextAnswer(std::string(text)) : std::nullopt);
}

}  // namespace

void read_clipboard_text(std::function<void(std::optional<std::string>)> answer) {
  auto read = std::make_shared<Read<TextAnswer>>();
  read->answer = std::move(answer);
  bound<TextAnswer>(read, std::nullopt);
  // The owner's targets decide the reading: UTF8_STRING's bytes as they are (GTK's text reading turns every CR
  // LF and lone CR into LF and ends the text at a NUL), GTK's text reading for the other targets it knows the
  // encoding of, the bare text/plain read here (an owner that answers every request with its text/plain data
  // has GTK read it as Latin-1 whatever was asked for).
  gtk_clipboard_request_targets(
      clipboard(),
      [](GtkClipboard* board, GdkAtom* atoms, gint count, gpointer data) {
        std::unique_ptr<Share<TextAnswer>> held(static_cast<Share<TextAnswer>*>(data));
        static constexpr const char* kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "COMPOUND_TEXT", "TEXT",
                                                       "STRING"};
        bool utf8 = false;
        bool text = false;
        bool plain = false;
        for (gint i = 0; i < count; ++i) {
          gchar* name = gdk_atom_name(atoms[i]);
          utf8 = utf8 || g_strcmp0(name, "UTF8_STRING") == 0;
          for (const char* known : kTextTargets) text = text || g_strcmp0(name, known) == 0;
          plain = plain || g_strcmp0(name, "text/plain") == 0;
          g_free(name);
        }
        if (utf8) {
          gtk_clipboard_request_contents(board, gdk_atom_intern_static_string("UTF8_STRING"), take_plain_bytes, held.release());
        } else if (text) {
          gtk_clipboard_request_text(board, take_text, held.release());
        } else if (plain) {
          gtk_clipboard_request_contents(board, gdk_atom_intern_static_string("text/plain"), take_plain_bytes, held.release());
        } else {
          (*held)->give(std::nullopt);
        }
      },
      new Share<TextAnswer>(read));
}

}  // namespace velkor::shell::window
