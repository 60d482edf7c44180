#include "utils/sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "utils/local_places.hpp"
#include "utils/utf8.hpp"

namespace velkor::sandbox {
namespace fs = std::filesystem;
namespace {

// What a command run by root (or with root's powers in its namespace) could undo the sandbox with: the
// mounts (unmounting what hides a key), opening a hidden file by its handle, and reading the program's own
// memory and environment. Dropped for every command; for any other user they are not held anyway.
constexpr std::string_view kDroppedCapabilities[] = {"CAP_SYS_ADMIN", "CAP_DAC_READ_SEARCH", "CAP_SYS_PTRACE"};

void drop_capabilities(std::vector<std::string>& args) {
  for (const std::string_view capability : kDroppedCapabilities) {
    args.emplace_back("--cap-drop");
    args.emplace_back(capability);
  }
}

// A machine just booted and loaded still starts it well within this.
constexpr std::chrono::seconds kProbeLimit{20};

std::string sandbox_program() {
  if (const char* named = std::getenv("VELKOR_BWRAP"); named != nullptr && *named != '\0') return named;
  return "bwrap";
}

Availability probe(const std::string& program) {
  // The same kinds of mount a command gets, over places every system has.
  std::vector<std::string> args = {"--dev-bind", "/", "/", "--tmpfs", "/tmp", "--remount-ro", "/tmp", "--ro-bind",
                                   "/dev/null", "/dev/null"};
  drop_capabilities(args);
  args.insert(args.end(), {"--", "sh", "-c", ":"});
  auto run = run_capture(program, args, kProbeLimit);
  if (!run) return {false, program + ": " + run.error().detail()};
  if (run->timed_out) return {false, program + " did not start within " + std::to_string(kProbeLimit.count()) + " s"};
  if (!run->status.success()) {
    std::string why(trim_white_space(run->err));
    if (why.empty()) why = "exit status " + std::to_string(run->status.code.value_or(-1));
    return {false, program + ": " + why};
  }
  return {true, {}};
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

const Availability& shell_sandbox() {
  static std::mutex mutex;
  static std::map<std::string, Availability> known;
  const std::string program = sandbox_program();
  std::lock_guard lock(mutex);
  auto it = known.find(program);
  if (it == known.end()) it = known.emplace(program, probe(program)).first;
  return it->second;
}

Shield shield_for(const guarded::Places& places, const std::vector<fs::path>& opened) {
  Shield shield;
  std::vector<fs::path> open;
  for (const fs::path& path : opened) open.push_back(resolved(path));
  // A guarded place is left open when the command names it or a path inside it.
  const auto left_open = [&](const fs::path& place) {
    return std::any_of(open.begin(), open.end(), [&](const fs::path& o) { return local_places::inside(o, place); });
  };
  const auto keep = [&](std::vector<fs::path>& into, const fs::path& place, bool may_open = true) {
    const fs::path real = resolved(place);
    if (!present(real) || (may_open && left_open(real))) return;
    if (std::find(into.begin(), into.end(), real) == into.end()) into.push_back(real);
  };
  const auto hide = [&](const fs::path& place) {
    const fs::path real = resolved(place);
    std::error_code ec;
    if (!present(real) || left_open(real) || ::access(real.c_str(), R_OK) != 0) return;
    keep(fs::is_directory(real, ec) ? shield.hidden_folders : shield.hidden_files, real);
  };

  const fs::path home = places.home.is_absolute() ? resolved(places.home) : fs::path();
  std::error_code ec;
  if (!home.empty() && home != home.root_path() && fs::is_directory(home, ec)) {
    // The home's top level stays writable only when the command was allowed to make or replace a start-up
    // file or ~/.ssh there.
    const bool top_open = std::any_of(open.begin(), open.end(), [&](const fs::path& o) {
      const guarded::Guard guard = guarded::guard_of(o, places);
      return guard == guarded::Guard::StartupFile || guard == guarded::Guard::Ssh;
    });
    if (!top_open) {
      shield.home = home;
      for (fs::directory_iterator it(home, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code fec;
        const auto status = it->symlink_status(fec);
        if (fec || (!fs::is_directory(status) && !fs::is_regular_file(status))) continue;
        if (guarded::guard_of(it->path(), places) != guarded::Guard::None) continue;
        shield.home_entries.push_back(it->path());
      }
    }
    for (const std::string_view name : guarded::startup_files()) keep(shield.read_only, home / std::string(name));
    keep(shield.read_only, home / ".config/autostart");
    for (const std::string_view entry : guarded::secret_home_entries()) hide(home / std::string(entry));
  }
  for (const fs::path& folder : places.autostart) keep(shield.read_only, folder);
  // No answer opens the program's own data to a command.
  for (const fs::path& folder : places.own_data) keep(shield.read_only, folder, false);
  for (const fs::path& folder : places.own_config) hide(folder);
  for (const fs::path& folder : places.own_secrets) hide(folder);
  for (const std::string_view entry : guarded::system_secrets()) {
    if (!entry.ends_with('*')) {
      hide(fs::path(std::string(entry)));
      continue;
    }
    const fs::path prefix{std::string(entry.substr(0, entry.size() - 1))};
    for (fs::directory_iterator it(prefix.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (guarded::guard_of(it->path(), places) == guarded::Guard::SystemSecret) hide(it->path());
    }
  }
  // What lies in a hidden folder is hidden with it (and no mount point could be made in its empty place).
  const auto in_hidden_folder = [&](const fs::path& place) {
    return std::any_of(shield.hidden_folders.begin(), shield.hidden_folders.end(),
                       [&](const fs::path& folder) { return place != folder && local_places::inside(place, folder); });
  };
  std::erase_if(shield.hidden_files, in_hidden_folder);
  std::erase_if(shield.hidden_folders, in_hidden_folder);
  for (const fs::path& folder : places.open_in_secrets) {
    const fs::path real = resolved(folder);
    // Where it leads is judged, not its name: a link to a guarded place shows nothing.
    if (fs::is_directory(real, ec) && in_hidden_folder(real) && guarded::guard_of(real, places) == guarded::Guard::None) {
      shield.shown_in_hidden.push_back(real);
    }
  }
  return shield;
}

SpawnOptions wrapped(SpawnOptions options, const Shield& shield) {
  std::vector<std::string> args = {"--dev-bind", "/", "/"};
  const auto mount = [&](std::string_view how, const fs::path& source, const fs::path& target) {
    args.emplace_back(how);
    args.push_back(source.string());
    args.push_back(target.string());
  };
  // Later mounts lie over earlier ones: the home's top level, its entries again, then the guarded places.
  if (!shield.home.empty()) {
    mount("--ro-bind", shield.home, shield.home);
    for (const fs::path& entry : shield.home_entries) mount("--bind", entry, entry);
  }
  for (const fs::path& place : shield.read_only) mount("--ro-bind", place, place);
  for (const fs::path& folder : shield.hidden_folders) {
    args.insert(args.end(), {"--tmpfs", folder.string()});
    // Its mount point is made in the empty folder before that is made read-only.
    for (const fs::path& shown : shield.shown_in_hidden) {
      if (local_places::inside(shown, folder)) mount("--bind", shown, shown);
    }
    args.insert(args.end(), {"--remount-ro", folder.string()});
  }
  for (const fs::path& file : shield.hidden_files) mount("--ro-bind", "/dev/null", file);
  drop_capabilities(args);
  if (options.cwd) args.insert(args.end(), {"--chdir", options.cwd->string()});
  args.emplace_back("--");
  args.push_back(std::move(options.program));
  args.insert(args.end(), std::make_move_iterator(options.args.begin()), std::make_move_iterator(options.args.end()));
  options.program = sandbox_program();
  options.args = std::move(args);
  return options;
}

SpawnOptions command_inside(SpawnOptions options, std::string_view command, const fs::path& cwd,
                            const guarded::Places& places, std::vector<fs::path>* opened) {
  std::vector<fs::path> open;
  for (fs::path& path : guarded::opened_by(command, cwd, places.home)) {
    const auto guard = guarded::guard_of(path, places);
    if (guard != guarded::Guard::None && guard != guarded::Guard::OwnData) open.push_back(std::move(path));
  }
  options = wrapped(std::move(options), shield_for(places, open));
  if (opened != nullptr) *opened = std::move(open);
  return options;
}

}  // namespace velkor::sandbox
