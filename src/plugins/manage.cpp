/*
 * Lists, switches, removes and packs installed plugins, and writes out the embedded samples. A
 * plugin consists of a registry entry and a folder named by its id below apps_root, and the
 * functions here keep the two in step. Operations on one plugin first pass registered(), which
 * checks the id's form before it is used in a path. Changes to the registry are made inside
 * update_registry's callback, on the registry handed to it, not on the copy that registered()
 * loaded. Packing collects the file list first, then filters and sorts it and passes it to
 * write_package.
 */
#include "plugins/manage.hpp"
#include "plugins/plugin_fields.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "mobile/files.hpp"
#include "plugins/manifest.hpp"
#include "plugins/sample_files.hpp"

namespace velkor::plugins {
namespace {

namespace fs = std::filesystem;

// Returns the whole registry rather than a yes or no, so that ensure_plugin_enabled can read the
// entry from the same load that found it.
std::expected<PluginRegistry, std::string> registered(const fs::path& apps_root, const std::string& id) {
  if (!valid_plugin_id(id)) return std::unexpected(render(TextCode::PluginIdInvalid, {id}));
  PluginRegistry registry = load_registry_from(apps_root);
  if (!registry.contains(id)) return std::unexpected(render(TextCode::PluginNotInstalled, {id}));
  return registry;
}

// Each id is both the folder prefix in the embedded files, as in "hello-plugin/manifest.json", and
// the name of the folder that export_sample makes.
constexpr std::array<std::string_view, 2> kSampleIds = {"hello-plugin", "agent-chat"};
constexpr std::array<std::string_view, 4> kSampleFiles = {"manifest.json", "icon.svg", "index.html", "README.md"};

}  // namespace

Json summary_to_json(const PluginAppSummary& s) { return ::velkor::records::write_record<plugin_fields::kSummaryRec>(s); }
// nlohmann finds this overload by argument-dependent lookup, which lets a summary be assigned to a
// Json directly.
void to_json(Json& j, const PluginAppSummary& s) { j = summary_to_json(s); }

std::expected<PluginRegistryEntry, std::string> ensure_plugin_enabled(const fs::path& apps_root, std::string_view id_view) {
  const std::string id(id_view);
  auto registry = registered(apps_root, id);
  if (!registry) return std::unexpected(registry.error());
  // at() cannot throw here, since registered() has found the id in this same registry. The entry
  // is returned as a copy because the registry ends with this call.
  const auto& entry = registry->at(id);
  if (!entry.enabled) return std::unexpected(render(TextCode::PluginDisabled, {id}));
  return entry;
}

std::vector<PluginAppSummary> list_plugins(const fs::path& apps_root) {
  std::vector<PluginAppSummary> rows;
  for (const auto& [id, entry] : load_registry_from(apps_root)) {
    // The row starts from the registry alone, with the id standing in for the name, so a plugin
    // whose manifest is missing or does not parse is still listed. Version and permissions stay
    // the registry's even when the manifest differs; the kv permission check reads that same list.
    PluginAppSummary row{.id = id, .name = id, .version = entry.version, .description = {}, .icon = {}, .category = {},
                         .author = {}, .homepage = {}, .sample = false, .permissions = entry.permissions,
                         .enabled = entry.enabled, .installed_at = entry.installed_at};
    // A registry key that is not a plugin id (a hand-edited file) names no folder to read.
    if (auto m = valid_plugin_id(id) ? read_manifest(apps_root / id) : std::nullopt) {
      row.name = m->name;
      row.description = m->description;
      row.icon = m->icon;
      row.category = m->category;
      row.author = m->author;
      row.homepage = m->homepage;
      row.sample = m->sample;
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return rows;
}

std::expected<void, std::string> set_plugin_enabled(const fs::path& apps_root, const std::string& id, bool enabled) {
  if (auto ok = registered(apps_root, id); !ok) return std::unexpected(ok.error());
  return update_registry(apps_root, [&](PluginRegistry& registry) -> std::expected<void, std::string> {
    // Looked up again because the check above used a separate load, and the entry may have gone in
    // between.
    auto it = registry.find(id);
    if (it == registry.end()) return std::unexpected(render(TextCode::PluginNotInstalled, {id}));
    it->second.enabled = enabled;
    return {};
  });
}

// The folder goes first and the entry last. If removal fails, the plugin stays registered and
// uninstalling can be tried again; the other order would leave a folder that no entry names.
std::expected<void, std::string> uninstall_plugin(const fs::path& apps_root, const std::string& id) {
  if (auto ok = registered(apps_root, id); !ok) return std::unexpected(ok.error());
  const fs::path folder = apps_root / id;
  std::error_code ec;
  // Tests the link itself, so a dangling link in the folder's place is removed too. remove_all
  // deletes a symbolic link, not what it points to. With no folder at all, just the entry is
  // erased.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(render(TextCode::PluginFolderNotRemoved, {ec.message()}));
  }
  return update_registry(apps_root, [&](PluginRegistry& registry) -> std::expected<void, std::string> {
    registry.erase(id);
    return {};
  });
}

// Recursive: `root` stays the same at each level so that names remain relative to the plugin's
// folder, while `folder` moves down. On an error the list keeps what was added before it, so
// callers must not use it then.
std::expected<void, std::string> collect_plugin_files(const fs::path& root, const fs::path& folder, std::vector<PackFile>& list) {
  // Folders are followed through symbolic links, so a link back up would recurse without end.
  constexpr std::ptrdiff_t kMostDepth = 64;
  const fs::path below = folder.lexically_relative(root);
  // Counts path components below the root: root/a/b gives 2, and the root itself gives 1, for ".".
  // A folder 65 levels down is refused, which ends a link loop with an error.
  if (std::distance(below.begin(), below.end()) > kMostDepth) {
    return std::unexpected(
        render(TextCode::PluginFolderUnread, {std::make_error_code(std::errc::too_many_symbolic_link_levels).message()}));
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(render(TextCode::PluginFolderUnread, {ec.message()}));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(render(TextCode::PluginFolderEntryUnread, {ec.message()}));
    const fs::path path = it->path();
    std::error_code type_ec;
    // The separate error code keeps this test from overwriting the iteration's own. An entry whose
    // type cannot be read counts as not a directory and is listed like a file.
    if (fs::is_directory(path, type_ec)) {
      if (auto nested = collect_plugin_files(root, path, list); !nested) return nested;
      continue;
    }
    const fs::path rel = path.lexically_relative(root);
    if (rel.empty()) return std::unexpected(render(TextCode::PluginFolderPathFailed));
    std::string name = rel.generic_string();
    std::replace(name.begin(), name.end(), '\\', '/');
    list.push_back({.name = std::move(name), .path = path});
  }
  // A failed increment can leave the iterator equal to the end, which stops the loop with the
  // error still set. Without this test a partial listing would pass for a complete one.
  if (ec) return std::unexpected(render(TextCode::PluginFolderEntryUnread, {ec.message()}));
  return {};
}

std::expected<void, std::string> pack_plugin(const fs::path& apps_root, const std::string& id, const fs::path& dest) {
  if (auto ok = registered(apps_root, id); !ok) return std::unexpected(ok.error());
  const fs::path folder = apps_root / id;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(render(TextCode::PluginFolderMissing, {folder.string()}));
  // Turns down an empty path or a bare root. A plain file name such as "a.zip" passes this line
  // but has an empty parent, and is refused two lines below.
  if (dest.empty() || !dest.has_relative_path()) return std::unexpected(render(TextCode::PluginDestNoParent));
  const fs::path parent = dest.parent_path();
  if (parent.empty() || !fs::is_directory(parent, ec)) return std::unexpected(render(TextCode::PluginDestMissing, {parent.string()}));
  std::vector<PackFile> files;
  if (auto collected = collect_plugin_files(folder, folder, files); !collected) return collected;
  // Filtered before the emptiness test, so a folder holding nothing but private files is reported
  // as empty.
  std::erase_if(files, [](const PackFile& f) { return mobile::plugin_private_file(f.name); });
  if (files.empty()) return std::unexpected(render(TextCode::PluginFolderEmpty));
  // The manifest leads and the rest follow in byte order, which makes the order independent of the
  // directory listing: "a.js", "manifest.json", "README.md" becomes "manifest.json", "README.md",
  // "a.js".
  std::sort(files.begin(), files.end(), [](const PackFile& a, const PackFile& b) {
    const bool am = a.name == "manifest.json";
    const bool bm = b.name == "manifest.json";
    if (am != bm) return am;
    return a.name < b.name;
  });
  return write_package(dest, files);
}

std::expected<fs::path, std::string> export_sample(std::string_view sample_id, const fs::path& dest_dir) {
  // Matching against the fixed list also means that the folder name joined to dest_dir below is
  // one of the known ones.
  if (std::find(kSampleIds.begin(), kSampleIds.end(), sample_id) == kSampleIds.end()) {
    return std::unexpected(render(TextCode::PluginSampleUnknown, {sample_id}));
  }
  std::error_code ec;
  if (!fs::is_directory(dest_dir, ec)) return std::unexpected(render(TextCode::PluginDestMissing, {dest_dir.string()}));
  const fs::path target = dest_dir / std::string(sample_id);
  // An empty folder of that name is reused; one with content is refused, so existing files are not
  // overwritten.
  if (fs::is_directory(target, ec) && fs::directory_iterator(target, ec) != fs::directory_iterator()) {
    return std::unexpected(render(TextCode::PluginDestNotEmpty, {target.string()}));
  }
  fs::create_directories(target, ec);
  // Something other than a folder may already hold the name. Should create_directories report no
  // error for it, the second test still catches it and "file exists" serves as the reason.
  if (ec || !fs::is_directory(target)) {
    return std::unexpected(render(TextCode::PluginDirNotMade,
                                  {target.string(), ec ? ec.message() : std::make_error_code(std::errc::file_exists).message()}));
  }
  for (auto file : kSampleFiles) {
    const auto bytes = sample_assets::kEmbeddedFiles.find(std::string(sample_id) + "/" + std::string(file));
    std::ofstream out(target / std::string(file), std::ios::binary | std::ios::trunc);
    if (bytes) out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Closed before the test because buffered bytes may reach the disk only now; a failure here
    // sets the stream's fail state, which the next line reads.
    out.close();
    if (!bytes || !out) {
      // EIO stands in when errno is zero, as it can be when the embedded file was not found, so
      // that the message does not read as success.
      return std::unexpected(render(TextCode::FileNotWrittenAt, {file, std::strerror(errno ? errno : EIO)}));
    }
  }
  return target;
}

}  // namespace velkor::plugins
