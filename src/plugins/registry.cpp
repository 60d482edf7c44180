#include "plugins/registry.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "core/bounded_json.hpp"
#include "core/texts.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::plugins {
namespace {

// Far above any registry of real plugins, yet a bound on a hand-made file.
constexpr std::uint64_t kRegistryMostBytes = std::uint64_t{16} << 20;

enum class Read { Missing, Broken, Ok };

struct Loaded {
  Read state = Read::Missing;
  PluginRegistry registry;
};

std::optional<PluginRegistry> registry_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  PluginRegistry out;
  for (const auto& [id, v] : j.items()) {
    if (!v.is_object()) return std::nullopt;
    auto version = v.find("version");
    auto enabled = v.find("enabled");
    auto at = v.find("installedAt");
    auto permissions = v.find("permissions");
    if (version == v.end() || !version->is_string() || enabled == v.end() || !enabled->is_boolean() || at == v.end() ||
        !at->is_string() || permissions == v.end() || !permissions->is_array()) {
      return std::nullopt;
    }
    PluginRegistryEntry e{.version = version->get<std::string>(), .enabled = enabled->get<bool>(),
                          .installed_at = at->get<std::string>(), .permissions = {}, .workflow_grants = {}};
    for (const auto& p : *permissions) {
      if (!p.is_string()) return std::nullopt;
      e.permissions.push_back(p.get<std::string>());
    }
    if (auto grants = v.find("workflowGrants"); grants != v.end() && grants->is_object()) {
      for (const auto& [workflow, granted] : grants->items()) {
        if (granted.is_boolean()) e.workflow_grants[workflow] = granted.get<bool>();
      }
    }
    out[id] = std::move(e);
  }
  return out;
}

Loaded load(const std::filesystem::path& apps_root) {
  std::error_code ec;
  const auto path = apps_root / kRegistryFile;
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  auto text = read_regular_file(path, kRegistryMostBytes);
  if (!text) return {.state = Read::Broken, .registry = {}};
  auto json = parse_json(*text);
  if (!json) return {.state = Read::Broken, .registry = {}};
  auto registry = registry_from_json(*json);
  if (!registry) return {.state = Read::Broken, .registry = {}};
  return {.state = Read::Ok, .registry = std::move(*registry)};
}

}  // namespace

std::filesystem::path apps_root_in(const std::filesystem::path& plugin_root) { return plugin_root / "apps"; }

PluginRegistry load_registry_from(const std::filesystem::path& apps_root) { return load(apps_root).registry; }

Json registry_to_json(const PluginRegistry& registry) {
  Json j = Json::object();
  for (const auto& [id, e] : registry) {
    Json entry = Json::object();
    entry["version"] = e.version;
    entry["enabled"] = e.enabled;
    entry["installedAt"] = e.installed_at;
    entry["permissions"] = e.permissions;
    if (!e.workflow_grants.empty()) entry["workflowGrants"] = e.workflow_grants;
    j[id] = std::move(entry);
  }
  return j;
}

std::expected<void, std::string> save_registry_to(const std::filesystem::path& apps_root, const PluginRegistry& registry) {
  std::error_code ec;
  std::filesystem::create_directories(apps_root, ec);
  if (ec) return std::unexpected(render(TextCode::PluginAppsFolderNotMade, {ec.message()}));
  std::string text;
  try {
    text = registry_to_json(registry).dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(render(TextCode::PluginRegistryNotSerialized, {e.what()}));
  }
  if (auto written = write_file_atomic(apps_root / kRegistryFile, text, std::filesystem::perms(0644)); !written) {
    return std::unexpected(render(TextCode::PluginRegistryNotWritten, {written.error().detail()}));
  }
  return {};
}

std::expected<void, std::string> update_registry(const std::filesystem::path& apps_root,
                                                 const std::function<std::expected<void, std::string>(PluginRegistry&)>& change) {
  const auto path = apps_root / kRegistryFile;
  auto lock = SharedFileLock::acquire(path);
  if (!lock) return std::unexpected(render(TextCode::PluginRegistryNotWritten, {lock.error().to_string()}));
  Loaded loaded = load(apps_root);
  if (auto changed = change(loaded.registry); !changed) return changed;
  if (loaded.state == Read::Broken) {
    std::error_code ec;
    std::filesystem::rename(path, apps_root / (std::string(kRegistryFile) + ".broken"), ec);
    if (ec) return std::unexpected(render(TextCode::PluginRegistryBrokenNotMoved, {ec.message()}));
    VLOG_WARN("[plugins] registry.json could not be read; kept as registry.json.broken");
  }
  return save_registry_to(apps_root, loaded.registry);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&whole, &tm);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", tm);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

}  // namespace velkor::plugins
