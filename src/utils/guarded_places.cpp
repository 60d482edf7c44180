/*
 * Sorts a path into a kind of guarded place and says whether that kind is kept from reads or from
 * writes. Places holds the folders to compare with, and guard_of tests them in a fixed order where
 * the first match wins. Because it compares locations, its input must already have links resolved.
 * reads_kept does that itself and also looks for other hard-linked names of the file under the
 * guarded roots. paths_named and opened_by draw candidate paths from a command line. The list of
 * configuration files is the only changing state shared between calls, and a mutex covers it.
 */
#include "utils/guarded_places.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "utils/local_places.hpp"
#include "utils/paths.hpp"

namespace velkor::guarded {
namespace fs = std::filesystem;
namespace {

// The most entries looked at for another name of a file with several names.
constexpr std::size_t kOtherNamesLooked = 200'000;

// guard_of matches these as whole names directly in the home folder, so a .bashrc deeper down is
// not one of them.
constexpr std::array<std::string_view, 22> kStartupFiles = {
    ".profile", ".bashrc",  ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases", ".zshrc", ".zprofile",
    ".zshenv",  ".zlogin",  ".zlogout",      ".xprofile",   ".xinitrc",     ".xsession",     ".xsessionrc",
    ".Xresources", ".cshrc", ".tcshrc", ".login", ".logout", ".kshrc", ".mkshrc"};

// Logins to other machines, signing keys, cloud, cluster, registry and package-index credentials, stored
// passwords and the desktop's keyring.
constexpr std::array<std::string_view, 19> kSecretHomeEntries = {
    ".ssh",          ".gnupg",          ".aws",          ".azure",          ".config/gcloud",
    ".kube/config",  ".docker/config.json", ".netrc",    ".git-credentials", ".password-store",
    ".pki",          ".local/share/keyrings", ".config/gh", ".npmrc",         ".pypirc",
    ".pgpass",       ".vault-token",    ".cargo/credentials", ".cargo/credentials.toml"};

// A plain entry goes through local_places::inside. A closing * instead matches the start of a file
// name in that one folder.
constexpr std::array<std::string_view, 8> kSystemSecrets = {
    "/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-", "/etc/sudoers", "/etc/sudoers.d",
    "/etc/ssl/private", "/etc/ssh/ssh_host_*"};

// weakly_canonical follows links in the part that exists and tidies the rest, so a path still to
// be created works too. If it fails, only dots and doubled slashes are removed.
fs::path resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : real;
}

// Folders are resolved here on each call, because a resolved path can only be compared with a
// resolved folder. Empty and relative folders match nothing.
bool inside_any(const fs::path& resolved, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    return folder.is_absolute() && local_places::inside(resolved, resolved_folder(folder));
  });
}

bool system_secret(const fs::path& resolved) {
  for (const std::string_view entry : kSystemSecrets) {
    if (entry.ends_with('*')) {
      // "/etc/ssh/ssh_host_*" splits into the folder /etc/ssh and the name start "ssh_host_", so
      // ssh_host_rsa_key matches and ssh_host_rsa_key.pub does not.
      const fs::path prefix{std::string(entry.substr(0, entry.size() - 1))};
      const std::string name = resolved.filename().string();
      // SSH host keys: the private halves; the public ones are for everyone.
      if (resolved.parent_path() == prefix.parent_path() && name.starts_with(prefix.filename().string()) &&
          !name.ends_with(".pub")) {
        return true;
      }
    } else if (local_places::inside(resolved, fs::path(std::string(entry)))) {
      return true;
    }
  }
  return false;
}

bool all_digits(const fs::path& part) {
  const std::string& text = part.native();
  // all_of is true for empty text, hence the separate test.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A process's environment or memory, as a resolved path names it (/proc/self and /proc/thread-self
// resolve to the process's own number): /proc/<pid>/{environ,mem} or /proc/<pid>/task/<tid>/{environ,mem}.
bool process_memory(const fs::path& resolved) {
  // The root counts as a part: /proc/42/environ gives "/", "proc", "42" and "environ", so the
  // entry is at index 3.
  std::vector<fs::path> parts(resolved.begin(), resolved.end());
  if (parts.size() < 4 || parts[0] != "/" || parts[1] != "proc" || !all_digits(parts[2])) return false;
  std::size_t entry = 3;
  // For /proc/42/task/43/mem the entry moves to index 5. The size test below then demands that
  // nothing follows it.
  if (parts.size() >= 6 && parts[3] == "task" && all_digits(parts[4])) entry = 5;
  return parts.size() == entry + 1 && (parts[entry] == "environ" || parts[entry] == "mem");
}

// The path below the home, or nothing when it lies elsewhere (or is the home itself).
std::optional<fs::path> below_home(const fs::path& resolved, const fs::path& home) {
  if (home.empty() || !home.is_absolute()) return std::nullopt;
  const fs::path real_home = resolved_folder(home);
  // A home of "/" is ignored, since every absolute path would lie below it.
  if (real_home == real_home.root_path() || resolved == real_home || !local_places::inside(resolved, real_home)) {
    return std::nullopt;
  }
  return resolved.lexically_relative(real_home);
}

// Compares whole parts, so ".ssh" matches ".ssh/config" but not ".sshrc". An empty entry would
// match everything, so the tables must hold none.
bool starts_with_entry(const fs::path& below, std::string_view entry) {
  const fs::path prefix{std::string(entry)};
  auto b = below.begin();
  for (auto p = prefix.begin(); p != prefix.end(); ++p, ++b) {
    // A path shorter than the entry does not match: ".kube" is not ".kube/config".
    if (b == below.end() || *b != *p) return false;
  }
  return true;
}

// '=', ':' and ',' split words here although a shell would not, so that the path in
// "if=/etc/shadow" stands alone.
bool is_separator(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case ';': case '|': case '&': case '(': case ')': case '<': case '>':
    case '`': case '=': case ':': case ',':
      return true;
    default: return false;
  }
}

// The words of a command line as the shell would see them, quotes dropped.
std::vector<std::string> words_of(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  // exchange empties the word for the next one. Empty words are dropped, so a run of separators
  // adds nothing.
  const auto flush = [&] {
    if (!word.empty()) words.push_back(std::exchange(word, {}));
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        // Separators lose their meaning inside quotes, and a quoted piece joins its neighbours:
        // a"b c"d becomes the one word "ab cd".
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else if (is_separator(c)) {
      flush();
    } else {
      word += c;
    }
  }
  // The last word has no separator after it to end it.
  flush();
  return words;
}

// A static inside a function is built on first use, so a call made during another file's static
// initialisation still finds it ready.
std::mutex& configuration_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out the shared list itself, so callers must hold configuration_mutex while they use it.
std::vector<fs::path>& configuration_list() {
  static std::vector<fs::path> files;
  return files;
}

}  // namespace

void guard_configuration_file(const fs::path& file) {
  std::error_code ec;
  // Made absolute first because inside_any skips relative entries. The file need not exist yet; if
  // resolving fails, the list stays as it was.
  const fs::path absolute = fs::absolute(file, ec);
  if (ec) return;
  fs::path real = fs::weakly_canonical(absolute, ec);
  if (ec || real.empty()) return;
  // Locked only after the file system calls, so a slow disk does not hold up other threads.
  std::lock_guard lock(configuration_mutex());
  auto& files = configuration_list();
  if (std::find(files.begin(), files.end(), real) == files.end()) files.push_back(std::move(real));
}

// Answers a copy, so the caller can go through it without the lock.
std::vector<fs::path> configuration_files() {
  std::lock_guard lock(configuration_mutex());
  return configuration_list();
}

Places Places::from_environment() {
  Places places;
  places.home = home_dir();
  places.own_config = {config_dir()};
  // The loop moves paths out of the returned copy; the shared list keeps its own.
  for (fs::path& file : configuration_files()) places.own_config.push_back(std::move(file));
  places.own_secrets = {browser_profile_dir(), kept_backups_dir(velkor_data_dir())};
  places.open_in_secrets = {browser_downloads_dir()};
  places.own_data = {velkor_data_dir(), memory_dir()};
  // Adds to the ".config/autostart" that guard_of tests below the home, for a configuration folder
  // that lies elsewhere.
  if (auto config = os_config_dir()) places.autostart.push_back(*config / "autostart");
  return places;
}

std::span<const std::string_view> startup_files() { return kStartupFiles; }
bool is_startup_file(std::string_view name) {
  return std::find(kStartupFiles.begin(), kStartupFiles.end(), name) != kStartupFiles.end();
}
std::span<const std::string_view> secret_home_entries() { return kSecretHomeEntries; }
std::span<const std::string_view> system_secrets() { return kSystemSecrets; }

// Order decides when places overlap. A path in both own_config and own_data is OwnConfig, which is
// kept from reads as well, while OwnData is kept only from writes.
Guard guard_of(const fs::path& resolved, const Places& places) {
  if (inside_any(resolved, places.own_config)) return Guard::OwnConfig;
  if (system_secret(resolved)) return Guard::SystemSecret;
  if (process_memory(resolved)) return Guard::ProcessMemory;
  // A path in open_in_secrets only skips this answer; the later tests still apply, so it can come
  // out as OwnData.
  if (inside_any(resolved, places.own_secrets) && !inside_any(resolved, places.open_in_secrets)) return Guard::HomeSecret;
  if (auto below = below_home(resolved, places.home)) {
    // ".ssh" is in the table below too, but has to be caught first: Ssh is kept from writes as
    // well as reads, HomeSecret only from reads.
    if (starts_with_entry(*below, ".ssh")) return Guard::Ssh;
    for (const std::string_view entry : kSecretHomeEntries) {
      if (starts_with_entry(*below, entry)) return Guard::HomeSecret;
    }
    // Exactly one part means the file lies directly in the home folder.
    if (std::distance(below->begin(), below->end()) == 1 && is_startup_file(below->string())) return Guard::StartupFile;
    if (starts_with_entry(*below, ".config/autostart")) return Guard::Autostart;
  }
  if (inside_any(resolved, places.autostart)) return Guard::Autostart;
  if (inside_any(resolved, places.own_data)) return Guard::OwnData;
  return Guard::None;
}

// Names what is kept, so a new Guard value stays readable until it is added here.
bool kept_from_reads(Guard guard) {
  return guard == Guard::OwnConfig || guard == Guard::SystemSecret || guard == Guard::ProcessMemory ||
         guard == Guard::Ssh || guard == Guard::HomeSecret;
}

// Names what is let through, so a new Guard value is kept from writes unless it is added here.
bool kept_from_writes(Guard guard) {
  return guard != Guard::None && guard != Guard::HomeSecret && guard != Guard::SystemSecret &&
         guard != Guard::ProcessMemory;
}

std::optional<Identity> linked_identity(const fs::path& path) {
  struct stat st {};
  // A link count of 1 means that no other name exists, which spares the caller the whole search.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// Answers the first other name found under the roots. Nothing means either that there is none or
// that the bound was reached; only `exhausted` tells them apart. It is never set back to false
// here, so the caller must start it so.
std::optional<fs::path> other_name_below(const Identity& identity, const std::vector<fs::path>& roots,
                                         std::size_t bound, bool& exhausted, const fs::path& itself) {
  std::size_t seen = 0;
  // lstat looks at the entry itself, so symbolic links are neither matched nor entered. `folder`
  // reports whether the walk may go down.
  const auto same = [&](const fs::path& path, bool& folder) {
    struct stat st {};
    folder = false;
    if (::lstat(path.c_str(), &st) != 0) return false;
    folder = S_ISDIR(st.st_mode) && st.st_dev == identity.device;
    if (!S_ISREG(st.st_mode) || st.st_dev != identity.device || st.st_ino != identity.inode) return false;
    std::error_code ec;
    // The file's own name is no other name, and without this test it could be the hit that ends
    // the search.
    return itself.empty() || fs::weakly_canonical(path, ec) != itself;
  };
  for (const fs::path& root : roots) {
    bool folder = false;
    // Roots and entries share one count: with a bound of 3, the fourth one looked at gives up.
    if (++seen > bound) {
      exhausted = true;
      return std::nullopt;
    }
    if (same(root, folder)) return root;
    if (!folder) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++seen > bound) {
        exhausted = true;
        return std::nullopt;
      }
      bool sub = false;
      if (same(it->path(), sub)) return it->path();
      // A folder of another device cannot hold another name of the file.
      if (!sub) it.disable_recursion_pending();
    }
  }
  return std::nullopt;
}

std::vector<fs::path> guarded_roots(const Places& places, bool reads) {
  std::vector<fs::path> roots;
  const auto add = [&](const fs::path& path) {
    std::error_code ec;
    // Missing places are left out, while a dangling link still counts as present.
    if (!path.empty() && fs::exists(fs::symlink_status(path, ec))) roots.push_back(path);
  };
  for (const fs::path& folder : places.own_config) add(folder);
  const bool home = !places.home.empty() && places.home.is_absolute();
  if (reads) {
    if (home) {
      for (const std::string_view entry : kSecretHomeEntries) add(places.home / std::string(entry));
    }
    for (const fs::path& folder : places.own_secrets) add(folder);
    for (const std::string_view entry : kSystemSecrets) {
      // A pattern cannot be walked, so its folder is searched instead. Other files there may
      // match, which is why reads_kept puts the hit through guard_of again.
      add(entry.ends_with('*') ? fs::path(std::string(entry)).parent_path() : fs::path(std::string(entry)));
    }
    return roots;
  }
  if (home) {
    for (const std::string_view name : kStartupFiles) add(places.home / std::string(name));
    add(places.home / ".ssh");
    add(places.home / ".config/autostart");
  }
  for (const fs::path& folder : places.autostart) add(folder);
  for (const fs::path& folder : places.own_data) add(folder);
  return roots;
}

bool reads_kept(const fs::path& path, const Places& places) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) real = path.lexically_normal();
  if (kept_from_reads(guard_of(real, places))) return true;
  // The resolved path is not guarded by itself, but a hard link gives the same content a second
  // name that may be.
  const auto identity = linked_identity(real);
  if (!identity) return false;
  bool exhausted = false;
  const auto other = other_name_below(*identity, guarded_roots(places, true), kOtherNamesLooked, exhausted, real);
  if (other && kept_from_reads(guard_of(fs::weakly_canonical(*other, ec), places))) return true;
  // A search cut short proves nothing, so the path is treated as kept.
  return exhausted;
}

std::vector<fs::path> paths_named(std::string_view command, const fs::path& cwd, const fs::path& home) {
  std::vector<fs::path> out;
  for (const std::string& word : words_of(command)) {
    // Options are not paths, and a word holding "://" is a URL.
    if (word.starts_with('-') || word.find("://") != std::string::npos) continue;
    fs::path path;
    if (auto expanded = expand_home(word, home)) {
      path = std::move(*expanded);
    } else if (word.starts_with('/')) {
      path = word;
    } else if (!word.starts_with('~') && !word.starts_with('$') && cwd.is_absolute()) {
      // Any bare word may be a file, the command's name included: "cat notes.txt" in /w gives
      // /w/cat and /w/notes.txt. Words with ~ or $ that expand_home did not expand are dropped, as
      // their value is not known here.
      path = cwd / word;
    } else {
      continue;
    }
    path = path.lexically_normal();
    // Compared after tidying, so "a" and "./a" are listed once.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

std::vector<fs::path> opened_by(std::string_view command, const fs::path& cwd, const fs::path& home) {
  std::vector<fs::path> out;
  for (fs::path& path : paths_named(command, cwd, home)) out.push_back(resolved_folder(path));
  // The working folder is added because a command can use it without naming it.
  if (cwd.is_absolute()) out.push_back(resolved_folder(cwd));
  return out;
}

}  // namespace velkor::guarded
