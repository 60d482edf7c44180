/*
 * Works out the folders the program keeps its data, plugins and locks in, and turns paths and
 * names given from outside into file system paths. Answers are computed anew on each call from the
 * environment and the disk, with nothing cached, so one can change once a variable is set or a
 * folder appears. `pick_plugin_root` and `knowledge_docs_root_at` also create folders; the other
 * functions only name them. Lookups that fail fall through to the next choice instead of throwing.
 */
#include "utils/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <utf8.h>

#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBuildManifest = "CMakeLists.txt";
constexpr const char* kPackageDirVar = "VELKOR_SOURCE_DIR";
constexpr const char* kWriteProbe = ".velkor-write-probe";

// An environment variable as text; unset or not valid UTF-8 counts as absent.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change of the environment may invalidate the pointer. A
  // variable that is set but empty comes back as an empty string, not as absent; callers that
  // treat blank as unset test for it or use `env_trimmed`.
  std::string s(v);
  if (!utf8::is_valid(s.begin(), s.end())) return std::nullopt;
  return s;
}

// The value trimmed, or nothing when unset or blank.
std::optional<std::string> env_trimmed(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  auto t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string quoted(const fs::path& p) { return fmt::format("{:?}", p.string()); }

std::optional<fs::path> current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

bool holds(const fs::path& dir, const char* name) {
  std::error_code ec;
  // The error code overload keeps an unreadable folder from throwing; it counts as not holding the
  // file.
  return fs::exists(dir / name, ec);
}

// The folder's parent in the lexical sense: a trailing separator does not count, a root has none, and a
// single relative component has the empty path as parent.
std::optional<fs::path> parent_of(fs::path p) {
  if (p.empty()) return std::nullopt;
  // Drops the empty last component first: "/a/b/" becomes "/a/b", whose parent is "/a". Without
  // this step the parent of "/a/b/" would be "/a/b", and a climb would spend one of its tries on
  // the same folder.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  if (p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// Tests `start`, then its ancestors, at most `limit` folders, for the first that satisfies `pred`.
template <typename Pred>
std::optional<fs::path> climb(const fs::path& start, int limit, Pred pred) {
  std::optional<fs::path> dir = start;
  // `limit` includes `start`: 4 tests the folder and three ancestors. A relative start such as "a"
  // goes on to the empty path, where `holds` looks in the current directory, and ends there.
  for (int i = 0; i < limit && dir; ++i) {
    if (pred(*dir)) return *dir;
    dir = parent_of(*dir);
  }
  return std::nullopt;
}

// The non-empty, non-"." components, so "/d/x/" and "/d/./x" compare like "/d/x".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    auto s = c.string();
    // A leading "." is kept, so "./x" and "x" differ. ".." and symbolic links are not resolved
    // either; the comparison is of spelling alone.
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool probe_writable(const fs::path& dir) {
  auto probe = dir / kWriteProbe;
  // Creating a real file tests what the plugin root is needed for. There is no O_EXCL, so a probe
  // left behind by an interrupted run is reused rather than taken for a failure.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

// ---- OS per-user folders -----------------------------------------------------------------------------------

fs::path home_dir() {
  if (auto h = env_text("HOME")) return *h;
  if (auto u = env_text("USERPROFILE")) return *u;
  return ".";
}

namespace {
std::optional<fs::path> xdg_dir(const char* var, const char* home_relative) {
  // A relative or empty value is ignored and the folder under HOME is used instead, so the result
  // does not depend on where the program was started.
  if (auto v = env_text(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto h = env_text("HOME"); h && !h->empty()) return fs::path(*h) / home_relative;
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> os_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> os_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

fs::path config_dir() {
  if (auto d = os_config_dir()) return *d / "velkor";
  return fs::path(".") / "velkor";
}

// ---- data directory and roots ------------------------------------------------------------------------------

fs::path user_data_dir() {
  if (auto d = os_data_dir()) return *d / "velkor";
  return fs::path(".velkor");
}

// Keeps using a folder from an older layout until the new one exists; nothing is moved. With
// neither on disk the answer is `fresh`, so new data starts in the new place. Once `fresh` exists
// it wins, even when empty, so creating it early hides what `older` holds.
fs::path settled_dir(const fs::path& fresh, const fs::path& older) {
  std::error_code ec;
  if (fs::exists(fresh, ec)) return fresh;
  if (!older.empty() && fs::is_directory(older, ec)) return older;
  return fresh;
}

fs::path browser_profile_dir() {
  if (auto data = os_data_dir()) {
    return settled_dir(*data / "velkor" / "browser_profile_v2", *data / "Velkor" / "browser_profile_v2");
  }
  std::error_code ec;
  fs::path base = fs::current_path(ec);
  if (ec) base.clear();
  return base / "Velkor" / "browser_profile_v2";
}

fs::path browser_downloads_dir() { return browser_profile_dir() / "downloads"; }

fs::path velkor_data_dir() {
  if (auto v = env_text("VELKOR_DATA_DIR"); v && !trim_white_space(*v).empty()) return *v;
  if (auto d = os_data_dir()) return settled_dir(*d / "velkor" / "runtime", *d / ".velkor");
  return resolve_project_root() / ".velkor";
}

fs::path kept_backups_dir(const fs::path& data) { return data / "kept_backups"; }

fs::path memory_dir() {
  if (auto v = env_text("VELKOR_MEMORY_DIR")) return *v;
  return os_data_dir().value_or(".") / "velkor" / "memory";
}

std::optional<fs::path> source_tree_root() {
#ifdef VELKOR_SOURCE_ROOT
  fs::path root(VELKOR_SOURCE_ROOT);
  // The root is fixed at build time and may not exist on the machine the program runs on, so
  // callers check for it, as `plugin_root_candidates` does with the build manifest.
  if (root.is_absolute()) return root;
#endif
  return std::nullopt;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  // The kernel's link gives the absolute path whatever the current directory or the name the
  // program was started by.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::vector<PluginRootCandidate> plugin_root_candidates() {
  // The order is the priority, as `pick_plugin_root` takes the first usable entry. The last field
  // allows creating the folder: true for places the user named and for the data folder, false for
  // the checkout and the executable's folder, which count only if a plugin folder is already
  // there.
  std::vector<PluginRootCandidate> out;
  if (auto v = env_trimmed("VELKOR_PLUGIN_DIR")) out.push_back({*v, "VELKOR_PLUGIN_DIR", true});
  if (auto v = env_trimmed("VELKOR_WORKSPACE")) out.push_back({fs::path(*v) / "plugin", "VELKOR_WORKSPACE", true});
  if (auto src = source_tree_root(); src && holds(*src, kBuildManifest)) {
    out.push_back({*src / "plugin", "dev-checkout", false});
  }
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    out.push_back({exe->parent_path() / "plugin", "exe-relative", false});
  }
  out.push_back({velkor_data_dir() / "plugin", "data-dir", true});
  return out;
}

fs::path pick_plugin_root(const std::vector<PluginRootCandidate>& candidates, const fs::path& fallback) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (c.create) {
      if (!create_data_dirs(c.path)) continue;
    } else if (!fs::is_directory(c.path, ec)) {
      continue;
    }
    // Existing is not enough: an installed folder beside the executable may be read-only, and then
    // the next candidate is tried.
    if (!probe_writable(c.path)) continue;
    VLOG_DEBUG("[utils] plugin root = {} ({})", c.path.string(), c.label);
    return c.path;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("({}, {:?})", quoted(candidates[i].path), candidates[i].label);
  }
  list += "]";
  VLOG_ERROR("[utils] 无可写的 plugin 根目录，候选: {}；回退 {}", list, quoted(fallback));
  // The fallback is returned without being created or probed, so writes under it may still fail.
  return fallback;
}

fs::path workspace_root_of(const fs::path& plugin_root) {
  auto parent = parent_of(plugin_root);
  // "/x/plugin" gives "/x". A root, or a single relative name whose parent is the empty path,
  // stands for itself, so the result is empty only for an empty input.
  if (!parent || parent->empty()) return plugin_root;
  return *parent;
}

std::optional<fs::path> earlier_plugin_root(const fs::path& plugin_root) {
  // "/x/plugin/" is the folder plugin too.
  const fs::path named = plugin_root.has_filename() ? plugin_root : plugin_root.parent_path();
  // Applies only to a plugin root with another name: "/x/tools" gives "/x/plugin", while
  // "/x/plugin" has no earlier place.
  if (named.filename() == "plugin" || !parent_of(plugin_root)) return std::nullopt;
  return workspace_root_of(plugin_root) / "plugin";
}

fs::path settled_plugin_file(const fs::path& plugin_root, const fs::path& relative) {
  fs::path own = plugin_root / relative;
  std::error_code ec;
  if (fs::exists(own, ec)) return own;
  const auto earlier = earlier_plugin_root(plugin_root);
  if (!earlier) return own;
  fs::path there = *earlier / relative;
  // When neither file exists the answer is the one under `plugin_root`, so a new file is created
  // there and the earlier folder is only read from.
  return fs::exists(there, ec) ? there : own;
}

std::string workspace_label(const fs::path& plugin_root, const fs::path& path) {
  // Lexical only: with plugin root "/x/plugin", "/x/plugin/a.txt" becomes "plugin/a.txt". A path
  // outside the workspace starts with "..", and mixing an absolute with a relative path gives an
  // empty label.
  return path.lexically_relative(workspace_root_of(plugin_root)).generic_string();
}

fs::path resolve_project_root_from(const std::optional<fs::path>& package_dir, const std::optional<fs::path>& exe,
                                   const fs::path& cwd) {
  auto has_manifest = [](const fs::path& d) { return holds(d, kBuildManifest); };
  // A given package folder settles the matter: without a manifest in it or its three nearest
  // ancestors it is returned itself, and neither the executable nor `cwd` is consulted.
  if (package_dir) {
    if (auto found = climb(*package_dir, 4, has_manifest)) return *found;
    return *package_dir;
  }
  if (exe) {
    fs::path start = exe->has_parent_path() ? exe->parent_path() : *exe;
    if (auto found = climb(start, 6, has_manifest)) return *found;
  }
  if (auto found = climb(cwd, 6, has_manifest)) return *found;
  auto has_marker = [](const fs::path& d) { return holds(d, ".git") || holds(d, "README.md"); };
  // Runs after the whole manifest climb, so a manifest several levels up beats a ".git" or
  // README.md in `cwd` itself.
  if (auto found = climb(cwd, 6, has_marker)) return *found;
  VLOG_WARN("[utils] could not resolve project root, falling back to current_dir: {}", quoted(cwd));
  return cwd;
}

fs::path resolve_project_root() {
  std::optional<fs::path> package_dir;
  if (auto v = env_text(kPackageDirVar)) package_dir = fs::path(*v);
  return resolve_project_root_from(package_dir, executable_path(), current_dir().value_or(fs::path()));
}

fs::path work_root(std::string_view project_dir) {
  auto trimmed = trim_white_space(project_dir);
  if (!trimmed.empty()) return fs::path(std::string(trimmed));
  return current_dir().value_or(fs::path("/"));
}

std::optional<fs::path> expand_home(std::string_view path) { return expand_home(path, home_dir()); }

std::optional<fs::path> expand_home(std::string_view path, const fs::path& home) {
  std::string_view rest;
  bool found = false;
  for (const std::string_view form : {"${HOME}", "$HOME", "~"}) {
    if (!path.starts_with(form)) continue;
    rest = path.substr(form.size());
    // "$HOMEDIR" and "~bob" name something else.
    if (rest.empty() || rest.front() == '/') found = true;
    // No two forms share a beginning, so after the first match the others cannot apply.
    break;
  }
  // A relative home, such as the "." `home_dir` falls back to, is refused. "~/x" then stays
  // unexpanded and `unexpanded_shell_form` reports it.
  if (!found || !home.is_absolute()) return std::nullopt;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // The leading slashes had to go first, since joining an absolute path would replace `home`. With
  // home "/home/u", "$HOME//docs" gives "/home/u/docs".
  return rest.empty() ? home : home / std::string(rest);
}

bool unexpanded_shell_form(std::string_view path) {
  // True for "~bob/x" or "$DATA/x", which would otherwise be taken as relative names. Only the
  // start is examined, so "a/$DATA" gives false.
  return (path.starts_with('~') || path.starts_with('$')) && !expand_home(path);
}

fs::path resolve_user_path(std::string_view path, std::string_view project_dir) {
  if (auto home = expand_home(path)) return *home;
  fs::path p{std::string(path)};
  if (p.is_absolute()) return p;
  return work_root(project_dir) / p;
}

std::string dir_display_name(std::string_view path) {
  auto t = trim_white_space(path);
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  auto cut = t.find_last_of("/\\");
  // Both separators count, so "C:\work\app\" gives "app" on this platform too. A path of
  // separators alone gives an empty name.
  return std::string(cut == std::string_view::npos ? t : t.substr(cut + 1));
}

fs::path handoff_root_from(const fs::path& plugin_root, const fs::path& data_dir) {
  auto p = components(plugin_root);
  auto d = components(data_dir);
  // Compares whole components, so "/d/run" does not contain "/d/runtime/plugin". The size test
  // must come first, because `std::equal` would read past the end of a shorter `p`.
  if (d.size() <= p.size() && std::equal(d.begin(), d.end(), p.begin())) return data_dir / "handoff";
  if (auto parent = parent_of(plugin_root); parent && !parent->empty()) return *parent / ".velkor" / "handoff";
  return data_dir / "handoff";
}

fs::path knowledge_docs_root_at(const fs::path& root) {
  auto dir = root / "knowledge";
  // A failure is only logged and the path is returned all the same, so callers cannot take the
  // folder's existence for granted.
  if (auto made = create_data_dirs(dir); !made) {
    VLOG_WARN("[utils] 创建 knowledge 目录失败 {}: {}", quoted(dir), made.error().detail());
  }
  return dir;
}


fs::path automation_lock_dir() {
  // Not part of the data folder: the one place every agent program that follows the lock's protocol looks
  // for the lock (older versions of this program included), so it stays where they look.
  if (auto d = os_data_dir()) return *d / "Velkor" / "velkor-mcp";
  if (auto cwd = current_dir()) return *cwd / "Velkor" / "velkor-mcp";
  return fs::path("Velkor") / "velkor-mcp";
}

// ---- names from outside ------------------------------------------------------------------------------------

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Unsigned, because with a signed char the bytes of UTF-8 names would be negative and fall below
  // 0x20. The limit of 255 above counts bytes, not characters.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

[[nodiscard]] Result<fs::path> child_path(const fs::path& dir, std::string_view name) {
  // The check comes before the join, as an absolute name would replace `dir` and ".." would leave
  // it. Whether the child exists or is a symbolic link is not looked at.
  if (!is_safe_path_component(name)) {
    return fail(VelkorError::io(fmt::format("invalid name {:?}: must be one path component without separators, "
                                            "control characters, \".\" or \"..\"",
                                            name)));
  }
  return dir / std::string(name);
}

}  // namespace velkor
