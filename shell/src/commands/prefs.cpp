/*
 * Each command's arguments are decoded into a small struct, checked or normalised by its handler,
 * and then applied as an edit to the stored preferences. Writers go through PrefsStore::change,
 * which stores first and tells the listener second; readers go through published(), which falls
 * back to the file. A change of project goes further than the others: once stored, it also queues
 * a notice for the leader and drops cached prompts. The last function binds these hooks to the
 * application's services, while the overload above it takes them ready-made in PrefsDeps.
 */
#include "src/commands/prefs.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/command_registry.hpp"
#include "config/preferences_fields.hpp"
#include "config/project_dir_fields.hpp"
#include "config/value_checks.hpp"
#include "core/project.hpp"
#include "src/commands/record_answer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/workflow_agent.hpp"
#include "app/run/live_agents.hpp"
#include "app/services.hpp"
#include "app/settings_service.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::prefs {
using namespace velkor::app;
namespace {

using config::ProjectBookmark;
using config::UserPreferences;
// The error side carries a check's message, a short code such as empty_path, or the store's own
// error, passed on unchanged.
template <typename T>
using Answer = std::expected<T, std::string>;

// Returns an owned string, so the result does not depend on the argument's lifetime.
std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// A bookmark as the window sends it (`archived` may be missing; other keys are ignored) and as it is
// answered.
struct BookmarkArg {
  // The wrapper gives the JSON conversions below a type of their own; they are found by
  // argument-dependent lookup, so they must stay in this type's namespace.
  ProjectBookmark value;
  static constexpr std::string_view kCommandTypeName = "ProjectBookmark";
};

// A JSON conversion has no return value to report through, so a record that does not read is
// turned into an exception carrying the reader's message.
void from_json(const Json& j, BookmarkArg& out) {
  if (auto read = ::velkor::json_fields::read_record<config::preferences_fields::kBookmarkRec>(j, "", out.value); !read) {
    throw std::invalid_argument(read.error());
  }
}

void to_json(Json& j, const BookmarkArg& b) {
  j = ::velkor::records::write_record<config::preferences_fields::kBookmarkRec>(b.value);
}

std::vector<BookmarkArg> bookmarks_answer(const std::vector<ProjectBookmark>& list) {
  std::vector<BookmarkArg> out;
  out.reserve(list.size());
  for (const auto& b : list) out.push_back(BookmarkArg{b});
  return out;
}

using ProjectDirAnswer = RecordAnswer<config::project_dir_fields::kProjectDirRec>;
// The session list's order as the page set it, under the page's keys.
using SortPrefsAnswer = RecordAnswer<config::preferences_fields::kSortPrefsRec>;

// In this and the following argument structs, the string given to command_arg is the key and the
// member pointer is where its value lands. Renaming a member is harmless, but changing the string
// changes what the page has to send.
struct LangArgs {
  std::string lang;
  static constexpr auto kArgs = std::tuple{command_arg("lang", &LangArgs::lang)};
};
struct PathArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &PathArgs::path)};
};
struct BookmarksArgs {
  std::vector<BookmarkArg> bookmarks;
  static constexpr auto kArgs = std::tuple{command_arg("bookmarks", &BookmarksArgs::bookmarks)};
};
struct ArchivedArgs {
  std::string path;
  bool archived = false;
  static constexpr auto kArgs =
      std::tuple{command_arg("path", &ArchivedArgs::path), command_arg("archived", &ArchivedArgs::archived)};
};
struct PinsArgs {
  std::vector<std::string> ids;
  static constexpr auto kArgs = std::tuple{command_arg("ids", &PinsArgs::ids)};
};
struct SortArgs {
  std::string groupOrder;
  std::string sortKey;
  static constexpr auto kArgs =
      std::tuple{command_arg("groupOrder", &SortArgs::groupOrder), command_arg("sortKey", &SortArgs::sortKey)};
};
struct LimitArgs {
  // Starts at 0, a value the handler refuses, so a limit that was never filled in cannot be
  // stored.
  std::uint32_t limit = 0;
  static constexpr auto kArgs = std::tuple{command_arg("limit", &LimitArgs::limit)};
};

std::filesystem::path file_of(const PrefsDeps& deps) { return deps.file.empty() ? UserPreferences::path() : deps.file; }

// One preference change: stored under the file's locks, then the listeners told (only when it was stored).
struct PrefsStore {
  std::filesystem::path file;
  std::function<void()> saved;

  // The listener runs only after update_at has returned a stored record, so whatever it reads back
  // already holds the change. The returned record is the one stored, and handlers can answer from
  // it without loading again. Callers' edits capture their locals by reference and must not be
  // kept beyond this call.
  std::expected<UserPreferences, std::string> change(const std::function<void(UserPreferences&)>& edit) const {
    auto stored = UserPreferences::update_at(file, edit);
    if (stored && saved) saved();
    return stored;
  }
};

// There are two ways to reach the file: no function was given, or the function returned null.
// Either way the caller gets a non-null pointer and can dereference it directly.
std::shared_ptr<const UserPreferences> published(const PrefsDeps& deps) {
  if (deps.published) {
    if (auto held = deps.published()) return held;
  }
  return std::make_shared<const UserPreferences>(UserPreferences::load_from(file_of(deps)));
}

// A folder that yields no tag is answered as "default", so the page gets a tag in every case.
std::string project_tag_or_default(std::string_view dir) {
  return derive_project_tag_from_dir(dir).value_or("default");
}

ProjectDirAnswer project_dir_answer(std::string_view dir) {
  return {{.path = std::string(dir), .name = dir_display_name(dir), .tag = project_tag_or_default(dir)}};
}

// Works on the trimmed path throughout: check, compare, store, then tell the agents. A refused
// path or a failed save returns before the notice and the prompt invalidation, so the agents never
// hear of a project that was not stored.
Answer<ProjectDirAnswer> set_project_dir(const PrefsDeps& deps, std::string_view path) {
  const std::string dir = trimmed(path);
  if (auto ok = config::check_project_dir(dir); !ok) return std::unexpected(std::move(ok.error()));
  const std::filesystem::path file = file_of(deps);
  // Compares with the file rather than the published copy. Sending " /a " while "/a" is stored
  // answers normally but saves nothing and sends no notice, so choosing the same project again
  // keeps the cached prompts.
  if (UserPreferences::load_from(file).project_dir == dir) return project_dir_answer(dir);
  std::string old_dir;
  // The old folder is taken from the record being edited, not from the load above, so the log
  // names the value this change really replaced.
  auto saved = PrefsStore{file, deps.saved}.change([&](UserPreferences& p) { old_dir = std::exchange(p.project_dir, dir); });
  if (!saved) return std::unexpected(std::move(saved.error()));
  deps.inbox.push_notice(project_change_notice(dir));
  // An unset project is passed as nullopt, not as an empty string, which is the form the hook
  // expects. By now change() has already had the preferences published again.
  if (deps.invalidate_prompts) deps.invalidate_prompts(dir.empty() ? std::nullopt : std::optional<std::string>(dir));
  VLOG_INFO("Project dir changed: {} -> {}", old_dir, dir);
  return project_dir_answer(dir);
}

}  // namespace

// The journal is named as the memory tools open it: the tag made file-safe ("My Project-1a2b3c4d" is kept in
// memory/My-Project-1a2b3c4d.md), so the leader is pointed at the file that exists.
std::string project_change_notice(std::string_view dir) {
  if (dir.empty()) {
    return "当前项目目录：未设置（相对路径以运行目录为准）。此前注入的用户原则清单不再适用，以本次系统提示中的原则为准。";
  }
  // Only the file name of the journal path is used, so the empty root passed to memory_md_path
  // does not show in the text.
  return fmt::format(
      "当前项目目录：{}（项目「{}」，记忆文件 memory/{}）——相对路径以该目录为基准；其它项目的路径与既有结论不再沿用。"
      "此前注入的用户原则清单不再适用，以本次系统提示中的原则为准。",
      dir, dir_display_name(dir), memory_md_path({}, derive_project_tag_from_dir(dir)).filename().string());
}

// Order follows `incoming`; `previous` only lends its archived flags and no entry is copied from
// it. Example: with "/a" archived before, the entries {"", " /a "}, {"X", "/a"} and {"Y", "  "}
// give a single bookmark for "/a", named after the folder and archived. The name "X" is lost with
// its repeated path.
std::vector<ProjectBookmark> clean_bookmarks(const std::vector<ProjectBookmark>& incoming,
                                             const std::vector<ProjectBookmark>& previous) {
  std::vector<ProjectBookmark> out;
  out.reserve(incoming.size());
  for (const auto& b : incoming) {
    std::string path = trimmed(b.path);
    if (path.empty()) continue;
    const auto same_path = [&](const ProjectBookmark& other) { return other.path == path; };
    // `out` holds trimmed paths only, so comparing with the trimmed path also catches repeats that
    // differ just in surrounding blanks.
    if (std::ranges::any_of(out, same_path)) continue;
    std::string name = trimmed(b.name);
    if (name.empty()) name = dir_display_name(path);
    // An incoming archived=false therefore cannot bring a folder back; that takes
    // set_project_folder_archived, which assigns the flag outright.
    const bool was_archived =
        std::ranges::any_of(previous, [&](const ProjectBookmark& p) { return p.archived && p.path == path; });
    // `path` is moved from here, so the fallback name and the archived lookup, which both read it,
    // have to come first.
    out.push_back(ProjectBookmark{std::move(name), std::move(path), b.archived || was_archived});
  }
  return out;
}

void register_prefs_commands(CommandRegistry& registry, PrefsDeps deps) {
  // `store` and `current` take their copies before `deps` is moved into the set_project_dir
  // handler below; nothing after that move may read `deps`. The store's file is settled once, at
  // registration.
  const PrefsStore store{file_of(deps), deps.saved};
  const auto current = [deps] { return published(deps); };
  // The lambda returns by value, so the language is copied out before the temporary pointer to the
  // preferences is released.
  registry.add_typed<NoArgs>("get_language", [current](NoArgs) { return current()->language; });
  registry.add_typed<LangArgs>("set_language", [store](LangArgs a) -> Answer<std::string> {
    if (auto ok = config::check_language(a.lang); !ok) return std::unexpected(std::move(ok.error()));
    auto saved = store.change([&](UserPreferences& p) { p.language = a.lang; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    VLOG_INFO("Language set to: {}", a.lang);
    return a.lang;
  });

  registry.add_typed<NoArgs>("get_project_dir", [current](NoArgs) { return project_dir_answer(current()->project_dir); });
  registry.add_typed<PathArgs>("set_project_dir",
                               [deps = std::move(deps)](PathArgs a) { return set_project_dir(deps, a.path); });

  registry.add_typed<NoArgs>("get_project_bookmarks",
                             [current](NoArgs) { return bookmarks_answer(current()->project_bookmarks); });
  // The check runs on the list as sent, before anything is opened for writing. The answer is built
  // from the saved record, so the page gets the cleaned list, which may be shorter than the one it
  // sent.
  registry.add_typed<BookmarksArgs>("set_project_bookmarks", [store](BookmarksArgs a) -> Answer<std::vector<BookmarkArg>> {
    std::vector<ProjectBookmark> incoming;
    incoming.reserve(a.bookmarks.size());
    for (auto& b : a.bookmarks) incoming.push_back(std::move(b.value));
    if (auto ok = config::check_bookmarks(incoming); !ok) return std::unexpected(std::move(ok.error()));
    // Cleaning happens inside the edit, against the bookmarks just loaded, so a folder archived by
    // an earlier command still counts even if the page's list predates it.
    auto saved = store.change([&](UserPreferences& p) { p.project_bookmarks = clean_bookmarks(incoming, p.project_bookmarks); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    VLOG_INFO("Project bookmarks saved: {} entries", saved->project_bookmarks.size());
    return bookmarks_answer(saved->project_bookmarks);
  });
  // A listed folder gets its flag set either way, and an unlisted one is appended when it is to be
  // archived. Unarchiving an unlisted folder changes no bookmark, yet the record is still saved
  // and the current list answered.
  registry.add_typed<ArchivedArgs>("set_project_folder_archived", [store](ArchivedArgs a) -> Answer<std::vector<BookmarkArg>> {
    const std::string path = trimmed(a.path);
    if (path.empty()) return std::unexpected(std::string("empty_path"));
    if (auto ok = config::check_folder_path(path); !ok) return std::unexpected(std::move(ok.error()));
    auto saved = store.change([&](UserPreferences& p) {
      auto& list = p.project_bookmarks;
      // The stored path is trimmed for the comparison too, so an entry kept with surrounding
      // blanks still matches instead of gaining a second entry.
      auto it = std::ranges::find_if(list, [&](const ProjectBookmark& b) { return trim_white_space(b.path) == path; });
      if (it != list.end()) {
        it->archived = a.archived;
      } else if (a.archived) {
        list.push_back(ProjectBookmark{dir_display_name(path), path, true});
      }
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    VLOG_INFO("Project folder archived={}: {}", a.archived, path);
    return bookmarks_answer(saved->project_bookmarks);
  });

  registry.add_typed<PinsArgs>("set_pinned_sessions", [store](PinsArgs a) -> Answer<std::vector<std::string>> {
    // The check sees the normalised ids, and the same list is stored and answered, so the page
    // should take the answer over what it sent.
    const auto pins = config::normalize_pinned_sessions(a.ids);
    if (auto ok = config::check_session_ids(pins); !ok) return std::unexpected(std::move(ok.error()));
    auto saved = store.change([&](UserPreferences& p) { p.pinned_sessions = pins; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    std::vector<std::string> quoted;
    quoted.reserve(pins.size());
    // Each id is logged as a JSON string: quotes and line breaks come out escaped, and one id "a,
    // b" stays distinct from two ids "a" and "b".
    for (const auto& id : pins) quoted.push_back(dump_compact(Json(id)));
    VLOG_INFO("Pinned sessions set: [{}]", fmt::join(quoted, ", "));
    return pins;
  });
  // Unlike the other setters, this one refuses no value: both strings are normalised, and only a
  // failed save gives an error. The answer shows the page which order was really stored.
  registry.add_typed<SortArgs>("set_session_sort_prefs", [store](SortArgs a) -> Answer<SortPrefsAnswer> {
    const std::string group_order = config::normalize_session_group_order(a.groupOrder);
    const std::string sort_key = config::normalize_session_sort_key(a.sortKey);
    auto saved = store.change([&](UserPreferences& p) {
      p.session_group_order = group_order;
      p.session_sort_key = sort_key;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    VLOG_INFO("Session sort prefs set: group_order={} sort_key={}", group_order, sort_key);
    return SortPrefsAnswer{std::move(*saved)};
  });
  registry.add_typed<LimitArgs>("set_session_group_collapsed_limit", [store](LimitArgs a) -> Answer<std::uint32_t> {
    // Zero is the one value refused here; any other 32-bit number is stored as sent.
    if (a.limit == 0) return std::unexpected(std::string("invalid_limit"));
    auto saved = store.change([&](UserPreferences& p) { p.session_group_collapsed_limit = a.limit; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    VLOG_INFO("Session group collapsed limit set to: {}", a.limit);
    return a.limit;
  });
}

// `agents` is captured by reference, so it must outlive the registered commands.
void register_prefs_commands(CommandRegistry& registry, const Services& services, const RunInbox& inbox,
                             AgentAccess& agents) {
  register_prefs_commands(
      registry, PrefsDeps{.inbox = inbox,
                          .invalidate_prompts = [&agents](const std::optional<std::string>& dir) {
                            // A poisoned lock skips the invalidation; the change itself stands.
                            const auto reach = agents.with_leader([&dir](runtime::Runtime& leader) {
                              leader.agent().invalidate_prompt_cache_for_project(dir);
                            });
                            // Any other outcome, whatever became of the leader's call, still goes
                            // on to the workflow agent.
                            if (reach == AgentAccess::Reach::Poisoned) return;
                            (void)agents.with_workflow([&dir](runtime::WorkflowAgent& agent) {
                              agent.invalidate_prompt_cache_for_project(dir);
                            });
                          },
                          .saved = [settings = services.settings] { settings->republish(); },
                          .file = services.settings->files().preferences,
                          .published = [settings = services.settings] { return settings->preferences(); }});
}

}  // namespace velkor::shell::prefs
