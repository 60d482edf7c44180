/*
 * Decides whether a path about to be written or read, or a command about to run, needs the user's
 * consent first. The judge functions return a question or nothing and change no files. A path is
 * followed through its links with places_reached, the places are tested against the protected
 * folders, and then hard links that give a protected file another name are looked for. The first
 * hit ends the search. WritePlaces holds the folders and, when it has a project_dir function, asks
 * it for the project folder anew at each judgement.
 */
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

// More links than this in a row is a loop (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

// weakly_canonical resolves the part that exists and keeps the rest, so a folder yet to be made
// works too. On an error the path is only tidied as text, and links in it stay unresolved.
fs::path resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : real;
}

// Every place a written path reaches: the entry itself (its folders resolved) and, while it is a link,
// each entry the link leads to. A tool that follows the link writes the last; one that acts on the link
// itself (delete, rename) the first.
std::vector<fs::path> places_reached(const fs::path& absolute) {
  // Never returned empty: the first round adds an entry in both branches, and callers take front()
  // and back() unchecked.
  std::vector<fs::path> out;
  fs::path entry = absolute;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const fs::path name = entry.filename();
    // Such a path ends in a folder ("/", "dir/", "dir/..") and has no last name to keep apart, so
    // it is resolved whole and ends the chain.
    if (name.empty() || name == "." || name == "..") {
      out.push_back(resolved_folder(entry));
      break;
    }
    // Only the parent is resolved; resolving the name as well would jump to the end of the chain
    // and lose the link itself.
    const fs::path here = resolved_folder(entry.parent_path()) / name;
    out.push_back(here);
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(here, ec))) break;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec) break;
    // A relative target counts from the link's own folder. /home/u/p/notes leading to
    // ../.ssh/config gives /home/u/p/../.ssh/config, which the next round resolves to
    // /home/u/.ssh/config when no folder on the way is a link.
    entry = target.is_absolute() ? target : here.parent_path() / target;
  }
  return out;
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
  // Empty or relative folders are left out, since resolving one would take it from the working
  // directory of the process. An empty home switches off the home rules in judge_place.
  if (!places.home.empty() && places.home.is_absolute()) r.home = resolved_folder(places.home);
  for (const auto& folder : places.own_folders) {
    if (!folder.empty() && folder.is_absolute()) r.own.push_back(resolved_folder(folder));
  }
  for (const auto& file : guarded::configuration_files()) r.own.push_back(file);
  for (const auto& folder : places.autostart_folders) {
    if (!folder.empty() && folder.is_absolute()) r.autostart.push_back(resolved_folder(folder));
  }
  return r;
}

// Goes from the specific reasons to the general one, and the first that fits is shown: the
// program's own folder inside a hidden folder of the home is reported as the program's own. place
// must come in the form places_reached gives, since r holds resolved folders.
std::optional<agent::GuardVerdict> judge_place(const fs::path& place, std::string_view shown, const ResolvedPlaces& r) {
  const auto in_any = [&](const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return local_places::inside(place, f); });
  };
  if (in_any(r.own)) {
    return ask(fmt::format("writing into the program's own configuration or data may stop it from working: {}", shown));
  }
  if (in_any(r.autostart)) return ask(fmt::format("an autostart entry runs at the next login: {}", shown));
  // The home itself and anything outside it raise no question here. A home of "/" is ignored, as
  // every absolute path would lie below it.
  if (r.home.empty() || r.home == r.home.root_path() || place == r.home || !local_places::inside(place, r.home)) {
    return std::nullopt;
  }
  const fs::path below = place.lexically_relative(r.home);
  // Only the first name below the home counts. /home/u/.ssh/config gives ".ssh" and goes on;
  // /home/u/app/.env gives "app" and passes without a question.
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
  // A start-up file counts only as a direct entry of the home; with something below it the name is
  // a folder's, and the general reason at the end applies.
  if (guarded::is_startup_file(first) && second == below.end()) {
    return ask(fmt::format("a shell start-up file runs what it holds whenever a shell or a login starts: {}", shown));
  }
  return ask(fmt::format("writing into a hidden folder of the home, where programs keep their settings and keys: {}", shown));
}

// Looked at at most, for the other names of a file with several: the guarded places hold a few hundred
// entries; the hidden folders of a home may hold many more.
constexpr std::size_t kOtherNamesBound = 200'000;

std::string read_reason(guarded::Guard guard, std::string_view shown) {
  switch (guard) {
    case guarded::Guard::OwnConfig:
      return fmt::format("reading the program's own configuration hands its providers' API keys to the model: {}", shown);
    case guarded::Guard::SystemSecret:
      return fmt::format("reading the system's passwords or private keys hands them to the model: {}", shown);
    case guarded::Guard::ProcessMemory:
      return fmt::format("reading what a process holds (its environment, its memory) hands the keys and tokens in it "
                         "to the model: {}",
                         shown);
    default:
      return fmt::format("reading a place of the home that holds keys, passwords or tokens hands them to the model: {}",
                         shown);
  }
}

// The entries of the home a write is asked about wherever they lie (its hidden entries), for another name
// of a file to be looked for.
std::vector<fs::path> hidden_home_entries(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (home.empty() || !home.is_absolute()) return out;
  for (fs::directory_iterator it(home, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 1 && name.front() == '.') out.push_back(it->path());
  }
  return out;
}

// The question about a file with several names when another of them is asked about (`judge` tells); also
// when not all of them could be looked for. `question`, when given, learns which of the two it was.
template <typename Judge>
std::optional<agent::GuardVerdict> judge_other_names(const fs::path& file, std::string_view path,
                                                     std::vector<fs::path> roots, Judge judge,
                                                     ReadQuestion* question = nullptr) {
  // A hard link has no target to follow, so places_reached cannot find it; the search goes by the
  // file's identity instead.
  const auto identity = guarded::linked_identity(file);
  if (!identity) return std::nullopt;
  bool exhausted = false;
  if (auto other = guarded::other_name_below(*identity, roots, kOtherNamesBound, exhausted, file)) {
    // The folder is resolved and the name kept, the form places_reached gives, so judge can
    // compare it with resolved places.
    if (auto verdict = judge(resolved_folder(other->parent_path()) / other->filename(),
                             fmt::format("{} (another name, a hard link, of {})", path, other->string()))) {
      if (question != nullptr) {
        question->concern = ReadConcern::OtherName;
        question->other_name = *other;
      }
      return verdict;
    }
  }
  // An incomplete search asks rather than passes, since a name not reached could be a protected
  // one.
  if (exhausted) {
    if (question != nullptr) question->concern = ReadConcern::UnsearchedNames;
    return ask(fmt::format("a file with other names (hard links) that could not all be looked for may be a "
                           "protected file under another name: {}",
                           path));
  }
  return std::nullopt;
}

}  // namespace

WritePlaces WritePlaces::from_environment() {
  WritePlaces places;
  places.home = home_dir();
  places.own_folders = {config_dir(), velkor_data_dir(), memory_dir()};
  places.own_config_folders = {config_dir()};
  places.own_secret_folders = {browser_profile_dir(), kept_backups_dir(velkor_data_dir())};
  places.open_in_secret_folders = {browser_downloads_dir()};
  if (auto config = os_config_dir()) places.autostart_folders.push_back(*config / "autostart");
  return places;
}

// project_dir is kept as a function and called at each judgement, so a later change of project
// takes effect. from_environment leaves it unset, and paths are then resolved with an empty
// project.
WritePlaces WritePlaces::of(const DataFolder& folder, std::function<std::string()> project_dir) {
  WritePlaces places;
  places.home = folder.home();
  places.own_folders = {folder.config(), folder.data(), folder.memory()};
  places.own_config_folders = {folder.config()};
  places.own_secret_folders = {browser_profile_dir(), kept_backups_dir(folder.data())};
  places.open_in_secret_folders = {browser_downloads_dir()};
  if (auto config = os_config_dir()) places.autostart_folders.push_back(*config / "autostart");
  places.project_dir = std::move(project_dir);
  return places;
}

guarded::Places WritePlaces::guarded() const {
  guarded::Places places{.home = home, .own_config = own_config_folders, .own_data = {}, .autostart = autostart_folders};
  for (std::filesystem::path& file : guarded::configuration_files()) places.own_config.push_back(std::move(file));
  places.own_secrets = own_secret_folders;
  places.open_in_secrets = open_in_secret_folders;
  // What is left of own_folders without the configuration folders is data: config, data and memory
  // minus config leave data and memory. The paths are compared as written, so both lists must
  // spell a folder alike.
  for (const auto& folder : own_folders) {
    if (std::find(own_config_folders.begin(), own_config_folders.end(), folder) == own_config_folders.end()) {
      places.own_data.push_back(folder);
    }
  }
  return places;
}

// keys are argument names, and the paths come back in their order. A missing, empty or non-string
// argument is skipped, so an empty result means no path was given in a usable form.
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
  // guarded_roots gets false for writes and true for reads. judge_place also asks about hidden
  // entries of the home, so those are added here; without them a hard link to a file in one could
  // go unnoticed.
  std::vector<fs::path> roots = guarded::guarded_roots(places.guarded(), false);
  for (fs::path& entry : hidden_home_entries(resolved.home)) roots.push_back(std::move(entry));
  return judge_other_names(reached.back(), path, std::move(roots), [&](const fs::path& other, const std::string& shown) {
    return judge_place(other, shown, resolved);
  });
}

std::optional<agent::GuardVerdict> judge_read(std::string_view path, const WritePlaces& places) {
  auto question = question_read(path, places);
  if (!question) return std::nullopt;
  return std::move(question->verdict);
}

std::optional<ReadQuestion> question_read(std::string_view path, const WritePlaces& places) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string project = places.project_dir ? places.project_dir() : std::string();
  // The variable does not get in the way of the namespace: a name before :: is looked up without
  // regard to variables, so guarded::guard_of still works below.
  const guarded::Places guarded = places.guarded();
  const auto reached = places_reached(resolve_user_path(path, project));
  for (const auto& place : reached) {
    const std::string shown = place == reached.front() ? std::string(path)
                                                       : fmt::format("{} (a link to {})", path, place.string());
    // Narrower than judge_write: a hidden folder of the home is asked about only when its guard is
    // one kept from reads.
    if (const auto guard = guarded::guard_of(place, guarded); guarded::kept_from_reads(guard)) {
      return ReadQuestion{.concern = ReadConcern::Place, .other_name = {}, .verdict = ask(read_reason(guard, shown))};
    }
  }
  ReadQuestion question;
  auto verdict = judge_other_names(
      reached.back(), path, guarded::guarded_roots(guarded, true),
      [&](const fs::path& other, const std::string& shown) -> std::optional<agent::GuardVerdict> {
        const auto guard = guarded::guard_of(other, guarded);
        if (!guarded::kept_from_reads(guard)) return std::nullopt;
        return ask(read_reason(guard, shown));
      },
      &question);
  if (!verdict) return std::nullopt;
  question.verdict = std::move(*verdict);
  return question;
}

std::optional<agent::GuardVerdict> judge_command(std::string_view command, std::string_view cwd,
                                                 const WritePlaces& places) {
  const std::string project = places.project_dir ? places.project_dir() : std::string();
  const fs::path folder = cwd.empty() ? work_root(project) : resolve_user_path(cwd, project);
  const guarded::Places guarded = places.guarded();
  const ResolvedPlaces resolved = resolve(places);
  // The reason the rules give for a place the sandbox keeps; nothing for any other place.
  const auto judge = [&](const fs::path& place, const std::string& shown) -> std::optional<agent::GuardVerdict> {
    const auto guard = guarded::guard_of(place, guarded);
    // The program's data stays read-only inside every command, named or not: reading it (a background
    // command's log) needs no question, and no answer opens it.
    if (guard == guarded::Guard::None || guard == guarded::Guard::OwnData) return std::nullopt;
    // For a place kept from writes the wording of judge_place comes first; when that has nothing
    // to say, the reason for reads is used, so a place that got this far is always asked about.
    if (guarded::kept_from_writes(guard)) {
      if (auto verdict = judge_place(place, shown, resolved)) return verdict;
    }
    return ask(read_reason(guard, shown));
  };
  std::vector<fs::path> named = guarded::paths_named(command, folder, guarded.home);
  // The working folder is judged like a named path, so a command run inside a guarded folder is
  // asked about even when it names no path.
  named.push_back(folder.lexically_normal());
  // A command may read as well as write, so both sets of roots are searched for hard links.
  std::vector<fs::path> roots = guarded::guarded_roots(guarded, false);
  for (fs::path& root : guarded::guarded_roots(guarded, true)) roots.push_back(std::move(root));
  for (const fs::path& name : named) {
    const auto reached = places_reached(name);
    for (const auto& place : reached) {
      const std::string shown =
          place == reached.front() ? name.string() : fmt::format("{} (a link to {})", name.string(), place.string());
      if (auto verdict = judge(place, shown)) return verdict;
    }
    // roots is copied here, not moved, because the next name needs it again.
    if (auto verdict = judge_other_names(reached.back(), name.string(), roots, judge)) return verdict;
  }
  return std::nullopt;
}

}  // namespace velkor::security
