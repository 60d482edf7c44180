#include "security/write_rule.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "utils/data_folder.hpp"
#include "utils/local_places.hpp"
#include "utils/paths.hpp"
#include "utils/uuid.hpp"

namespace velkor::security {
namespace fs = std::filesystem;
namespace {

// Read and run by a shell, a login or an X session each time one starts.
constexpr std::array<std::string_view, 22> kStartupFiles = {
    ".profile", ".bashrc",  ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases", ".zshrc", ".zprofile",
    ".zshenv",  ".zlogin",  ".zlogout",      ".xprofile",   ".xinitrc",     ".xsession",     ".xsessionrc",
    ".Xresources", ".cshrc", ".tcshrc", ".login", ".logout", ".kshrc", ".mkshrc"};

// More links than this in a row is a loop (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

fs::path resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : real;
}

// Every place a written path reaches: the entry itself (its folders resolved) and, while it is a link,
// each entry the link leads to. A tool that follows the link writes the last; one that acts on the link
// itself (delete, rename) the first.
std::vector<fs::path> places_reached(const fs::path& absolute) {
  std::vector<fs::path> out;
  fs::path entry = absolute;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const fs::path name = entry.filename();
    if (name.empty() || name == "." || name == "..") {
      out.push_back(resolved_folder(entry));
      break;
    }
    const fs::path here = resolved_folder(entry.parent_path()) / name;
    out.push_back(here);
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(here, ec))) break;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec) break;
    entry = target.is_absolute() ? target : here.parent_path() / target;
  }
  return out;
}

bool is_startup_file(std::string_view name) {
  return std::find(kStartupFiles.begin(), kStartupFiles.end(), name) != kStartupFiles.end();
}

agent::GuardVerdict ask(std::string message) {
  return agent::GuardVerdict::confirm(new_uuid_v4(), std::move(message), RiskLevel::High);
}

struct ResolvedPlaces {
  fs::path home;
  std::vector<fs::path> own;
  std::vector<fs::path> autostart;
};

ResolvedPlaces resolve(const WritePlaces& places) {
  ResolvedPlaces r;
  if (!places.home.empty() && places.home.is_absolute()) r.home = resolved_folder(places.home);
  for (const auto& folder : places.own_folders) {
    if (!folder.empty() && folder.is_absolute()) r.own.push_back(resolved_folder(folder));
  }
  for (const auto& folder : places.autostart_folders) {
    if (!folder.empty() && folder.is_absolute()) r.autostart.push_back(resolved_folder(folder));
  }
  return r;
}

std::optional<agent::GuardVerdict> judge_place(const fs::path& place, std::string_view shown, const ResolvedPlaces& r) {
  const auto in_any = [&](const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return local_places::inside(place, f); });
  };
  if (in_any(r.own)) {
    return ask(fmt::format("writing into the program's own configuration or data may stop it from working: {}", shown));
  }
  if (in_any(r.autostart)) return ask(fmt::format("an autostart entry runs at the next login: {}", shown));
  if (r.home.empty() || r.home == r.home.root_path() || place == r.home || !local_places::inside(place, r.home)) {
    return std::nullopt;
  }
  const fs::path below = place.lexically_relative(r.home);
  const std::string first = below.begin() == below.end() ? std::string() : below.begin()->string();
  if (first.size() < 2 || first.front() != '.' || first == "..") return std::nullopt;
  auto second = below.begin();
  if (second != below.end()) ++second;
  if (first == ".ssh") {
    return ask(fmt::format("writing into ~/.ssh changes who may log in to this account and which hosts are trusted: {}", shown));
  }
  if (first == ".config" && second != below.end() && *second == "autostart") {
    return ask(fmt::format("an autostart entry runs at the next login: {}", shown));
  }
  if (is_startup_file(first) && second == below.end()) {
    return ask(fmt::format("a shell start-up file runs what it holds whenever a shell or a login starts: {}", shown));
  }
  return ask(fmt::format("writing into a hidden folder of the home, where programs keep their settings and keys: {}", shown));
}

}  // namespace

WritePlaces WritePlaces::from_environment() {
  WritePlaces places;
  places.home = home_dir();
  places.own_folders = {config_dir(), velkor_data_dir(), memory_dir()};
  if (auto config = os_config_dir()) places.autostart_folders.push_back(*config / "autostart");
  return places;
}

WritePlaces WritePlaces::of(const DataFolder& folder, std::function<std::string()> project_dir) {
  WritePlaces places;
  places.home = folder.home();
  places.own_folders = {folder.config(), folder.data(), folder.memory()};
  if (auto config = os_config_dir()) places.autostart_folders.push_back(*config / "autostart");
  places.project_dir = std::move(project_dir);
  return places;
}

std::vector<std::string> written_paths(const std::vector<std::string>& keys, const Json& arguments) {
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  for (const auto& key : keys) {
    const auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      out.push_back(it->get<std::string>());
    }
  }
  return out;
}

std::optional<agent::GuardVerdict> judge_write(std::string_view path, const WritePlaces& places) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string project = places.project_dir ? places.project_dir() : std::string();
  const fs::path absolute = resolve_user_path(path, project);
  const ResolvedPlaces resolved = resolve(places);
  const auto reached = places_reached(absolute);
  for (const auto& place : reached) {
    // The user judges where the write lands, so a link shows where it leads.
    const std::string shown = place == reached.front() ? std::string(path)
                                                       : fmt::format("{} (a link to {})", path, place.string());
    if (auto verdict = judge_place(place, shown, resolved)) return verdict;
  }
  return std::nullopt;
}

}  // namespace velkor::security
