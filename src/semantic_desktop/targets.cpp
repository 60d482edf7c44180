#include "semantic_desktop/targets.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "desktop/linux_window.hpp"
#include "semantic_desktop/registered_apps.hpp"
#include "text/unicode.hpp"
#include "utils/hash.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::semantic_desktop {
namespace {

constexpr std::size_t kNameChars = 96;
constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kAppIdChars = 256;

class LinuxPlatform final : public TargetPlatform {
 public:
  std::vector<std::pair<Application, Window>> resolve_windows(const Json&) const override { return {}; }
  std::vector<Application> installed_applications() const override {
    return registered_applications(velkor_data_dir());
  }
  TargetResult<void> launch(std::string_view) const override {
    return std::unexpected(std::string(kLaunchUnavailable));
  }
};

std::string lowered(std::string_view text) { return text::to_lower(text); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Lower-cased title, then title, then reference, each in byte order.
template <typename T, typename Title, typename Ref>
void sort_by_title(std::vector<T>& items, Title title, Ref ref) {
  std::ranges::stable_sort(items, [&](const T& a, const T& b) {
    const auto la = lowered(title(a));
    const auto lb = lowered(title(b));
    return std::tie(la, title(a), ref(a)) < std::tie(lb, title(b), ref(b));
  });
}

Json window_object(std::string_view window_ref, std::string_view title) {
  Json out = Json::object();
  out["window_ref"] = std::string(window_ref);
  out["title"] = std::string(take_chars(title, kTitleChars));
  return out;
}

Json application_object(const CatalogRow& row) {
  Json out = Json::object();
  out["app_ref"] = row.app_ref;
  out["app_id"] = char_count(row.app_id) > kAppIdChars ? Json(nullptr) : Json(row.app_id);
  out["name"] = std::string(take_chars(row.name, kNameChars));
  out["is_self"] = row.is_self;
  out["launch_ref"] = row.launch ? Json(row.app_ref) : Json(nullptr);
  out["running"] = row.window_count != 0;
  out["window_count"] = row.window_count;
  out["windows"] = Json::array();
  return out;
}

Json page_object(const Json& applications, const CatalogSnapshot& snapshot, std::uint64_t cursor,
                 std::uint64_t taken) {
  Json out = Json::object();
  out["applications"] = applications;
  out["application_count"] = snapshot.application_count;
  out["target_count"] = static_cast<std::uint64_t>(snapshot.rows.size());
  out["cursor"] = cursor;
  out["next_cursor"] = cursor + taken < snapshot.rows.size() ? Json(cursor + taken) : Json(nullptr);
  return out;
}

Json selection_object(std::string_view app_ref, const Json& windows, std::size_t total) {
  Json out = Json::object();
  out["status"] = "needs_window_selection";
  out["app_ref"] = std::string(app_ref);
  out["windows"] = windows;
  out["window_count"] = static_cast<std::uint64_t>(total);
  out["has_more_windows"] = windows.size() < total;
  out["list_query"] = std::string(app_ref);
  out["hint"] = std::string(kWindowSelectionHint);
  return out;
}

// Empties the map whole when an insertion would find it at its bound.
template <typename Map, typename Key, typename Value>
void insert_bounded(Map& map, Key key, Value value, std::size_t bound, bool only_new_keys) {
  if (map.size() >= bound && (!only_new_keys || !map.contains(key))) map.clear();
  map.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace

bool same_window(const Window& a, const Window& b) {
  return a.hwnd == b.hwnd && a.pid == b.pid && a.app_id == b.app_id;
}

Json to_json_value(const DesktopTargetDescriptor& descriptor) {
  Json out = Json::object();
  out["app_id"] = descriptor.app_id;
  if (descriptor.window_title) out["window_title"] = *descriptor.window_title;
  if (descriptor.launch_ref) out["launch_ref"] = *descriptor.launch_ref;
  return out;
}

std::shared_ptr<const TargetPlatform> linux_platform() {
  static const auto platform = std::make_shared<const LinuxPlatform>();
  return platform;
}

TargetDisplay x11_display() {
  return TargetDisplay{
      .windows_list = [] { return desktop::windows_list(); },
      .window_activate = [](std::int32_t hwnd) { return desktop::window_activate(static_cast<std::uint32_t>(hwnd)); },
  };
}

std::string target_hash(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  char out[17];
  std::snprintf(out, sizeof out, "%016" PRIx64, siphash13(bytes));
  return out;
}

std::string app_reference(std::string_view app_id) { return "app:" + target_hash(app_id); }

std::string window_reference(const Window& window) {
  return "window:" + target_hash(window.app_id + "|" + std::to_string(window.pid) + "|" + std::to_string(window.hwnd));
}

std::string normalized_query(std::string_view query) { return lowered(trim_white_space(query)); }

CatalogSnapshot catalog_snapshot(const std::map<std::string, Application>& applications,
                                 const std::map<std::string, Window>& windows, std::string_view query,
                                 std::uint32_t own_pid) {
  CatalogSnapshot snapshot;
  for (const auto& [app_ref, app] : applications) {
    std::vector<std::pair<std::string, const Window*>> own;
    for (const auto& [ref, window] : windows) {
      if (window.app_id == app.id) own.emplace_back(ref, &window);
    }
    sort_by_title(own, [](const auto& p) -> const std::string& { return p.second->title; },
                  [](const auto& p) -> const std::string& { return p.first; });
    const bool is_self = std::ranges::any_of(own, [&](const auto& p) { return p.second->pid == own_pid; });
    const bool app_matches = query.empty() || query == app_ref || contains(lowered(app.name), query) ||
                             contains(lowered(app.id), query);
    CatalogRow base{.app_ref = app_ref, .app_id = app.id, .name = app.name, .launch = app.launch,
                    .window_ref = std::nullopt, .title = {}, .window_count = own.size(), .is_self = is_self};
    bool produced = false;
    for (const auto& [ref, window] : own) {
      if (!app_matches && !contains(lowered(window->title), query)) continue;
      CatalogRow row = base;
      row.window_ref = ref;
      row.title = window->title;
      snapshot.rows.push_back(std::move(row));
      produced = true;
    }
    if (own.empty() && app_matches) {
      snapshot.rows.push_back(base);
      produced = true;
    }
    if (produced) ++snapshot.application_count;
  }
  return snapshot;
}

TargetResult<Json> catalog_page(const CatalogSnapshot& snapshot, std::uint64_t cursor) {
  if (cursor > snapshot.rows.size()) return std::unexpected(std::string(kPageCursorInvalid));
  Json kept = Json::array();
  std::uint64_t taken = 0;
  for (std::size_t i = static_cast<std::size_t>(cursor); i < snapshot.rows.size() && taken < kPageRows; ++i) {
    const CatalogRow& row = snapshot.rows[i];
    Json candidate = kept;
    if (candidate.empty() || candidate.back()["app_ref"] != row.app_ref) candidate.push_back(application_object(row));
    if (row.window_ref) candidate.back()["windows"].push_back(window_object(*row.window_ref, row.title));
    if (dump_compact(page_object(candidate, snapshot, cursor, taken + 1)).size() > kPageByteBudget) {
      if (taken == 0) return std::unexpected(std::string(kEntryOverBudget));
      break;
    }
    kept = std::move(candidate);
    ++taken;
  }
  return page_object(kept, snapshot, cursor, taken);
}

TargetResult<Json> window_selection_page(std::string_view app_ref,
                                         std::vector<std::pair<std::string, std::string>> windows) {
  sort_by_title(windows, [](const auto& p) -> const std::string& { return p.second; },
                [](const auto& p) -> const std::string& { return p.first; });
  Json shown = Json::array();
  for (const auto& [ref, title] : windows) {
    if (shown.size() >= kPageRows) break;
    shown.push_back(window_object(ref, title));
    if (dump_compact(selection_object(app_ref, shown, windows.size())).size() > kPageByteBudget) {
      shown.erase(shown.size() - 1);
      break;
    }
  }
  return selection_object(app_ref, shown, windows.size());
}

TargetResult<WindowChoice> choose_window(const std::vector<Window>& windows, const std::optional<Window>& selected,
                                         const std::optional<std::string>& title) {
  if (selected) {
    const auto it = std::ranges::find_if(windows, [&](const Window& w) { return same_window(w, *selected); });
    if (it == windows.end()) return std::unexpected(std::string(kSelectedWindowGone));
    return WindowChoice(*it);
  }
  std::vector<Window> candidates;
  for (const Window& w : windows) {
    if (!title || w.title == *title) candidates.push_back(w);
  }
  if (candidates.empty()) return std::unexpected(std::string(kNoMatchingWindow));
  if (candidates.size() == 1) return WindowChoice(candidates.front());
  return WindowChoice(Ambiguous{});
}

TargetResult<WindowChoice> choose_saved_window(const std::vector<Window>& windows, const SemanticLocator& locator) {
  if (locator.window_id && locator.window_id->starts_with("axw:") && windows.size() == 1) {
    return WindowChoice(windows.front());
  }
  return choose_window(windows, std::nullopt, locator.window_title);
}

ObservationScope window_scope(const Window& window, DeliveryMode mode) {
  ObservationScope scope;
  scope.app_id = window.app_id;
  scope.window_handle = window.hwnd;
  scope.delivery_mode = mode;
  return scope;
}

}  // namespace velkor::semantic_desktop

namespace velkor::desktop {

TargetState::TargetState(semantic_desktop::TargetOptions options)
    : platform_(options.platform ? std::move(options.platform) : semantic_desktop::linux_platform()),
      display_(std::move(options.display)),
      clock_(options.clock ? options.clock : &system_clock()),
      own_pid_(options.own_pid != 0 ? options.own_pid : static_cast<std::uint32_t>(::getpid())) {
  const auto x11 = semantic_desktop::x11_display();
  if (!display_.windows_list) display_.windows_list = x11.windows_list;
  if (!display_.window_activate) display_.window_activate = x11.window_activate;
}

}  // namespace velkor::desktop

namespace velkor::semantic_desktop {
namespace {

std::shared_ptr<desktop::TargetState> state_of(const tools::DesktopTargetService& service) {
  auto slot = service.state_slot().lock();
  if (!*slot) *slot = std::make_shared<desktop::TargetState>(TargetOptions{});
  return *slot;
}

std::string unavailable() { return std::string(kTargetStateUnavailable); }

}  // namespace

void install_target_state(const tools::DesktopTargetService& service, TargetOptions options) {
  *service.state_slot().lock() = std::make_shared<desktop::TargetState>(std::move(options));
}

TargetService::TargetService(const tools::DesktopTargetService& service)
    : instance_id_(service.instance_id()), state_(state_of(service)) {}

std::string TargetService::owner(const std::optional<std::string>& caller_owner) const {
  return caller_owner.value_or(instance_id_);
}

TargetResult<std::vector<std::pair<Application, Window>>> TargetService::running() const {
  auto reply = state_->display().windows_list();
  if (!reply) return std::unexpected(reply.error().to_string());
  if (!reply->is_object() || reply->value("success", Json()) != Json(true)) {
    const auto error = reply->is_object() ? reply->value("error", Json()) : Json();
    return std::unexpected(error.is_string() ? error.get<std::string>() : std::string(kEnumerationFailed));
  }
  const auto result = reply->find("result");
  if (result == reply->end() || !result->is_array()) return std::unexpected(std::string(kEnumerationInvalid));
  Json visible = Json::array();
  for (const Json& record : *result) {
    if (record.is_object() && record.value("cloaked", Json()) == Json(true)) continue;
    visible.push_back(record);
  }
  return state_->platform().resolve_windows(visible);
}

TargetResult<void> TargetService::activate(const Window& window) const {
  const auto listed = running();
  if (!listed) return std::unexpected(listed.error());
  if (std::ranges::none_of(*listed, [&](const auto& p) { return same_window(p.second, window); })) {
    return std::unexpected(std::string(kActivateWindowGone));
  }
  auto reply = state_->display().window_activate(window.hwnd);
  if (!reply) return std::unexpected(reply.error().to_string());
  const auto pointer = Json::json_pointer("/result/foreground");
  if (!reply->is_object() || reply->value("success", Json()) != Json(true) || !reply->contains(pointer) ||
      reply->at(pointer) != Json(true)) {
    return std::unexpected(std::string(kActivateUnconfirmed));
  }
  return {};
}

TargetResult<Json> TargetService::list(const std::optional<std::string>& caller_owner, std::string_view query,
                                       std::uint64_t cursor) const {
  const auto key = std::make_pair(owner(caller_owner), normalized_query(query));
  if (cursor > 0) {
    auto tables = state_->tables().lock_checked();
    if (!tables) return std::unexpected(unavailable());
    const auto it = (*tables)->snapshots.find(key);
    if (it == (*tables)->snapshots.end()) return std::unexpected(std::string(kSnapshotStale));
    return catalog_page(it->second, cursor);
  }
  const auto listed = running();
  if (!listed) return std::unexpected(listed.error());
  std::map<std::string, Application> by_id;
  for (auto& app : state_->platform().installed_applications()) by_id.try_emplace(app.id, app);
  for (const auto& [app, window] : *listed) by_id.try_emplace(app.id, app);

  auto tables = state_->tables().lock_checked();
  if (!tables) return std::unexpected(unavailable());
  auto& t = **tables;
  t.applications.clear();
  for (auto& [id, app] : by_id) t.applications.insert_or_assign(app_reference(id), std::move(app));
  t.windows.clear();
  for (const auto& [app, window] : *listed) t.windows.insert_or_assign(window_reference(window), window);
  auto snapshot = catalog_snapshot(t.applications, t.windows, key.second, state_->own_pid());
  auto page = catalog_page(snapshot, 0);
  if (!page) return page;
  insert_bounded(t.snapshots, key, std::move(snapshot), kSnapshotKeys, true);
  return page;
}

TargetResult<std::vector<Window>> TargetService::windows_of(const std::string& app_id) const {
  const auto listed = running();
  if (!listed) return std::unexpected(listed.error());
  std::vector<Window> out;
  for (const auto& [app, window] : *listed) {
    if (window.app_id == app_id) out.push_back(window);
  }
  return out;
}

TargetResult<std::vector<Window>> TargetService::wait_for_windows(const std::string& app_id) const {
  std::vector<Window> found;
  for (std::size_t i = 0; i < kLaunchWaits && found.empty(); ++i) {
    state_->clock().sleep_for(kLaunchWaitStep);
    auto again = windows_of(app_id);
    if (!again) return again;
    found = std::move(*again);
  }
  return found;
}

TargetResult<Json> TargetService::bind_with_delivery(const std::optional<std::string>& caller_owner,
                                                     std::string_view app_ref,
                                                     const std::optional<std::string>& window_ref,
                                                     DeliveryMode mode) const {
  Application app;
  std::optional<Window> preferred;
  {
    auto tables = state_->tables().lock_checked();
    if (!tables) return std::unexpected(unavailable());
    const auto it = (*tables)->applications.find(std::string(app_ref));
    if (it == (*tables)->applications.end()) return std::unexpected(std::string(kUnknownAppRef));
    app = it->second;
    if (window_ref) {
      const auto w = (*tables)->windows.find(*window_ref);
      if (w == (*tables)->windows.end()) return std::unexpected(std::string(kUnknownWindowRef));
      if (w->second.app_id != app.id) return std::unexpected(std::string(kWindowOfOtherApp));
      preferred = w->second;
    }
  }
  auto windows = windows_of(app.id);
  if (!windows) return std::unexpected(windows.error());
  if (windows->empty() && !preferred) {
    if (!app.launch) return std::unexpected(std::string(kNotRunningNoLaunch));
    if (auto launched = state_->platform().launch(*app.launch); !launched) return std::unexpected(launched.error());
    windows = wait_for_windows(app.id);
    if (!windows) return std::unexpected(windows.error());
  }
  auto choice = choose_window(*windows, preferred, std::nullopt);
  if (!choice) return std::unexpected(choice.error());
  if (std::holds_alternative<Ambiguous>(*choice)) {
    std::vector<std::pair<std::string, std::string>> offered;
    auto tables = state_->tables().lock_checked();
    if (!tables) return std::unexpected(unavailable());
    for (const Window& w : *windows) {
      const auto ref = window_reference(w);
      (*tables)->windows.insert_or_assign(ref, w);
      offered.emplace_back(ref, w.title);
    }
    return window_selection_page(app_ref, std::move(offered));
  }
  const Window window = std::get<Window>(*choice);
  if (mode == DeliveryMode::Foreground) {
    if (auto shown = activate(window); !shown) return std::unexpected(shown.error());
  }
  const std::string token = "target:" + [] {
    auto id = new_uuid_v4();
    std::erase(id, '-');
    return id;
  }();
  DesktopTargetDescriptor descriptor{.app_id = app.id, .window_title = window.title,
                                     .launch_ref = app.launch ? std::optional<std::string>(app_ref) : std::nullopt};
  Json out = Json::object();
  out["status"] = "bound";
  out["target_token"] = token;
  out["target"] = to_json_value(descriptor);
  auto tables = state_->tables().lock_checked();
  if (!tables) return std::unexpected(unavailable());
  insert_bounded((*tables)->bindings, token,
                 Binding{.owner = owner(caller_owner), .window = window, .descriptor = std::move(descriptor)},
                 kTableEntries, false);
  return out;
}

TargetResult<BoundScope> TargetService::bound_scope(const std::optional<std::string>& caller_owner,
                                                    std::string_view token, DeliveryMode mode) const {
  Binding binding;
  {
    auto tables = state_->tables().lock_checked();
    if (!tables) return std::unexpected(unavailable());
    const auto it = (*tables)->bindings.find(std::string(token));
    if (it == (*tables)->bindings.end()) return std::unexpected(std::string(kUnknownTargetToken));
    binding = it->second;
  }
  if (binding.owner != owner(caller_owner)) return std::unexpected(std::string(kTokenOfOtherOwner));
  const auto listed = running();
  if (!listed) return std::unexpected(listed.error());
  if (std::ranges::none_of(*listed, [&](const auto& p) { return same_window(p.second, binding.window); })) {
    return std::unexpected(std::string(kBoundWindowGone));
  }
  if (mode == DeliveryMode::Foreground) {
    if (auto shown = activate(binding.window); !shown) return std::unexpected(shown.error());
  }
  return BoundScope{.scope = window_scope(binding.window, mode), .launch_ref = binding.descriptor.launch_ref};
}

TargetResult<ObservationScope> TargetService::ensure_saved_scope(const std::optional<std::string>& caller_owner,
                                                                 const SemanticLocator& locator,
                                                                 const std::optional<std::string>& launch_ref,
                                                                 DeliveryMode mode) const {
  auto windows = windows_of(locator.app_id);
  if (!windows) return std::unexpected(windows.error());
  const auto key = std::make_tuple(owner(caller_owner), locator.app_id, locator.window_id, locator.window_title);
  std::optional<Window> saved;
  {
    auto tables = state_->tables().lock_checked();
    if (!tables) return std::unexpected(unavailable());
    if (const auto it = (*tables)->saved_scopes.find(key); it != (*tables)->saved_scopes.end()) {
      if (std::ranges::any_of(*windows, [&](const Window& w) { return same_window(w, it->second); })) {
        saved = it->second;
      } else {
        (*tables)->saved_scopes.erase(it);
      }
    }
  }
  if (saved) {
    if (mode == DeliveryMode::Foreground) {
      if (auto shown = activate(*saved); !shown) return std::unexpected(shown.error());
    }
    return window_scope(*saved, mode);
  }
  if (windows->empty()) {
    if (!launch_ref) return std::unexpected(std::string(kSavedNotRunning));
    const auto apps = state_->platform().installed_applications();
    const auto app = std::ranges::find_if(
        apps, [&](const Application& a) { return app_reference(a.id) == *launch_ref && a.id == locator.app_id; });
    if (app == apps.end()) return std::unexpected(std::string(kSavedLaunchRefGone));
    if (!app->launch) return std::unexpected(std::string(kNoLaunchEntry));
    if (auto launched = state_->platform().launch(*app->launch); !launched) return std::unexpected(launched.error());
    windows = wait_for_windows(locator.app_id);
    if (!windows) return std::unexpected(windows.error());
  }
  auto choice = choose_saved_window(*windows, locator);
  if (!choice) return std::unexpected(choice.error());
  if (std::holds_alternative<Ambiguous>(*choice)) return std::unexpected(std::string(kSavedAmbiguous));
  const Window window = std::get<Window>(*choice);
  if (mode == DeliveryMode::Foreground) {
    if (auto shown = activate(window); !shown) return std::unexpected(shown.error());
  }
  auto tables = state_->tables().lock_checked();
  if (!tables) return std::unexpected(unavailable());
  insert_bounded((*tables)->saved_scopes, key, window, kTableEntries, false);
  return window_scope(window, mode);
}

TargetResult<std::optional<ObservationScope>> TargetService::verification_scope(
    const std::string& app_id, const std::optional<std::string>& window_id,
    const std::optional<std::string>& window_title) const {
  const auto windows = windows_of(app_id);
  if (!windows) return std::unexpected(windows.error());
  if (windows->empty()) return std::optional<ObservationScope>();
  const auto scope = [](const Window& w) { return std::optional(window_scope(w, DeliveryMode::Auto)); };
  if (windows->size() == 1 && window_id) return scope(windows->front());
  if (!window_title) {
    if (windows->size() == 1) return scope(windows->front());
    return std::unexpected(std::string(kVerificationNeedsExact));
  }
  std::vector<Window> titled;
  std::ranges::copy_if(*windows, std::back_inserter(titled), [&](const Window& w) { return w.title == *window_title; });
  // No window of that title is a window that went away, unless the locator names one window of its own.
  if (titled.empty()) {
    if (!window_id) return std::optional<ObservationScope>();
    return std::unexpected(std::string(kVerificationTitleUnresolved));
  }
  if (titled.size() > 1) return std::unexpected(std::string(kVerificationAmbiguous));
  return scope(titled.front());
}

}  // namespace velkor::semantic_desktop
