#include "handoff/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/texts.hpp"
#include "handoff/agent_view_fields.hpp"
#include "handoff/status.hpp"
#include "text/image_data_url.hpp"
#include "handoff/team_toml.hpp"
#include "utils/fs.hpp"

namespace velkor::handoff {
namespace fs = std::filesystem;
namespace {

std::string text_member(const Json& table, const char* key, std::string fallback = {}) {
  auto it = table.find(key);
  if (it != table.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return fallback;
}

std::int64_t integer_member(const Json& table, const char* key) {
  auto it = table.find(key);
  if (it != table.end() && it->is_number_integer()) return it->get<std::int64_t>();
  return 120;
}

}  // namespace

fs::path icons_dir(const HandoffPlaces& places) { return places.config_dir / "icons"; }

void to_json(Json& j, const ExternalAgentView& view) { j = records::write_record<agent_view_fields::kViewRec>(view); }

ExternalAgentView agent_view(std::string_view key, const Json& table) {
  const std::string stored_type = text_member(table, "type");
  const std::string stored_mode = text_member(table, "mode");
  const std::string type = !stored_type.empty() ? stored_type
                           : stored_mode == "standalone" ? "desktop"
                           : stored_mode == "web"        ? "web-ui"
                                                         : "terminal";
  const std::string mode = !stored_mode.empty() ? stored_mode
                           : stored_type == "desktop" ? "standalone"
                           : stored_type == "web-ui"  ? "web"
                                                      : "embedded";
  ExternalAgentView view{.key = std::string(key), .display_name = text_member(table, "display_name", std::string(key)),
                         .icon = text_member(table, "icon", "bot"), .type = type, .mode = mode};
  for (auto [name, member] : {std::pair{"open", &ExternalAgentView::open}, std::pair{"args", &ExternalAgentView::args},
                              std::pair{"process", &ExternalAgentView::process},
                              std::pair{"description", &ExternalAgentView::description},
                              std::pair{"dir", &ExternalAgentView::dir}, std::pair{"note", &ExternalAgentView::note},
                              std::pair{"launch", &ExternalAgentView::launch},
                              std::pair{"window_hint", &ExternalAgentView::window_hint},
                              std::pair{"timeout_script", &ExternalAgentView::timeout_script},
                              std::pair{"auto_approve", &ExternalAgentView::auto_approve},
                              std::pair{"auto_approve_script", &ExternalAgentView::auto_approve_script}}) {
    view.*member = text_member(table, name);
  }
  view.cooldown_secs = integer_member(table, "cooldown_secs");
  if (auto it = table.find("dispatch_steps"); it != table.end() && it->is_array()) view.dispatch_steps = *it;
  view.await_timeout_secs = integer_member(table, "await_timeout_secs");
  {
    // An empty timeout_action that is present stays empty.
    auto it = table.find("timeout_action");
    view.timeout_action = it != table.end() && it->is_string() ? it->get<std::string>() : std::string("detect_confirm");
  }
  if (auto it = table.find("confirm_keywords"); it != table.end() && it->is_array()) {
    for (const auto& w : *it) {
      if (w.is_string()) view.confirm_keywords.push_back(w.get<std::string>());
    }
  }
  return view;
}

Json agent_json(std::string_view key, const Json& table) { return Json(agent_view(key, table)); }

std::expected<std::optional<Json>, std::string> agent_config(const HandoffPlaces& places, std::string_view key) {
  auto doc = read_team_toml(places.plugin_root);
  if (!doc) return std::unexpected(doc.error());
  auto it = doc->find(std::string(key));
  if (it == doc->end() || !it->is_object()) return std::optional<Json>();
  return std::optional<Json>(agent_json(key, *it));
}

std::expected<std::vector<ExternalAgentView>, std::string> list_external_agents(const HandoffPlaces& places) {
  auto doc = read_team_toml(places.plugin_root);
  if (!doc) return std::unexpected(doc.error());
  std::vector<ExternalAgentView> views;
  for (const auto& [key, table] : doc->items()) {
    if (table.is_object()) views.push_back(agent_view(key, table));
  }
  std::ranges::stable_sort(views, {}, &ExternalAgentView::key);
  return views;
}

std::expected<std::string, std::string> upsert_external_agent(const HandoffPlaces& places, const HiddenAgents& hidden,
                                                              const Json& agent) {
  auto is_new = upsert_external_agent_at(places.plugin_root, icons_dir(places), agent);
  if (!is_new) return std::unexpected(is_new.error());
  const auto member = [&](const char* name) {
    if (agent.is_object()) {
      if (auto it = agent.find(name); it != agent.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string();
  };
  if (*is_new) {
    if (auto made = init_agent_at(handoff_root(places), member("key"), member("description")); !made) {
      return std::unexpected(render(TextCode::HandoffAgentDirNotMade, {made.error()}));
    }
  }
  if (agent.is_object() && agent.contains("key") && agent["key"].is_string()) hidden.unhide(member("key"));
  return std::string(*is_new ? "created" : "updated");
}

std::expected<bool, std::string> delete_external_agent(const HandoffPlaces& places, const HiddenAgents& hidden,
                                                       std::string_view key) {
  if (auto refused = validate_agent(key)) return std::unexpected(*refused);
  const fs::path path = team_toml_path(places.plugin_root);
  std::unique_lock lock(team_toml_lock());
  auto text = read_file_if_present(path);
  if (!text) return std::unexpected(render(TextCode::HandoffTeamUnread, {text.error()}));
  if (!*text) return false;
  TeamTomlDoc doc = split_doc(**text);
  const auto before = doc.blocks.size();
  std::erase_if(doc.blocks, [&](const AgentBlock& b) { return b.key == key; });
  if (doc.blocks.size() == before) return false;
  if (auto written = atomic_write(path, join_doc(doc)); !written) return std::unexpected(written.error());
  lock.unlock();
  if (auto cleared = clear_runtime_state_at(handoff_root(places), key); !cleared) return std::unexpected(cleared.error());
  hidden.unhide(std::string(key));
  return true;
}

std::expected<std::string, std::string> extract_agent_icon(std::string_view path) {
  const fs::path file{std::string(path)};
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return std::unexpected(render(TextCode::HandoffIconMissing, {path}));
  std::string ext = file.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"bmp", "image/bmp"},  {"webp", "image/webp"}};
  const auto type = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const auto& t) { return t.first == ext; });
  if (type == std::end(kTypes)) {
    return std::unexpected(render(TextCode::HandoffIconNotExtractable));
  }
  if (fs::is_regular_file(status)) {
    if (const auto size = fs::file_size(file, ec); !ec && size > kMaxIconBytes) {
      return std::unexpected(render(TextCode::HandoffIconTooLarge, {fmt::to_string(kMaxIconBytes >> 20)}));
    }
  }
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::unexpected(render(TextCode::HandoffIconUnread, {bytes.error().to_string()}));
  if (bytes->size() > kMaxIconBytes) {
    return std::unexpected(render(TextCode::HandoffIconTooLarge, {fmt::to_string(kMaxIconBytes >> 20)}));
  }
  return fmt::format("data:{};base64,{}", type->second, text::base64_encode(*bytes));
}

}  // namespace velkor::handoff
