#include "plugins/install.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "core/texts.hpp"
#include "plugins/package.hpp"
#include "plugins/registry.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::plugins {
namespace {

namespace fs = std::filesystem;

std::string hex_uuid() {
  std::string id = new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A package this large breaks the unpacked limit anyway; its names are then left to libzip's reading.
constexpr std::uint64_t kMostPackageBytesForNameCheck = std::uint64_t{64} << 20;

bool is_folder_entry(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

// Removes a folder when dropped unless released.
class FolderCleanup {
 public:
  explicit FolderCleanup(fs::path dir) : dir_(std::move(dir)) {}
  FolderCleanup(const FolderCleanup&) = delete;
  FolderCleanup& operator=(const FolderCleanup&) = delete;
  ~FolderCleanup() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void release() { dir_.clear(); }

 private:
  fs::path dir_;
};

std::expected<void, std::string> unpack_into(PackageReader& reader, const fs::path& staging) {
  std::uint64_t unpacked = 0;
  const std::uint64_t count = reader.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = reader.entry(i);
    if (!entry) return std::unexpected(render(TextCode::PluginZipEntryUnread, {entry.error()}));
    if (is_folder_entry(entry->name)) continue;
    auto rel = safe_relative_path(entry->name);
    if (!rel) return std::unexpected(render(TextCode::PluginZipEntryEscapes, {entry->name}));
    if (rel->empty()) continue;
    const fs::path target = staging / *rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(render(TextCode::PluginUnpackDirNotMade, {ec.message()}));
    const auto not_written = [&] {
      const int err = errno;
      return render(TextCode::PluginUnpackFileNotWritten, {rel->generic_string(), std::strerror(err)});
    };
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(not_written());
    // A refusal of our own (the limit, a failed write) is passed on as it stands; the archive's own is
    // told with the entry's name.
    bool ours = false;
    const std::uint64_t budget = kMaxUnpackedBytes - unpacked;
    auto streamed = reader.stream(i, budget, [&](std::string_view piece) -> std::expected<void, std::string> {
      if (unpacked + piece.size() > kMaxUnpackedBytes) {
        ours = true;
        return std::unexpected(render(TextCode::PluginUnpackedTooLarge, {std::to_string(kMaxUnpackedBytes)}));
      }
      unpacked += piece.size();
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!out) {
        ours = true;
        return std::unexpected(not_written());
      }
      return {};
    });
    if (!streamed) {
      if (ours) return std::unexpected(streamed.error());
      return std::unexpected(render(TextCode::PluginEntryNotUnpacked, {entry->name, streamed.error()}));
    }
    out.close();
    if (!out) return std::unexpected(not_written());
  }
  return {};
}

}  // namespace

std::optional<fs::path> safe_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  fs::path out;
  for (const auto& p : parts) out /= p;
  return out;
}

std::expected<void, std::string> swap_in_folder(const fs::path& apps_root, const fs::path& staging, const fs::path& target,
                                                const FolderRename& rename) {
  std::error_code ec;
  const bool had_old = fs::exists(fs::symlink_status(target, ec));
  fs::path aside;
  if (had_old) {
    const fs::path old_kv = target / "kv.json";
    if (fs::is_regular_file(fs::symlink_status(old_kv, ec))) {
      fs::copy_file(old_kv, staging / "kv.json", fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(render(TextCode::PluginOldKvNotKept, {ec.message()}));
    }
    aside = apps_root / (".old-" + hex_uuid());
    rename(target, aside, ec);
    if (ec) return std::unexpected(render(TextCode::PluginOldFolderNotMoved, {ec.message()}));
  }
  rename(staging, target, ec);
  if (ec) {
    std::string message = render(TextCode::PluginFolderNotMoved, {ec.message()});
    if (had_old) {
      std::error_code back;
      rename(aside, target, back);
    }
    return std::unexpected(std::move(message));
  }
  if (had_old) fs::remove_all(aside, ec);  // the new version is in place; a leftover only costs space
  return {};
}


std::expected<PluginManifest, std::string> install_package(const fs::path& apps_root, const fs::path& package,
                                                           std::chrono::system_clock::time_point now) {
  auto reader = PackageReader::open(package);
  if (!reader) return std::unexpected(reader.error());
  const std::uint64_t count = reader->entry_count();
  if (count > kMaxPackageEntries) {
    return std::unexpected(render(TextCode::PluginPackageTooManyFiles, {std::to_string(kMaxPackageEntries)}));
  }

  // libzip cuts a stored name at a NUL byte; the directory's own bytes show the whole name.
  std::vector<std::uint64_t> nul_names;
  if (auto raw = read_regular_file(package, kMostPackageBytesForNameCheck)) {
    nul_names = central_names_with_nul(*raw).value_or(std::vector<std::uint64_t>{});
  }
  std::uint64_t declared = 0;
  std::optional<std::string> manifest_bytes;
  // Names as they land on disk: two entries that land on one file ("manifest.json" and "./manifest.json")
  // would have the first one checked and the second one installed.
  std::set<std::string> landing;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = reader->entry(i);
    if (!entry) return std::unexpected(render(TextCode::PluginZipEntryUnread, {entry.error()}));
    auto rel = std::find(nul_names.begin(), nul_names.end(), i) != nul_names.end() ? std::nullopt
                                                                                     : safe_relative_path(entry->name);
    if (!rel) return std::unexpected(render(TextCode::PluginZipEntryEscapes, {entry->name}));
    declared = saturating_add(declared, entry->size);
    if (declared > kMaxUnpackedBytes) {
      return std::unexpected(render(TextCode::PluginPackageTooLarge, {std::to_string(kMaxUnpackedBytes)}));
    }
    const std::string lands = rel->generic_string();
    if (!is_folder_entry(entry->name) && !lands.empty() && !landing.insert(lands).second) {
      return std::unexpected(render(TextCode::PluginPackageDuplicateEntry, {entry->name}));
    }
    // Only the manifest.json of the top level counts, however its name is spelled ("./manifest.json");
    // "sub/manifest.json" does not.
    if (!is_folder_entry(entry->name) && lands == "manifest.json") {
      if (entry->size > kMaxManifestBytes) {
        return std::unexpected(render(TextCode::PluginManifestTooLarge, {std::to_string(kMaxManifestBytes)}));
      }
      std::string bytes;
      auto read = reader->stream(i, kMaxManifestBytes, [&](std::string_view piece) -> std::expected<void, std::string> {
        bytes.append(piece);
        return {};
      });
      if (!read) return std::unexpected(render(TextCode::PluginManifestUnread, {read.error()}));
      // A member that unpacks to more than it declares is held to the limit all the same.
      if (bytes.size() > kMaxManifestBytes) {
        return std::unexpected(render(TextCode::PluginManifestTooLarge, {std::to_string(kMaxManifestBytes)}));
      }
      // The registry and the pages keep its texts: bytes that are no text would fail them after the
      // package was taken.
      if (!is_valid_utf8(bytes)) return std::unexpected(render(TextCode::PluginManifestNotUtf8));
      manifest_bytes = std::move(bytes);
    }
  }
  if (!manifest_bytes) return std::unexpected(render(TextCode::PluginManifestAbsent));
  auto manifest = parse_manifest(*manifest_bytes);
  if (!manifest) return std::unexpected(render(TextCode::PluginManifestUnparsed, {manifest.error()}));
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(valid.error());

  auto version_check = [&](const PluginRegistry& registry) -> std::expected<void, std::string> {
    auto it = registry.find(manifest->id);
    if (it == registry.end()) return {};
    const auto order = compare_versions(manifest->version, it->second.version);
    if (!order) return std::unexpected(render(TextCode::PluginNewVersionInvalid, {manifest->version}));
    if (*order != std::strong_ordering::greater) return std::unexpected(render(TextCode::PluginVersionNotNewer));
    return {};
  };
  if (auto ok = version_check(load_registry_from(apps_root)); !ok) return std::unexpected(ok.error());

  const fs::path staging = apps_root / (".tmp-" + hex_uuid());
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(render(TextCode::TempFolderNotMade, {ec.message()}));
  FolderCleanup cleanup(staging);
  if (auto unpacked = unpack_into(*reader, staging); !unpacked) return std::unexpected(unpacked.error());
  const fs::path target = apps_root / manifest->id;

  // The registry is held from the last version check to the new entry, so two installs of one plugin
  // cannot both pass the check and then overwrite each other's folder.
  std::expected<void, std::string> swapped;
  auto recorded = update_registry(apps_root, [&](PluginRegistry& registry) -> std::expected<void, std::string> {
    if (auto ok = version_check(registry); !ok) return ok;
    swapped = swap_in_folder(apps_root, staging, target,
                             [](const fs::path& from, const fs::path& to, std::error_code& e) { fs::rename(from, to, e); });
    if (!swapped) return swapped;
    cleanup.release();
    PluginRegistryEntry entry{.version = manifest->version, .enabled = true, .installed_at = rfc3339_utc(now),
                              .permissions = manifest->permissions, .workflow_grants = {}};
    if (auto old = registry.find(manifest->id); old != registry.end()) {
      const auto& granted = old->second.permissions;
      const bool adds = std::any_of(manifest->permissions.begin(), manifest->permissions.end(), [&](const std::string& p) {
        return std::find(granted.begin(), granted.end(), p) == granted.end();
      });
      // What the user switched off stays off; new capabilities wait for the user to switch it on again.
      entry.enabled = old->second.enabled && !adds;
      entry.workflow_grants = old->second.workflow_grants;
    }
    registry[manifest->id] = std::move(entry);
    return {};
  });
  if (!recorded) return std::unexpected(recorded.error());
  return std::move(*manifest);
}

}  // namespace velkor::plugins
