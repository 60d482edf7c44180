#include "src/window/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <utility>

#include "core/bounded_json.hpp"
#include "core/command_registry.hpp"
#include "core/texts.hpp"
#include "semantic_desktop/desktop_commands.hpp"
#include "src/window/app_protocol.hpp"
#include "src/window/asset_scope.hpp"
#include "src/window/clipboard_read.hpp"
#include "src/window/bridge.hpp"
#include "src/window/caret_rest.hpp"
#include "src/window/file_dialog.hpp"
#include "src/window/font_families.hpp"
#include "src/window/open_prompts.hpp"
#include "src/window/own_commands.hpp"
#include "src/window/page_recovery.hpp"
#include "src/window/hud_placement.hpp"
#include "src/window/later_start_close.hpp"
#include "src/window/ui.hpp"
#include "src/window/web_memory.hpp"
#include "utils/blocking_pool.hpp"
#include "src/window/x11_hotkeys.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::shell::window {
using namespace velkor::app;
namespace {
VelkorError desktop_error(std::string text) { return VelkorError(DesktopError{std::move(text)}); }
}  // namespace

const std::vector<WindowSpec>& startup_windows() {
  static const std::vector<WindowSpec> kWindows = {
      {.label = "splash", .page = "splash.html", .title = "Velkor", .width = 320, .height = 320,
       .center = true, .resizable = false, .visible = true, .skip_taskbar = true},
      {.label = "main", .page = "index.html", .title = render(TextCode::WindowMainTitle), .width = 1080, .height = 720,
       .min_width = 900, .min_height = 600, .center = true, .resizable = true, .visible = true},
      {.label = "hud", .page = "hud.html", .title = "", .width = 300, .height = 58, .center = false,
       .resizable = false, .visible = false, .transparent = true, .take_focus = false, .always_on_top = true,
       .skip_taskbar = true, .page_after_startup = true},
  };
  return kWindows;
}

const WindowSpec& capture_overlay_window() {
  static const WindowSpec kOverlay{.label = "capture_overlay", .page = "capture_overlay.html",
                                   .title = render(TextCode::WindowCaptureTitle),
                                   .width = 800, .height = 600, .center = false, .resizable = false,
                                   .visible = false, .always_on_top = true, .skip_taskbar = true};
  return kOverlay;
}

struct ViewEntry {
  GtkWindowShell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Its page and whether its view is drawn on a clear background, as it was opened.
  std::string uri;
  bool transparent = false;
  // The page not yet asked for (kept back until start-up has ended).
  std::string deferred_uri;
  // Events for a page that has not committed yet: sent to the old document they would be lost.
  bool committed = false;
  std::deque<std::string> held;
  // Events for the committed page, handed over together at the next turn of the main loop.
  std::vector<std::string> outbox;
  // A window that starts visible is shown once its first page has committed, unless it was shown or
  // hidden before that. Drawn earlier, its view waits up to half a second for a first frame from a web
  // process that is still starting and that cannot go on meanwhile: it waits for the same blocked main
  // loop to answer for the page. Half of the cold starts lost those 500 ms.
  bool show_on_commit = false;
  // Reloads after its web process ended, and whether it has given up on them.
  PageRecovery recovery;
  // To load its page again in a new view beside the main page's, once every window has heard of the end.
  bool renew = false;
  // The files of the latest drag another program brought over the view, as it named them: the page is
  // handed only the first of several, and asks for the rest on its drop.
  std::vector<std::string> dragged_in;
};

// What followed one end of a web process in one window it served.
struct ProcessEndNote {
  std::string label;
  const char* how = "";  // "crashed", ...
  AfterProcessEnd step = AfterProcessEnd::Leave;
  bool given_up = false;  // it had given up before
  bool quitting = false;
  std::size_t reload = 0;  // the reload's number within the span
};

// Enough for the progress and state events of a page's load; a page that takes longer loses the oldest.
constexpr std::size_t kMaxHeldEvents = 64;

// The pages the program's own scripts and style sheets are added to.
constexpr const char* kOwnPages[] = {"velkor://app/*", nullptr};

// What the app scheme's answers need of the shell; set and read on the UI thread. The phone server's ports
// for the pages' policy are asked at each page load; `before_first_page` runs once, before the first answer.
struct AppSchemeSource {
  std::function<std::vector<std::uint16_t>()> ports;
  std::function<void()> before_first_page;
};

// Who answers the `preview` scheme; set and read on the UI thread.
struct PreviewSource {
  std::function<preview::PreviewResponse(std::string)> serve;
  std::shared_ptr<BlockingPool> pool;
};

namespace {

// The pages' caret rests as GTK's own does (see caret_rest.hpp), by the user's blink settings: none when
// the caret does not blink or is to blink without end.
std::unique_ptr<CaretRest> make_caret_rest() {
  GtkSettings* gtk = gtk_settings_get_default();
  if (gtk == nullptr) return nullptr;
  gboolean blink = TRUE;
  gint blink_time = 1200;
  gint timeout = 10;
  g_object_get(gtk, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &blink_time, "gtk-cursor-blink-timeout",
               &timeout, nullptr);
  constexpr gint kWithoutEnd = G_MAXINT / 1000;
  if (!blink || timeout <= 0 || timeout >= kWithoutEnd) return nullptr;
  return std::make_unique<CaretRest>(
      std::chrono::seconds(timeout), std::chrono::milliseconds(blink_time),
      [gtk] { g_object_set(gtk, "gtk-cursor-blink-time", G_MAXINT, nullptr); },
      [gtk] { gtk_settings_reset_property(gtk, "gtk-cursor-blink-time"); });
}

// Runs before the view's own handler, so a caret at rest blinks again before the view hands the event on.
gboolean on_view_input(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<CaretRest*>(data)->input();
  return FALSE;
}

}  // namespace

struct GtkWindowShell::Impl {
  GtkShellOptions options;
  WebKitWebContext* context = nullptr;
  // One settings object for every view: the views of one web process must agree on it.
  WebKitSettings* settings = nullptr;
  std::string token = make_bridge_token();
  // The bridge's script, made once the options are known (it tells the pages how the views draw).
  std::string init_script;
  // The machine's font families (font_families.hpp), listed on a thread of their own as the shell is made
  // and taken when the first page is asked for, by then usually long listed: the windows open and the web
  // process starts without waiting for them. The style sheet of the text's faces every page gets; empty
  // (the pages keep their whole font lists) until then. When the listing outlasts the first page's short
  // wait (fontconfig building its cache on a machine just booted), the shell takes the families as soon as
  // they are listed and every open page gets the sheet then. `late_listener` is the shell waiting for
  // them, set and read on the UI thread only; the listing's notice carries it, so a shell gone meanwhile
  // is never reached.
  std::shared_ptr<Impl*> late_listener = std::make_shared<Impl*>(nullptr);
  std::future<std::vector<std::string>> families =
      std::async(std::launch::async, [listener = late_listener] {
        std::vector<std::string> listed = installed_font_families();
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              if (Impl* shell = **static_cast<std::shared_ptr<Impl*>*>(data)) shell->take_text_faces();
              return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Impl*>(listener),
            [](gpointer data) { delete static_cast<std::shared_ptr<Impl*>*>(data); });
        return listed;
      });
  std::string text_faces;
  void take_text_faces();
  // Declared before the windows: their views tell it of input until they are gone.
  std::unique_ptr<CaretRest> caret_rest = make_caret_rest();
  std::map<std::string, std::unique_ptr<ViewEntry>, std::less<>> windows;
  std::shared_ptr<const CommandDispatcher> dispatcher;
  std::function<void()> main_close;
  LaterStartClose later_start_close;
  // The user's close of the main window, unless it was asked for before the later start answered last.
  enum class CloseWay { WindowManager, Page };
  void close_main(ViewEntry& entry, CloseWay way);
  std::function<void(std::string)> window_destroyed;
  std::function<void()> main_page_committed;
  X11Hotkeys hotkeys;
  AppIndicator* indicator = nullptr;
  std::function<void()> tray_show;
  std::function<void()> tray_quit;
  bool startup_ended = false;
  // The program has begun to quit: a page whose web process ends is not loaded again.
  bool quitting = false;
  // What followed the end of a web process in each window it served, logged together once every window
  // has heard of it (WebKit tells them one after another, in one turn of the loop): the log lets one line
  // of a place through in its fold window, and a line per window would keep only the first window's. The
  // windows beside the main one load their pages again then too (renew_views).
  std::vector<ProcessEndNote> process_end_notes;
  // The questions still open, for a main page loaded anew.
  OpenPrompts prompts;
  std::weak_ptr<Impl> self;
  bool flush_posted = false;
  AppSchemeSource* app_scheme = nullptr;  // owned by the web context
  PreviewSource* preview = nullptr;       // owned by the web context

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  ViewEntry* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  Status open(const WindowSpec& spec);
  WebKitWebView* new_view(WebKitWebView* related, WebKitUserContentManager* content, bool transparent);
  void connect_view(ViewEntry& entry, WebKitWebView* view);
  void renew_views();
  void renew_view(ViewEntry& entry, WebKitWebView* anchor);
  void handle_call(ViewEntry& entry, WebKitScriptMessageReply* reply, JSCValue* message);
  bool handle_window_command(ViewEntry& entry, const BridgeCall& call);
  void open_file_dialog(ViewEntry& entry, WebKitScriptMessageReply* reply, JSCContext* context, const Json& args);
  void open_save_dialog(ViewEntry& entry, WebKitScriptMessageReply* reply, JSCContext* context, const Json& args);
  void deliver(std::string_view event, const std::string& payload_json) {
    prompts.on_event(event, payload_json, std::chrono::steady_clock::now());
    const std::string script = event_dispatch_script(event, payload_json);
    for (auto& [label, entry] : windows) {
      if (entry->view == nullptr) continue;  // destroyed, not yet erased
      if (!entry->deferred_uri.empty() || !entry->committed) {
        hold(*entry, script);
        continue;
      }
      const char* uri = webkit_web_view_get_uri(entry->view);
      if (uri == nullptr || !is_app_page(uri)) continue;
      entry->outbox.push_back(script);
      post_flush();
    }
  }
  static void hold(ViewEntry& entry, std::string script) {
    if (entry.held.size() == kMaxHeldEvents) entry.held.pop_front();
    entry.held.push_back(std::move(script));
  }
  // A run emits its events in bursts (a reply's end brings usage, figures and completion at once). Each
  // script the page runs is a task of its own, and every task renders the page again, all in the one web
  // process every window shares; the events that came together go to each page in one script, in order.
  void post_flush() {
    if (flush_posted) return;
    flush_posted = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock()) impl->flush();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Impl>(self), [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
  }
  void flush() {
    flush_posted = false;
    for (auto& [label, entry] : windows) {
      if (entry->outbox.empty()) continue;
      std::vector<std::string> scripts = std::exchange(entry->outbox, {});
      if (entry->view == nullptr) continue;
      // A page that began to load meanwhile gets them once its new document is there.
      if (!entry->committed) {
        for (std::string& script : scripts) hold(*entry, std::move(script));
        continue;
      }
      std::string joined;
      for (const std::string& script : scripts) joined += script;
      run_script(*entry, joined);
    }
  }
  static void run_script(ViewEntry& entry, const std::string& script) {
    webkit_web_view_evaluate_javascript(entry.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  // The HUD strip stays above the program's other windows. A window manager keeps it there (keep-above);
  // without one every raise restacks by order alone, and a window raised after it would cover its text.
  void keep_hud_on_top() {
    ViewEntry* hud = find("hud");
    if (hud == nullptr || hud->window == nullptr || !gtk_widget_get_visible(hud->window)) return;
    if (GdkWindow* gdk = gtk_widget_get_window(hud->window)) gdk_window_raise(gdk);
  }
  void load_deferred(ViewEntry& entry) {
    if (entry.view == nullptr || entry.deferred_uri.empty()) return;
    const std::string uri = std::exchange(entry.deferred_uri, {});
    webkit_web_view_load_uri(entry.view, uri.c_str());
  }
  // The HUD strip's position memory: the program's own moves, and where the user dragged it.
  HudPlacement hud_place;
  // Builds the HUD window hidden, follows the user's drags of it and anchors it at the bottom right.
  void hud_create();
  // Follows the user's drags of the HUD window and the display's scale changes.
  void hud_observe(ViewEntry& hud);
  // The bottom right of the primary monitor's work area; nothing without a monitor.
  void hud_anchor(ViewEntry& hud);
  // Every move of the HUD the program makes, in physical pixels.
  void hud_move(ViewEntry& hud, HudPoint p);
};

namespace {

// The style sheet of the text's faces, on the program's own pages of `content`; nothing while it is empty.
void add_text_faces(WebKitUserContentManager* content, const std::string& sheet) {
  if (sheet.empty()) return;
  WebKitUserStyleSheet* faces = webkit_user_style_sheet_new(sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_AUTHOR, kOwnPages, nullptr);
  webkit_user_content_manager_add_style_sheet(content, faces);
  webkit_user_style_sheet_unref(faces);
}

void finish_request(WebKitURISchemeRequest* request, const AppResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(out, response.mime.c_str());
  // The header set replaces what the response had, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response.mime.c_str());
  if (response.csp) soup_message_headers_append(headers, "Content-Security-Policy", response.csp->c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Only the one host of the app origin is served.
  if (uri == nullptr || !is_app_page(uri)) {
    finish_request(request, {404, "text/plain; charset=utf-8", "404 Not Found", std::nullopt});
    return;
  }
  auto* source = static_cast<AppSchemeSource*>(data);
  if (auto first = std::exchange(source->before_first_page, nullptr)) first();
  const auto ports = source->ports ? source->ports() : std::vector<std::uint16_t>{};
  finish_request(request, serve_app_request(frontend_assets(), path ? path : "/", random_nonce, ports));
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  finish_request(request, serve_asset_request(*static_cast<const AssetScope*>(data), uri ? uri : ""));
}

void finish_preview(WebKitURISchemeRequest* request, const preview::PreviewResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(out, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Reading a file (up to 64 MiB) never stalls the window: the request is answered from the blocking pool
// and finished back on the UI thread.
void on_preview_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* source = static_cast<const PreviewSource*>(data);
  if (!source->serve || !source->pool) {
    finish_preview(request, preview::error_response(503, render(TextCode::PreviewServiceNotReady)));
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  g_object_ref(request);
  auto queued = source->pool->submit([serve = source->serve, raw = std::string(path ? path : "/"), request] {
    auto response = std::make_shared<const preview::PreviewResponse>(serve(raw));
    ui::post([request, response] {
      finish_preview(request, *response);
      g_object_unref(request);
    });
  });
  if (!queued) {
    finish_preview(request, preview::error_response(503, render(TextCode::PreviewServiceBusy)));
    g_object_unref(request);
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  entry->impl->handle_call(*entry, reply, message);
  return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  if (entry->label != kMainWindow) return FALSE;
  entry->impl->close_main(*entry, GtkWindowShell::Impl::CloseWay::WindowManager);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  // The entry is erased after the signal has returned; its widgets are gone from here on, and a message
  // the page still had in flight must not reach the erased entry.
  if (entry->view != nullptr) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(entry->view), entry);
    g_signal_handlers_disconnect_by_data(entry->view, entry);
  }
  entry->view = nullptr;
  entry->window = nullptr;
  auto* impl = entry->impl;
  const std::string label = entry->label;
  if (impl->window_destroyed) impl->window_destroyed(label);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* pair = static_cast<std::pair<GtkWindowShell::Impl*, std::string>*>(p);
        if (auto it = pair->first->windows.find(pair->second); it != pair->first->windows.end() &&
                                                               it->second->window == nullptr) {
          pair->first->windows.erase(it);
        }
        return G_SOURCE_REMOVE;
      },
      new std::pair<GtkWindowShell::Impl*, std::string>(impl, label),
      [](gpointer p) { delete static_cast<std::pair<GtkWindowShell::Impl*, std::string>*>(p); });
}

// Shows a window that was kept back for its first page, once.
void show_kept_back(ViewEntry& entry) {
  if (std::exchange(entry.show_on_commit, false)) gtk_widget_show(entry.window);
}

// Loads the window's page again. WebKit reloads the page its view last committed, and leaves a view that
// never committed one as it is: a window whose web process ended before its first page was there would
// stay blank, every event and script for its page held for good. Such a view asks for its page anew; a page
// still kept back until start-up has ended is left to load then.
void load_page_again(ViewEntry& entry) {
  if (entry.view == nullptr || !entry.deferred_uri.empty()) return;
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(entry.view);
  if (webkit_back_forward_list_get_current_item(history) != nullptr) webkit_web_view_reload(entry.view);
  else webkit_web_view_load_uri(entry.view, entry.uri.c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    entry->committed = false;
    // Not yet handed to the old document: they go to the new one, after nothing that comes later.
    for (std::string& script : std::exchange(entry->outbox, {})) GtkWindowShell::Impl::hold(*entry, std::move(script));
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    // The start-up benchmark splits its phases here (the log folds repeats of one line, so only main's).
    if (entry->label == kMainWindow) {
      VLOG_INFO("[Window] the main page committed");
      if (auto committed = std::exchange(entry->impl->main_page_committed, {})) committed();
    }
    entry->committed = true;
    show_kept_back(*entry);
    const char* uri = webkit_web_view_get_uri(view);
    const bool app_page = uri != nullptr && is_app_page(uri);
    // The main page is given the questions still open as it commits: none at its first load; after a
    // reload (its web process ended, or the page reloaded itself) those its earlier document showed, and
    // those asked while it loaded.
    if (entry->label == kMainWindow && app_page) {
      for (const std::string& asked : entry->impl->prompts.open(std::chrono::steady_clock::now())) {
        GtkWindowShell::Impl::run_script(*entry, event_replay_script(kPromptEvent, asked));
      }
    }
    for (const std::string& script : std::exchange(entry->held, {})) {
      if (app_page) GtkWindowShell::Impl::run_script(*entry, script);
    }
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // A first load that failed before it committed (WebKit ends every load with this event): the window
    // is shown all the same, so the user sees it and what the web view says, never nothing.
    show_kept_back(*entry);
  }
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
  }
  return "ended";
}

WebProcessEnd end_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return WebProcessEnd::ExceededMemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return WebProcessEnd::EndedByProgram;
    case WEBKIT_WEB_PROCESS_CRASHED: break;
  }
  return WebProcessEnd::Crashed;
}

// The window's page in place of the one that is gone, once it has stopped loading that again: why, and
// what to do. Loaded without the app origin, so it has no bridge and no event reaches it.
void show_page_lost(ViewEntry& entry) {
  const std::size_t reloads = entry.recovery.budget().max_reloads();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(kReloadSpan).count();
  const std::string html = page_lost_html(
      render(TextCode::WindowPageLostTitle),
      render(TextCode::WindowPageLostText, {std::to_string(reloads), std::to_string(minutes)}),
      render(TextCode::WindowPageLostQuit));
  webkit_web_view_load_alternate_html(entry.view, html.c_str(), "about:blank", nullptr);
}

std::string quoted_labels(const std::vector<const ProcessEndNote*>& notes, bool with_reload = false) {
  std::string out;
  for (const ProcessEndNote* note : notes) {
    if (!out.empty()) out += ", ";
    out += "'" + note->label + "'";
    if (with_reload) out += fmt::format(" ({} of {})", note->reload, kMaxReloads);
  }
  return out;
}

// One line for the end and one for each kind of step that followed it, each from a place of its own: a
// window giving up is never folded into the reloads logged just before.
void report_process_ends(std::vector<ProcessEndNote> notes) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(kReloadSpan).count();
  std::map<std::string, std::vector<const ProcessEndNote*>> by_how;
  std::vector<const ProcessEndNote*> reloads, given_up, staying, quitting;
  for (const ProcessEndNote& note : notes) {
    by_how[note.how].push_back(&note);
    if (note.step == AfterProcessEnd::Reload) reloads.push_back(&note);
    else if (note.step == AfterProcessEnd::GiveUp) given_up.push_back(&note);
    else if (note.given_up) staying.push_back(&note);
    else if (note.quitting) quitting.push_back(&note);
  }
  for (const auto& [how, ended] : by_how) {
    VLOG_ERROR("[Window] the web process of {} {}", quoted_labels(ended), how);
  }
  if (!reloads.empty()) {
    VLOG_WARN("[Window] loading the page again: {} within {} min", quoted_labels(reloads, true), minutes);
  }
  if (!given_up.empty()) {
    VLOG_ERROR("[Window] not loaded again: {}; the web process ended after {} reloads within {} min, the window "
               "shows the failure and asks for a restart",
               quoted_labels(given_up), kMaxReloads, minutes);
  }
  if (!staying.empty()) VLOG_INFO("[Window] staying on the failure page: {}", quoted_labels(staying));
  if (!quitting.empty()) VLOG_INFO("[Window] not loaded again, the program is quitting: {}", quoted_labels(quitting));
}

void note_process_end(GtkWindowShell::Impl& impl, ProcessEndNote note) {
  if (impl.process_end_notes.empty()) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto impl = static_cast<std::weak_ptr<GtkWindowShell::Impl>*>(data)->lock()) {
            report_process_ends(std::exchange(impl->process_end_notes, {}));
            impl->renew_views();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkWindowShell::Impl>(impl.self),
        [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowShell::Impl>*>(data); });
  }
  impl.process_end_notes.push_back(std::move(note));
}

// The web process of the page ended (every window's page runs in it, so each window hears of it). A
// window kept back for its first page is shown all the same, and the page loads again unless the program
// ended the process or is quitting, or the window has reloaded too often of late.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  show_kept_back(*entry);
  // The document is gone: events wait for the next one, as during any load.
  entry->committed = false;
  for (std::string& script : std::exchange(entry->outbox, {})) GtkWindowShell::Impl::hold(*entry, std::move(script));
  // Every view asks for its page as it opens unless that is kept back until start-up has ended.
  const bool has_page = entry->deferred_uri.empty();
  const bool given_up = entry->recovery.given_up();
  const bool quitting = entry->impl->quitting;
  const AfterProcessEnd step =
      entry->recovery.after(end_of(reason), quitting, has_page, std::chrono::steady_clock::now());
  note_process_end(*entry->impl, {.label = entry->label, .how = termination_text(reason), .step = step,
                                  .given_up = given_up, .quitting = quitting,
                                  .reload = entry->recovery.budget().taken()});
  // The main page loads again at once; the other windows' pages once every window has heard of the end,
  // beside it in its new web process.
  if (step == AfterProcessEnd::Reload && entry->label == kMainWindow) load_page_again(*entry);
  else if (step == AfterProcessEnd::Reload) entry->renew = true;
  else if (step == AfterProcessEnd::GiveUp) show_page_lost(*entry);
}

NavigationCause cause_of(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationCause::LinkClicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationCause::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_OTHER: return NavigationCause::Other;
    default: return NavigationCause::Program;
  }
}

// Links and forms stay inside the app origin; a page never opens windows of its own.
// A download is saved in the user's downloads folder under its suggested name, never over another file; only
// a file one of the app's own pages made is taken (nothing else starts one), any other is cancelled.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* source = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!source || !is_app_blob(source)) {
    VLOG_WARN("[Window] a download that no page of the app made was cancelled");
    webkit_download_cancel(download);
    return TRUE;
  }
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path folder =
      special ? std::filesystem::path(special) : std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path name = download_file_name(suggested ? suggested : "");
  std::filesystem::path target = folder / name;
  for (int n = 2; std::filesystem::exists(target, ec) && n < 1000; ++n) {
    target = folder / (name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string());
  }
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  VLOG_INFO("[Window] saving a download in {}", target.string());
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// Runs before the view's own handler, which hands the page the drag's data: the page's drop comes after.
// A drag that started in the program itself has a source widget and is left to the page.
void on_view_drag_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                       gpointer entry) {
  if (gtk_drag_get_source_widget(drag) != nullptr) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  static_cast<ViewEntry*>(entry)->dragged_in = local_file_paths(uris);
  g_strfreev(uris);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // The failure page's button quits, as the user's close of the main window does.
  if (uri && entry->recovery.given_up() && std::string_view(uri) == kPageLostQuitUri) {
    webkit_policy_decision_ignore(decision);
    VLOG_INFO("[Window] the failure page of '{}' asks to quit", entry->label);
    if (entry->impl->main_close) entry->impl->main_close();
    return TRUE;
  }
  // A link of an app page to a file the page made (a theme's export) is a download.
  const char* page = webkit_web_view_get_uri(view);
  if (uri && is_app_blob(uri) && page && is_app_page(page)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (allows_navigation(uri ? uri : "", cause_of(webkit_navigation_action_get_navigation_type(action)))) return FALSE;
  VLOG_WARN("[Window] '{}' kept on its page: a link or form asked to leave the app origin", entry->label);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkWindowShell::Impl*>(data);
  if (auto* main = impl->find(kMainWindow); main && main->view) return main->view;
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Velkor");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, bridge_error_text(message).c_str());
}

void reply_json(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json) {
  JSCValue* value = jsc_value_new_string(context, json.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// A page's file-chooser request waiting for the user. Answered once: with the choice, or, when the chooser
// goes away unanswered (its window closed), with an error.
struct PendingDialog {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool answered = false;
  // A save chooser answers one path; an open chooser a list.
  bool save = false;
  bool directory = false;
};

// The folder of the last choice made in a page's chooser in this run (UI thread only): the next chooser
// opens there when its page names no folder of its own.
std::string& last_chooser_folder() {
  static std::string folder;
  return folder;
}

// Opens a chooser in the page's folder, else the last one chosen, else the home folder.
void start_chooser_in(GtkFileChooserNative* chooser, const std::string& asked) {
  const std::string folder = chooser_start_folder(asked, last_chooser_folder(), home_dir().string());
  if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l != nullptr; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    if (auto folder = folder_of_choice(paths, pending->directory); !folder.empty()) last_chooser_folder() = std::move(folder);
  }
  reply_json(pending->reply, pending->context,
             dump_compact(pending->save ? save_dialog_answer(paths) : open_dialog_answer(paths)));
  pending->answered = true;
  g_object_unref(dialog);
}

void release_dialog(gpointer data, GClosure*) {
  auto* pending = static_cast<PendingDialog*>(data);
  if (!pending->answered) reply_error(pending->reply, "the file chooser was closed without an answer");
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

// Shows a chooser opened for a page's call; its one answer (or the error of a chooser gone unanswered)
// goes back to that call.
void show_for_call(GtkFileChooserNative* chooser, WebKitScriptMessageReply* reply, JSCContext* context, bool save,
                   bool directory) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* pending = new PendingDialog{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), false, save,
                                    directory};
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_dialog_response), pending, release_dialog, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

Status GtkWindowShell::Impl::open(const WindowSpec& spec) {
  if (find(spec.label)) return {};
  auto entry = std::make_unique<ViewEntry>();
  entry->impl = this;
  entry->label = spec.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  add_text_faces(content, text_faces);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName.data(),
                                                                             nullptr)) {
    g_object_unref(content);
    return fail(desktop_error("window '" + spec.label + "': the command handler cannot be registered"));
  }
  g_signal_connect(content, "script-message-with-reply-received::velkor", G_CALLBACK(on_script_message),
                   entry.get());

  // Every window's page runs in one web process: the pages are small and of one origin, and each further
  // process costs its own start and its own copy of the engine. The first live view is the anchor.
  WebKitWebView* related = nullptr;
  for (const auto& [other_label, other] : windows) {
    if (other->view != nullptr) {
      related = other->view;
      break;
    }
  }
  WebKitWebView* view = new_view(related, content, spec.transparent);
  g_object_unref(content);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  if (!spec.resizable) {
    // A fixed size: without these bounds a window that cannot be resized takes its web view's natural
    // size, which is at least 200 pixels high (the HUD strip would cover, and catch the clicks of, a box
    // more than three times its height).
    GdkGeometry hints{};
    hints.min_width = hints.max_width = spec.width;
    hints.min_height = hints.max_height = spec.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  } else if (spec.min_width && spec.min_height) {
    GdkGeometry hints{};
    hints.min_width = *spec.min_width;
    hints.min_height = *spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // A window that GTK holds unresizable takes its contents' natural size over its own: the bounds above
  // are what keeps a fixed window at its size.
  gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), spec.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(win), spec.take_focus);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), spec.take_focus);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (spec.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
      gtk_widget_set_visual(win, visual);
    }
    gtk_widget_set_app_paintable(win, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  connect_view(*entry, view);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), entry.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), entry.get());
  entry->window = win;
  entry->view = view;
  entry->uri = std::string(kAppOrigin) + "/" + spec.page;
  entry->transparent = spec.transparent;
  const std::string& uri = entry->uri;
  // The view asks EGL about buffer sharing when it is realized; the web process starts with the first load
  // and must see the user's environment. It is shown first: realizing it realizes the window, which
  // then gives its shown child the window's size, so a page loaded while its window is kept back (the
  // main window behind the splash) is laid out at that size and is ready to paint when the window maps.
  // Realized before it is shown, it would have no size until the window maps: its page would run at 0x0
  // and be laid out again once shown.
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(GTK_WIDGET(view));
  restore_child_environment();
  if (spec.page_after_startup && !startup_ended) entry->deferred_uri = uri;
  else webkit_web_view_load_uri(view, uri.c_str());
  if (spec.visible && entry->deferred_uri.empty()) entry->show_on_commit = true;
  else if (spec.visible) gtk_widget_show(win);
  windows.emplace(spec.label, std::move(entry));
  return {};
}

// A view of the program's pages: beside `related` (in its web process, with its web context and, as WebKit
// has it, its automation), or the first one in the program's web context.
WebKitWebView* GtkWindowShell::Impl::new_view(WebKitWebView* related, WebKitUserContentManager* content,
                                              bool transparent) {
  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                      settings, "user-content-manager", content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                                      settings, "user-content-manager", content,
                                                      "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                                      nullptr));
  if (transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  return view;
}

void GtkWindowShell::Impl::connect_view(ViewEntry& entry, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &entry);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &entry);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &entry);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_view_drag_data), &entry);
  if (caret_rest) {
    for (const char* input : {"key-press-event", "button-press-event", "focus-in-event"}) {
      g_signal_connect(view, input, G_CALLBACK(on_view_input), caret_rest.get());
    }
  }
}

void GtkWindowShell::Impl::renew_views() {
  ViewEntry* main = find(kMainWindow);
  WebKitWebView* anchor = main != nullptr && !main->recovery.given_up() ? main->view : nullptr;
  for (auto& [label, entry] : windows) {
    if (!std::exchange(entry->renew, false) || entry->view == nullptr) continue;
    if (anchor != nullptr) renew_view(*entry, anchor);
    else load_page_again(*entry);
  }
}

// A page reloaded in place gets a web process of its own; a new view related to the main page's joins the
// main page's process, as at the start.
void GtkWindowShell::Impl::renew_view(ViewEntry& entry, WebKitWebView* anchor) {
  WebKitWebView* old = entry.view;
  // The page's script and command handler go over with their content manager.
  WebKitWebView* view = new_view(anchor, webkit_web_view_get_user_content_manager(old), entry.transparent);
  g_signal_handlers_disconnect_by_data(old, &entry);
  entry.view = view;
  gtk_container_remove(GTK_CONTAINER(entry.window), GTK_WIDGET(old));
  gtk_container_add(GTK_CONTAINER(entry.window), GTK_WIDGET(view));
  connect_view(entry, view);
  gtk_widget_realize(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, entry.uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
}

void GtkWindowShell::Impl::close_main(ViewEntry& entry, CloseWay way) {
  if (entry.window != nullptr &&
      later_start_close.predates_start(x_user_time(entry.window), std::chrono::steady_clock::now())) {
    // A line for each way, so that the log's folding of repeated lines keeps both.
    if (way == CloseWay::WindowManager) {
      VLOG_INFO("[Window] the window manager's close of the main window was asked for before the later start "
                "that brought it forward: the window stays");
    } else {
      VLOG_INFO("[Window] the page's close of the main window was asked for before the later start that "
                "brought it forward: the window stays");
    }
    return;
  }
  if (main_close) main_close();
}

bool GtkWindowShell::Impl::handle_window_command(ViewEntry& entry, const BridgeCall& call) {
  GtkWindow* win = GTK_WINDOW(entry.window);
  if (call.command == "window_minimize") {
    gtk_window_iconify(win);
  } else if (call.command == "window_toggle_maximize") {
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
  } else if (call.command == "window_close") {
    if (entry.label == kMainWindow) {
      close_main(entry, CloseWay::Page);
    } else {
      gtk_widget_destroy(entry.window);
    }
  } else if (call.command == "window_start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(entry.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return true;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (entry.label == "hud") hud_place.drag_started();
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  } else if (call.command == "window_hide") {
    entry.show_on_commit = false;
    gtk_widget_hide(entry.window);
  } else {
    return false;
  }
  return true;
}

namespace {

// The filters of a chooser. GTK 3 matches patterns case by case; a picture named .PNG is still a picture.
void add_filters(GtkFileChooserNative* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      std::string lower = "*.";
      std::string upper = "*.";
      for (char c : ext) {
        lower += static_cast<char>(g_ascii_tolower(c));
        upper += static_cast<char>(g_ascii_toupper(c));
      }
      gtk_file_filter_add_pattern(filter, lower.c_str());
      gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
}

}  // namespace

void GtkWindowShell::Impl::open_file_dialog(ViewEntry& entry, WebKitScriptMessageReply* reply, JSCContext* context,
                                            const Json& args) {
  auto request = parse_open_dialog_request(args);
  if (!request) {
    reply_error(reply, request.error().to_string());
    return;
  }
  const GtkFileChooserAction action =
      request->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title =
      request->title.empty() ? render(request->directory ? TextCode::DialogChooseFolder : TextCode::DialogChooseFile)
                             : request->title;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(entry.window), action,
                                                              render(TextCode::DialogOpen).c_str(),
                                                              render(TextCode::DialogCancel).c_str());
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request->multiple);
  start_chooser_in(chooser, {});
  add_filters(chooser, request->filters);
  show_for_call(chooser, reply, context, false, request->directory);
}

void GtkWindowShell::Impl::open_save_dialog(ViewEntry& entry, WebKitScriptMessageReply* reply, JSCContext* context,
                                            const Json& args) {
  auto request = parse_save_dialog_request(args);
  if (!request) {
    reply_error(reply, request.error().to_string());
    return;
  }
  const std::string title = request->title.empty() ? render(TextCode::DialogSaveFile) : request->title;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(entry.window), GTK_FILE_CHOOSER_ACTION_SAVE,
                                  render(TextCode::DialogSave).c_str(), render(TextCode::DialogCancel).c_str());
  // Naming a file that exists asks first: the page never replaces one the user did not confirm.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  start_chooser_in(chooser, request->folder);
  if (!request->name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request->name.c_str());
  add_filters(chooser, request->filters);
  show_for_call(chooser, reply, context, true, false);
}

void GtkWindowShell::Impl::handle_call(ViewEntry& entry, WebKitScriptMessageReply* reply, JSCValue* message) {
  if (!jsc_value_is_string(message)) {
    VLOG_WARN("[Bridge] refused a call from window '{}': the message is not text", entry.label);
    reply_error(reply, "bridge message: it is not text; refused");
    return;
  }
  const char* uri = entry.view ? webkit_web_view_get_uri(entry.view) : nullptr;
  // As bytes, since a C string would end at a NUL the page put in it.
  GBytes* bytes = jsc_value_to_string_as_bytes(message);
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  std::string text(data ? data : "", data ? size : 0);
  if (bytes) g_bytes_unref(bytes);

  // The reply and the page's context are held until the one answer, which may come after the window is gone.
  // They are WebKit's objects of this thread, and the last copy of the call may be let go on a worker (the
  // pool drops its copy after handing the rest here, at times after the answer): released here whoever
  // lets them go, since releasing the page's script context on another thread races WebKit's own use of it.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    Pending(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  auto pending = ui::make_released_on_ui<Pending>(webkit_script_message_reply_ref(reply),
                                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
  BridgeSender sender;
  sender.page_uri = uri ? uri : "";
  sender.expected_token = token;
  sender.reply = [weak = self, pending](CommandResult result) {
    // The events sent before this answer reach the pages first. They wait for the next turn of the loop to
    // go out together, and the answer would otherwise overtake them whenever the loop is late: the answer
    // to a send comes as its run ends, and a page that read it before the run's last words (its last text,
    // its end) wrote them to no bubble or to the wrong one.
    if (auto impl = weak.lock()) impl->flush();
    if (result) reply_json(pending->reply, pending->context, dump_compact(*result));
    else reply_error(pending->reply, result.error());
  };
  // The window may close while the message is read; its commands then find nothing to act on.
  sender.window_commands = [weak = self, label = entry.label, pending](BridgeCall& call, CommandReply& answer) {
    auto impl = weak.lock();
    if (impl && OpenPrompts::is_answer(call.command)) {
      // The question goes with the answer the program took, not with the call: one it refused (a principle
      // the full list could not keep) still waits, and a page loaded anew asks it again. Answers come on
      // the UI thread, as the questions' events do.
      answer = [weak, command = call.command, args = call.args, reply = std::move(answer)](CommandResult result) {
        if (result) {
          if (auto still = weak.lock()) still->prompts.on_answered(command, args);
        }
        reply(std::move(result));
      };
    }
    ViewEntry* target = impl ? impl->find(label) : nullptr;
    const bool own = is_window_own_command(call.command);
    if (own && (target == nullptr || target->view == nullptr)) {
      answer(std::unexpected("the window that sent the call is closed"));
      return true;
    }
    if (call.command == kDialogOpenCommand) {
      impl->open_file_dialog(*target, pending->reply, pending->context, call.args);
      return true;
    }
    if (call.command == kDialogSaveCommand) {
      impl->open_save_dialog(*target, pending->reply, pending->context, call.args);
      return true;
    }
    if (call.command == kClipboardReadImageCommand) {
      read_clipboard_image([pending](std::optional<std::string> url) {
        reply_json(pending->reply, pending->context, url ? dump_compact(Json(*url)) : std::string("null"));
      });
      return true;
    }
    if (call.command == kClipboardReadFilesCommand) {
      read_clipboard_files([pending](std::vector<std::string> paths) {
        reply_json(pending->reply, pending->context, dump_compact(Json(paths)));
      });
      return true;
    }
    if (call.command == kClipboardReadTextCommand) {
      read_clipboard_text([pending](std::optional<std::string> text) {
        reply_json(pending->reply, pending->context, text ? dump_compact(Json(*text)) : std::string("null"));
      });
      return true;
    }
    if (call.command == kDropReadFilesCommand) {
      answer(Json(std::exchange(target->dragged_in, {})));
      return true;
    }
    if (call.command.starts_with("window_") && impl->handle_window_command(*target, call)) {
      answer(Json(nullptr));
      return true;
    }
    return false;
  };
  route_bridge_message(dispatcher, std::move(text), std::move(sender));
}

GtkWindowShell::GtkWindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = impl_; }

GtkWindowShell::~GtkWindowShell() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

GtkWindowShell::Impl::~Impl() {
  // The context, and the scheme's source with it, outlive the shell.
  if (app_scheme) app_scheme->before_first_page = nullptr;
  *late_listener = nullptr;
  // The loop has ended before it could log the last ends.
  if (!process_end_notes.empty()) report_process_ends(std::exchange(process_end_notes, {}));
  if (settings) g_object_unref(settings);
}

void GtkWindowShell::Impl::take_text_faces() {
  using namespace std::chrono_literals;
  if (!families.valid()) return;
  if (families.wait_for(2s) != std::future_status::ready) {
    if (*late_listener == nullptr) {
      VLOG_INFO("[Window] the machine's font families are still being listed; the pages get their faces then");
    }
    *late_listener = this;
    return;
  }
  *late_listener = nullptr;
  text_faces = text_faces_style_sheet(families.get());
  for (const auto& [label, entry] : windows) {
    if (entry->view != nullptr) add_text_faces(webkit_web_view_get_user_content_manager(entry->view), text_faces);
  }
}

namespace {

// Every window's icon (the task switcher's, the window list's): the application icon at 32 × 32, made from
// the frontend's own icon. Without one the windows show the window manager's generic picture.
void set_default_window_icon() {
  const auto asset = frontend_assets().find(kWindowIconAsset);
  if (!asset) {
    VLOG_WARN("[Window] 前端资源中没有 {}，窗口没有图标", kWindowIconAsset);
    return;
  }
  auto png = decompress(*asset);
  if (!png) {
    VLOG_WARN("[Window] 窗口图标无法解压: {}", png.error().to_string());
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), &error);
  // Closed once whatever the write gave; its own error counts only after a good write.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* full = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (full != nullptr) {
    if (GdkPixbuf* icon = gdk_pixbuf_scale_simple(full, kWindowIconSize, kWindowIconSize, GDK_INTERP_BILINEAR)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  } else {
    VLOG_WARN("[Window] 窗口图标无法读取: {}", error ? error->message : "?");
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
}

}  // namespace

Result<std::shared_ptr<GtkWindowShell>> GtkWindowShell::create(GtkShellOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->init_script = bridge_init_script(impl->token, options.rendering == Rendering::Gpu);
  // The memory check's settings reach the network process only when set before any context exists, and a
  // context's own web processes only through its construction: the program makes its one context itself
  // rather than take WebKit's default, and keeps it for its whole life, as WebKit keeps its default.
  WebKitMemoryPressureSettings* memory = web_memory_pressure_settings();
  webkit_website_data_manager_set_memory_pressure_settings(memory);
  impl->context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  impl->settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(impl->settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(impl->settings, FALSE);
  if (options.rendering != Rendering::Gpu) {
    webkit_settings_set_hardware_acceleration_policy(impl->settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_secure(security, preview::kScheme.data());
  // The file preview reads audio and video from it (only the app origin is let read, by the answer).
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, preview::kScheme.data());
  // Owned by the context, which outlives every request.
  impl->app_scheme = new AppSchemeSource();
  webkit_web_context_register_uri_scheme(impl->context, kAppScheme.data(), on_app_scheme, impl->app_scheme,
                                         [](gpointer p) { delete static_cast<AppSchemeSource*>(p); });
  impl->preview = new PreviewSource();
  webkit_web_context_register_uri_scheme(impl->context, preview::kScheme.data(), on_preview_scheme, impl->preview,
                                         [](gpointer p) { delete static_cast<PreviewSource*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme.data());
  // The scope's folders are resolved once, at start; the context outlives every request.
  webkit_web_context_register_uri_scheme(impl->context, kAssetScheme.data(), on_asset_scheme,
                                         new AssetScope(AssetScope::for_application()),
                                         [](gpointer p) { delete static_cast<AssetScope*>(p); });
  g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }
  set_default_window_icon();
  for (const auto& spec : startup_windows()) {
    if (auto opened = impl->open(spec); !opened) return std::unexpected(opened.error());
  }
  // The views' pages are asked for once the main loop runs; the style sheet reaches the web process before
  // the first answer does (both go over its one connection, in order).
  impl->app_scheme->before_first_page = [shell = impl.get()] { shell->take_text_faces(); };
  return std::shared_ptr<GtkWindowShell>(new GtkWindowShell(std::move(impl)));
}

void GtkWindowShell::set_dispatcher(std::shared_ptr<const CommandDispatcher> dispatcher) {
  ui::post([impl = impl_, d = std::move(dispatcher)]() mutable { impl->dispatcher = std::move(d); });
}

void GtkWindowShell::set_phone_ports(std::function<std::vector<std::uint16_t>()> ports) {
  ui::post([impl = impl_, p = std::move(ports)]() mutable { impl->app_scheme->ports = std::move(p); });
}

void GtkWindowShell::set_preview_server(std::function<preview::PreviewResponse(std::string)> serve,
                                        std::shared_ptr<BlockingPool> pool) {
  ui::post([impl = impl_, s = std::move(serve), p = std::move(pool)]() mutable {
    impl->preview->serve = std::move(s);
    impl->preview->pool = std::move(p);
  });
}

void GtkWindowShell::on_main_close_request(std::function<void()> handler) {
  ui::post([impl = impl_, h = std::move(handler)]() mutable { impl->main_close = std::move(h); });
}

void GtkWindowShell::note_later_start() {
  ViewEntry* main = impl_->find(kMainWindow);
  impl_->later_start_close.started(main != nullptr && main->window != nullptr ? x_server_time(main->window) : 0,
                                   std::chrono::steady_clock::now());
}

void GtkWindowShell::on_global_shortcut(std::function<void(std::string)> handler) {
  ui::post([impl = impl_, h = std::move(handler)]() mutable { impl->hotkeys.set_handler(std::move(h)); });
}


Status GtkWindowShell::register_global_shortcut(std::string_view shortcut) {
  if (auto refused = impl_->hotkeys.grab(shortcut)) return fail(desktop_error(*refused));
  return {};
}

Status GtkWindowShell::create_tray(std::function<void()> show, std::function<void()> quit) {
  impl_->tray_show = std::move(show);
  impl_->tray_quit = std::move(quit);
  // Without a tray host the indicator falls back to nothing visible; that is not an error.
  impl_->indicator = app_indicator_new("velkor", "velkor", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl_->indicator == nullptr) return fail(desktop_error("the tray icon cannot be created"));
  // The tray hosts show the title as the icon's tooltip: the product and what it is.
  app_indicator_set_title(impl_->indicator, ("Velkor - " + render(TextCode::AppDescription)).c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_item = gtk_menu_item_new_with_label(render(TextCode::TrayShowMain).c_str());
  GtkWidget* quit_item = gtk_menu_item_new_with_label(render(TextCode::TrayQuit).c_str());
  g_signal_connect_swapped(show_item, "activate", G_CALLBACK(+[](Impl* impl) {
                             if (impl->tray_show) impl->tray_show();
                           }),
                           impl_.get());
  g_signal_connect_swapped(quit_item, "activate", G_CALLBACK(+[](Impl* impl) {
                             if (impl->tray_quit) impl->tray_quit();
                           }),
                           impl_.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  // An indicator gives a plain click to its menu (whose first item brings the window back); the click the
  // tray host reports as "activate" apart from the menu goes straight to the main window.
  app_indicator_set_secondary_activate_target(impl_->indicator, show_item);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Status GtkWindowShell::ensure_window(const WindowSpec& spec) { return impl_->open(spec); }

void GtkWindowShell::hide(std::string_view label) {
  ui::post([impl = impl_, label = std::string(label)] {
    if (ViewEntry* e = impl->find(label); e && e->window) {
      e->show_on_commit = false;
      gtk_widget_hide(e->window);
    }
  });
}

bool GtkWindowShell::has_window(std::string_view label) {
  ViewEntry* e = impl_->find(label);
  return e != nullptr && e->window != nullptr;
}

std::optional<bool> GtkWindowShell::is_visible(std::string_view label) {
  ViewEntry* e = impl_->find(label);
  if (e == nullptr || e->window == nullptr) return std::nullopt;
  return gtk_widget_get_visible(e->window) != FALSE;
}

void GtkWindowShell::place(std::string_view label, const MonitorGeometry& area) {
  ViewEntry* e = impl_->find(label);
  if (e == nullptr || e->window == nullptr) return;
  // GTK places windows in its own (scaled) pixels.
  const int scale = std::max(1, gtk_widget_get_scale_factor(e->window));
  GtkWindow* win = GTK_WINDOW(e->window);
  const int w = area.width / scale;
  const int h = area.height / scale;
  GdkGeometry hints{};
  hints.min_width = hints.max_width = w;
  hints.min_height = hints.max_height = h;
  gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_move(win, area.x / scale, area.y / scale);
  gtk_window_resize(win, w, h);
}

std::optional<MonitorGeometry> GtkWindowShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return MonitorGeometry{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

void GtkWindowShell::on_window_destroyed(std::function<void(std::string)> handler) {
  ui::post([impl = impl_, h = std::move(handler)]() mutable { impl->window_destroyed = std::move(h); });
}

void GtkWindowShell::on_main_page_committed(std::function<void()> handler) {
  impl_->main_page_committed = std::move(handler);
}

void GtkWindowShell::begin_quit() {
  if (ui::on_ui_thread()) impl_->quitting = true;
  else ui::post([impl = impl_] { impl->quitting = true; });
}

void GtkWindowShell::quit() {
  ui::post([impl = impl_] {
    impl->quitting = true;
    gtk_main_quit();
  });
}

void GtkWindowShell::end_startup() {
  ui::post([impl = impl_] {
    impl->startup_ended = true;
    for (auto& [label, entry] : impl->windows) impl->load_deferred(*entry);
  });
}

namespace {

class GtkWindowRef final : public Window {
 public:
  GtkWindowRef(std::weak_ptr<GtkWindowShell::Impl> impl, std::string label)
      : impl_(std::move(impl)), label_(std::move(label)) {}

  Status show() override {
    return on_window([](ViewEntry& e) {
      e.show_on_commit = false;
      gtk_widget_show(e.window);
    });
  }
  // Only a minimized window is restored: deiconifying a window already on screen maps it again, which
  // raises it over the HUD where no window manager keeps the HUD above.
  Status unminimize() override {
    return on_window([](ViewEntry& e) {
      GdkWindow* gdk = gtk_widget_get_window(e.window);
      if (gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        gtk_window_deiconify(GTK_WINDOW(e.window));
        e.impl->keep_hud_on_top();
      }
    });
  }
  Status set_focus() override {
    return on_window([](ViewEntry& e) {
      e.show_on_commit = false;
      present_now(e.window);
      e.impl->keep_hud_on_top();
    });
  }
  // Mapped without the focus (GTK then tells the window manager a user time of 0) and raised in the
  // stacking order, so a prompt comes up without taking the keys the user is typing.
  Status raise_without_focus() override {
    return on_window([](ViewEntry& e) {
      GtkWindow* window = GTK_WINDOW(e.window);
      const gboolean focus_on_map = gtk_window_get_focus_on_map(window);
      gtk_window_set_focus_on_map(window, FALSE);
      e.show_on_commit = false;
      gtk_widget_show(e.window);
      gtk_window_deiconify(window);
      if (GdkWindow* gdk = gtk_widget_get_window(e.window)) gdk_window_raise(gdk);
      gtk_window_set_focus_on_map(window, focus_on_map);
      e.impl->keep_hud_on_top();
    });
  }
  Status reload() override {
    return on_window([](ViewEntry& e) { load_page_again(e); });
  }
  Status close() override {
    return on_window([](ViewEntry& e) { gtk_widget_destroy(e.window); });
  }
  Status evaluate_script(std::string script) override {
    // Shared, not copied: a render request's script holds a whole PDF.
    return on_window([script = std::make_shared<const std::string>(std::move(script))](ViewEntry& e) {
      if (e.view == nullptr) return;
      if (!e.committed || !e.deferred_uri.empty()) {
        GtkWindowShell::Impl::hold(e, *script);
        return;
      }
      const char* uri = webkit_web_view_get_uri(e.view);
      if (uri == nullptr || !is_app_page(uri)) return;
      GtkWindowShell::Impl::run_script(e, *script);
    });
  }

 private:
  template <typename F>
  Status on_window(F fn) {
    ui::post([impl = impl_, label = label_, fn] {
      auto strong = impl.lock();
      if (!strong) return;
      if (ViewEntry* e = strong->find(label); e && e->window) fn(*e);
    });
    return {};
  }

  std::weak_ptr<GtkWindowShell::Impl> impl_;
  std::string label_;
};

}  // namespace

std::shared_ptr<Window> GtkWindowShell::get_window(std::string_view label) {
  // The window list belongs to the UI thread; elsewhere the label is checked when the request runs.
  if (ui::on_ui_thread() && impl_->find(label) == nullptr) return nullptr;
  return std::make_shared<GtkWindowRef>(impl_, std::string(label));
}

Status GtkWindowShell::emit_all(std::string_view event, std::string payload_json) {
  // The payload goes into a script, so only well-formed JSON passes, re-serialised.
  auto parsed = parse_json(payload_json);
  if (!parsed) return fail(VelkorError::json("event " + std::string(event) + ": payload is not JSON"));
  VLOG_DEBUG("[Events] {}", event_log_summary(event, *parsed));
  ui::post([impl = impl_, name = std::string(event), json = dump_compact(*parsed)] { impl->deliver(name, json); });
  return {};
}

Status GtkWindowShell::post_to_ui(std::function<void()> task) {
  ui::post(std::move(task));
  return {};
}

namespace {

// The monitors as the HUD's placement reads them, in physical pixels: the primary one (else the first)
// with its work area and scale, and the whole area of every one.
struct HudScreen {
  std::optional<HudMonitor> primary;
  std::vector<HudRect> monitors;
};

HudRect physical(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

HudScreen hud_screen(GtkWidget* window) {
  HudScreen screen;
  GdkDisplay* display = gtk_widget_get_display(window);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle whole{};
    gdk_monitor_get_geometry(monitor, &whole);
    screen.monitors.push_back(physical(whole, gdk_monitor_get_scale_factor(monitor)));
  }
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary == nullptr) primary = gdk_display_get_monitor(display, 0);
  if (primary != nullptr) {
    const int scale = gdk_monitor_get_scale_factor(primary);
    GdkRectangle whole{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(primary, &whole);
    gdk_monitor_get_workarea(primary, &work);
    screen.primary = HudMonitor{physical(whole, scale), physical(work, scale), static_cast<double>(scale)};
  }
  return screen;
}

// The window's outer top-left corner in physical pixels, as the window system has it now.
HudPoint hud_position(GtkWidget* window) {
  gint x = 0;
  gint y = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  const int scale = gtk_widget_get_scale_factor(window);
  return {x * scale, y * scale};
}

// A move the window system reports: the user's drag, unless it echoes the program's own move. A hidden
// strip (parked off every screen) takes none.
gboolean on_hud_configure(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkWindowShell::Impl*>(data);
  if (!gtk_widget_get_visible(window)) return FALSE;
  const HudPoint at = hud_position(window);
  if (impl->hud_place.moved(at, hud_screen(window).monitors)) VLOG_DEBUG("[HUD] 用户拖到 ({}, {})", at.x, at.y);
  return FALSE;
}

void on_hud_scale(GObject* object, GParamSpec*, gpointer data) {
  auto* impl = static_cast<GtkWindowShell::Impl*>(data);
  ViewEntry* hud = impl->find("hud");
  if (hud == nullptr || hud->window == nullptr || G_OBJECT(hud->window) != object) return;
  const auto change = impl->hud_place.rescaled(gtk_widget_get_scale_factor(hud->window), hud_screen(hud->window).primary);
  if (change.kind == HudRescale::Kind::Anchor) impl->hud_anchor(*hud);
  else if (change.kind == HudRescale::Kind::Move) impl->hud_move(*hud, change.to);
}

}  // namespace

void GtkWindowShell::Impl::hud_create() {
  if (auto opened = open(startup_windows()[2]); !opened) {
    VLOG_WARN("[HUD] Failed to create window: {}", opened.error().to_string());
    return;
  }
  VLOG_INFO("[HUD] Window created (hidden)");
  if (ViewEntry* hud = find("hud"); hud && hud->window) {
    hud_observe(*hud);
    hud_anchor(*hud);
  }
}

void GtkWindowShell::Impl::hud_observe(ViewEntry& hud) {
  g_signal_connect(hud.window, "configure-event", G_CALLBACK(on_hud_configure), this);
  g_signal_connect(hud.window, "notify::scale-factor", G_CALLBACK(on_hud_scale), this);
}

void GtkWindowShell::Impl::hud_anchor(ViewEntry& hud) {
  const HudScreen screen = hud_screen(hud.window);
  if (!screen.primary) return;
  hud_move(hud, hud_bottom_right(*screen.primary));
}

void GtkWindowShell::Impl::hud_move(ViewEntry& hud, HudPoint p) {
  hud_place.moved_by_program(p);
  const int scale = std::max(1, gtk_widget_get_scale_factor(hud.window));
  gtk_window_move(GTK_WINDOW(hud.window), p.x / scale, p.y / scale);
}

void GtkWindowShell::anchor_hud() {
  ViewEntry* hud = impl_->find("hud");
  if (hud == nullptr || hud->window == nullptr) {
    VLOG_WARN("[HUD] 启动时没有 HUD 窗口");
    return;
  }
  impl_->hud_observe(*hud);
  impl_->hud_anchor(*hud);
}

void GtkWindowShell::hud_show(std::string text, std::string phase) {
  if (phase == "hide" || phase == "hidden") {
    hud_hide();
    return;
  }
  Json payload = {{"text", std::move(text)}, {"phase", std::move(phase)}};
  ui::post([impl = impl_, json = dump_compact(payload)] {
    ViewEntry* hud = impl->find("hud");
    if (hud == nullptr || hud->window == nullptr) {
      // The window built again shows this message too: it is not lost with the old window.
      VLOG_WARN("[HUD] Window missing, recreating...");
      impl->hud_create();
      hud = impl->find("hud");
      if (hud == nullptr || hud->window == nullptr) return;
    }
    impl->load_deferred(*hud);
    const HudScreen screen = hud_screen(hud->window);
    const std::optional<HudPoint> at =
        screen.primary ? std::optional(impl->hud_place.show_position(*screen.primary, screen.monitors)) : std::nullopt;
    const bool was_shown = gtk_widget_get_visible(hud->window);
    if (at && (!was_shown || hud_position(hud->window) != *at)) impl->hud_move(*hud, *at);
    impl->deliver("hud-update", json);
    gtk_widget_show(hud->window);
    // A window manager maps a window again where it kept it last (the parking place, held inside the
    // screen): asked once more now that it is mapped, the strip goes where it was meant to.
    if (at && !was_shown) impl->hud_move(*hud, *at);
    impl->keep_hud_on_top();
  });
}

void GtkWindowShell::hud_hide() {
  ui::post([impl = impl_] {
    ViewEntry* hud = impl->find("hud");
    if (hud == nullptr || hud->window == nullptr) return;
    // Parked far off every screen before it goes, so a window system that shows it again before the
    // program does shows it nowhere.
    impl->hud_move(*hud, kHudParking);
    gtk_widget_hide(hud->window);
    VLOG_DEBUG("[HUD] Hidden");
  });
}

Result<std::optional<std::string>> pick_single_file(const OpenDialogRequest& request) {
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto chosen = answer->get_future();
  ui::post([request, answer] {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                    render(TextCode::DialogOpen).c_str(), render(TextCode::DialogCancel).c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    start_chooser_in(chooser, {});
    add_filters(chooser, request.filters);
    std::optional<std::string> location;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser)); uri != nullptr) {
        location = uri;
        g_free(uri);
      }
    }
    g_object_unref(chooser);
    answer->set_value(std::move(location));
  });
  if (chosen.wait_for(kChooserAnswerLimit) != std::future_status::ready) {
    return std::unexpected(VelkorError::tool("the file chooser did not answer in time"));
  }
  return chosen.get();
}

std::expected<std::optional<std::string>, std::string> pick_application_file(const semantic_desktop::ChooserRequest& request) {
  auto chosen = pick_single_file(OpenDialogRequest{.multiple = false,
                                                   .directory = false,
                                                   .title = request.title,
                                                   .filters = {{request.filter_name, request.extensions}}});
  if (!chosen) return std::unexpected(chosen.error().to_string());
  return *chosen;
}

}  // namespace velkor::shell::window
