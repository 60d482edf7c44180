#pragma once
// Where the program keeps its files: OS per-user folders, the data directory, the plugin and workspace roots,
// the project root of a source checkout and the folders shared between areas. Each helper recomputes its
// answer from the environment; the application resolves the data folder once, at start-up, into the
// DataFolder of its services (utils/data_folder.hpp) and hands that on. None of these fails: each falls
// back to a fixed answer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/utf8.hpp"  // trim_white_space, which users of these paths apply to their texts

namespace velkor {

// ---- OS per-user folders -----------------------------------------------------------------------------------

// The home directory as preferences and dot-folders use it: `HOME` when set (even when empty, which makes
// paths under it relative), else `USERPROFILE`, else "." (the working directory).
std::filesystem::path home_dir();

// The OS per-user data directory: `XDG_DATA_HOME` when it is an absolute path, else `.local/share` in a
// non-empty `HOME`; nothing when neither is known.
std::optional<std::filesystem::path> os_data_dir();

// The OS per-user configuration directory: `XDG_CONFIG_HOME` when absolute, else `.config` in `HOME`.
std::optional<std::filesystem::path> os_config_dir();

// The program's configuration folder: `velkor` in the OS configuration directory, else `velkor` under the
// working directory. Not created here.
std::filesystem::path config_dir();

// ---- data directory and roots ------------------------------------------------------------------------------

// The user's data folder, the one place new data of the program goes (the database, memories, models,
// dictionaries, generated files, the runtime data): `velkor` in the OS data directory, else `.velkor` in
// the working directory. Not created here.
std::filesystem::path user_data_dir();

// The folder one kind of data is kept in: `fresh` (in the user's data folder), unless `fresh` does not
// exist while `older`, where an older version kept the same data, does; that data is then read and
// written where it lies, never moved behind the user's back.
std::filesystem::path settled_dir(const std::filesystem::path& fresh, const std::filesystem::path& older);

// The managed browser's profile (its sign-ins and cookies): `browser_profile_v2` below `velkor` in the OS
// data directory (settled against `Velkor` there, where older versions kept it), else `Velkor/
// browser_profile_v2` in the working directory. Not created here.
std::filesystem::path browser_profile_dir();
// The folder inside it the managed browser saves downloads in.
std::filesystem::path browser_downloads_dir();

// `VELKOR_DATA_DIR` when set and not blank (used exactly as given, untrimmed), else `runtime` in the user's
// data folder (settled against `.velkor` in the OS data directory, where older versions kept it), else
// `.velkor` in the project root. Not created here.
std::filesystem::path velkor_data_dir();

// Where the file tools keep their copies of a file kept from reads (a key, the providers' configuration)
// before they change it: `kept_backups` in the data folder `data`, itself kept from reads and writes.
std::filesystem::path kept_backups_dir(const std::filesystem::path& data);

// The memory folder (tenets.json): `VELKOR_MEMORY_DIR` when set and valid UTF-8 (used as given, even
// empty), else `velkor/memory` in the OS data directory, else in the working directory. Not created here.
std::filesystem::path memory_dir();

// One entry of the plugin-root search. `label` only appears in log lines.
struct PluginRootCandidate {
  std::filesystem::path path;
  std::string label;
  bool create = false;  // the folder may be created when missing
};

// The candidates in search order: VELKOR_PLUGIN_DIR, VELKOR_WORKSPACE/plugin, <checkout>/plugin,
// <exe dir>/plugin, <data dir>/plugin; a candidate whose source is missing is left out.
std::vector<PluginRootCandidate> plugin_root_candidates();

// The first usable candidate (created when allowed, proved writable with a `.velkor-write-probe` file),
// else `fallback` untested, with one error line listing every candidate.
std::filesystem::path pick_plugin_root(const std::vector<PluginRootCandidate>& candidates,
                                       const std::filesystem::path& fallback);

// The parent of `plugin_root`; `plugin_root` itself when it has no parent.
std::filesystem::path workspace_root_of(const std::filesystem::path& plugin_root);
// Where older versions kept the plugin's files (the MCP server list, canvas layouts, experiences, UI maps, a
// workflow's params.json) when the plugin root is not a folder named `plugin`: `plugin` beside it. Nothing when the plugin root is that folder itself.
std::optional<std::filesystem::path> earlier_plugin_root(const std::filesystem::path& plugin_root);
// The file `relative` below `plugin_root`, unless it is not there while the same file below
// earlier_plugin_root() is: what older versions kept there is read and changed where it lies, never moved.
// A link counts as the file it leads to.
std::filesystem::path settled_plugin_file(const std::filesystem::path& plugin_root,
                                          const std::filesystem::path& relative);
// `path` (below the workspace root of `plugin_root`) as the tools' answers name a plugin file: relative to
// the workspace root, parts joined by "/", so "plugin/..." when the plugin root is the folder `plugin`.
std::string workspace_label(const std::filesystem::path& plugin_root, const std::filesystem::path& path);

// The source checkout this binary was built from (recorded at build time), when known.
std::optional<std::filesystem::path> source_tree_root();

// The running executable's path, when the OS tells it.
std::optional<std::filesystem::path> executable_path();

// The folder that counts as the source project: see resolve_project_root_from.
std::filesystem::path resolve_project_root();

// The project-root search with its inputs given: the build tooling's package directory (VELKOR_SOURCE_DIR),
// the executable path and the working directory (empty when unknown). Climbs at most 4 folders from the
// package directory, else 6 from the executable's folder, then 6 from the working directory looking for the
// build manifest (CMakeLists.txt), then 6 from the working directory looking for `.git` or `README.md`;
// the working directory as the last resort.
std::filesystem::path resolve_project_root_from(const std::optional<std::filesystem::path>& package_dir,
                                                const std::optional<std::filesystem::path>& exe,
                                                const std::filesystem::path& cwd);

// The folder relative tool paths are resolved against: `project_dir` (the user preference, passed in by
// the caller who loaded it) trimmed when not blank, else the working directory, else "/".
std::filesystem::path work_root(std::string_view project_dir);

// A path that begins with the home folder written as a shell writes it ("~", "~/x", "$HOME/x", "${HOME}/x")
// with that part replaced by home_dir(); nothing for any other path (also for a "~" or "$HOME" that cannot
// be read as the home, such as "~bob/x" or "$HOMEDIR/x", and when the home is not an absolute path).
std::optional<std::filesystem::path> expand_home(std::string_view path);
// The same against the home given.
std::optional<std::filesystem::path> expand_home(std::string_view path, const std::filesystem::path& home);
// Whether a path begins with "~" or "$" in a form expand_home() does not read (another user's home, another
// variable): no shell stands between the model and a file tool to expand it, so it is no usable path.
bool unexpanded_shell_form(std::string_view path);

// An absolute path unchanged, the home forms of expand_home() expanded; a relative one joined onto
// work_root(project_dir).
std::filesystem::path resolve_user_path(std::string_view path, std::string_view project_dir);

// The last component of a folder text, honouring both `/` and `\` ("C:\work\app\" gives "app").
std::string dir_display_name(std::string_view path);

// `handoff` in the data directory when the plugin root lies inside it, else `.velkor/handoff` in the
// plugin root's parent (the workspace root).
std::filesystem::path handoff_root_from(const std::filesystem::path& plugin_root,
                                        const std::filesystem::path& data_dir);

// `knowledge` in `root`, created with its parents (a failure is logged only).
std::filesystem::path knowledge_docs_root_at(const std::filesystem::path& root);

// `Velkor/velkor-mcp` in the OS data directory, else in the working directory, else that relative path: the
// folder of the cross-process automation lock, shared with the other agent programs. Not created here.
std::filesystem::path automation_lock_dir();

// ---- names from outside ------------------------------------------------------------------------------------

// Whether a user- or model-supplied name can safely be one path component: not empty, not "." or "..", no
// `/`, `\`, NUL or other control characters, at most 255 bytes.
bool is_safe_path_component(std::string_view name);

// `dir / name` after checking `name` with is_safe_path_component; an IO error naming the bad name otherwise.
[[nodiscard]] Result<std::filesystem::path> child_path(const std::filesystem::path& dir, std::string_view name);

// ---- desktop resources --------------------------------------------------------------------------------------

// One place the vision models may live; `source` names it in the log line ("[models] 从 <source>加载: ...").
struct ModelsDirCandidate {
  std::filesystem::path path;
  std::string source;
};

// The vision models folder in the user's data folder (`velkor/models/vision` in the OS data directory),
// settled against `Velkor/models` where older versions kept them; nothing when the OS data directory is
// unknown.
std::optional<std::filesystem::path> user_vision_models_dir();
// The models-folder search in order: VELKOR_MODELS_DIR (when not empty), then the user's
// <data dir>/velkor/models/vision, then <data dir>/Velkor/models of older versions. Candidates whose
// source is unknown are left out.
std::vector<ModelsDirCandidate> models_dir_candidates();
// The first candidate that exists (any kind of entry), logged at debug level; nothing, with a warning,
// when none does.
std::optional<std::filesystem::path> first_models_dir(const std::vector<ModelsDirCandidate>& candidates);
// The OCR engine's models folder: the search above.
std::optional<std::filesystem::path> resolve_models_dir();
// The icon detector's models folder: the same search.
std::optional<std::filesystem::path> resolve_vision_models_dir();

// Where captures are saved when a call names no file: VELKOR_CAPTURES_DIR when not empty, else
// default_captures_dir_path(). Not created here.
std::filesystem::path captures_dir_path();
// `velkor-<uid>/captures` in the temporary directory: per user, so no one else's folder is written into.
std::filesystem::path default_captures_dir_path();

// The glyph dictionaries: VELKOR_DICT_DIR as given (even empty), else VELKOR_DATA_DIR/dicts, else
// <OS data dir>/velkor/dicts (settled against <OS data dir>/Velkor/dicts of older versions), else
// ./Velkor/dicts. Not created here.
std::filesystem::path dict_dir();

}  // namespace velkor
