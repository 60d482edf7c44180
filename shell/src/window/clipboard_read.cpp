#include "src/window/clipboard_read.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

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

}  // namespace velkor::shell::window
