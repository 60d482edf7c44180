#include "utils/local_places.hpp"

#include <sys/stat.h>

#include <string_view>
#include <system_error>

namespace velkor::local_places {

namespace fs = std::filesystem;

namespace {

// The trees of the system itself: configuration with passwords and keys, the live state of every process
// (/proc/self/environ holds the program's own credentials), devices, and services' data and logs.
constexpr std::string_view kSystemTrees[] = {"/etc", "/proc", "/sys", "/dev", "/run", "/boot", "/var", "/root",
                                             "/srv", "/lost+found", "/snap"};
// Below a system tree, still the user's: the temporary folder kept across restarts.
constexpr std::string_view kUserTreesInside[] = {"/var/tmp"};

fs::path resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  return ec ? folder.lexically_normal() : real;
}

}  // namespace

bool inside(const fs::path& resolved, const fs::path& folder) {
  if (folder.empty()) return false;
  auto r = resolved.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++r) {
    if (f->empty()) continue;  // the empty last part of a folder written with a trailing slash
    if (r == resolved.end() || *r != *f) return false;
  }
  return true;
}

bool in_program_folder(const fs::path& resolved, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    if (!folder.empty() && inside(resolved, resolved_folder(folder))) return true;
  }
  return false;
}

bool in_hidden_home_entry(const fs::path& resolved, const fs::path& home) {
  if (home.empty() || home == home.root_path() || !inside(resolved, home)) return false;
  const fs::path below = resolved.lexically_relative(home);
  for (const auto& part : below) {
    const std::string name = part.string();
    if (name.size() > 1 && name.front() == '.' && name != "..") return true;
  }
  return false;
}

bool in_system_tree(const fs::path& resolved, const fs::path& home) {
  if (resolved.has_parent_path() && resolved.parent_path() == resolved.root_path()) {
    std::error_code ec;
    if (!fs::is_directory(resolved, ec)) return true;  // a file of the root folder itself
  }
  // The home judges its own entries (an administrator's home is /root).
  if (!home.empty() && home != home.root_path() && inside(resolved, home)) return false;
  for (const auto tree : kUserTreesInside) {
    if (inside(resolved, fs::path(tree))) return false;
  }
  for (const auto tree : kSystemTrees) {
    if (inside(resolved, fs::path(tree))) return true;
  }
  return false;
}

std::expected<fs::path, Refusal> readable_place(const fs::path& path, const Places& places) {
  if (path.empty()) return std::unexpected(Refusal::Missing);
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(Refusal::Missing);
  if (in_program_folder(resolved, places.program_folders)) return resolved;
  const fs::path home = places.home.empty() ? fs::path() : resolved_folder(places.home);
  if (in_hidden_home_entry(resolved, home)) return std::unexpected(Refusal::Hidden);
  if (in_system_tree(resolved, home)) return std::unexpected(Refusal::System);
  return resolved;
}

bool others_in_shared_folder(const fs::path& resolved, unsigned self) {
  fs::path at;
  bool shared = false;
  for (const auto& part : resolved) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return shared;  // gone meanwhile: nothing of anyone's to hand on
    if (shared && st.st_uid != self) return true;
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0) shared = true;
  }
  return false;
}

}  // namespace velkor::local_places
