/*
 * Decides whether a folder dropped on a page may be handed over, and says why not when it may not.
 * The folder is first compared as a whole with the home folder and the program's own folders, then
 * walked entry by entry until something in it gives a reason to refuse. The walk reads names, link
 * targets and entry types and asks the caller's rule about files; it opens no file for its
 * contents itself. Paths are resolved before they are compared, so that two spellings of one place
 * match.
 */
#include "browser_tools/dropped_folder.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "browser/chrome_finder.hpp"
#include "utils/local_places.hpp"
#include "utils/paths.hpp"

namespace velkor::browser_tools {
namespace {

namespace fs = std::filesystem;

// Names that hold private keys or vaults of keys wherever they lie.
constexpr std::array<std::string_view, 6> kKeyNames = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk",
                                                       "id_ed25519_sk"};
constexpr std::array<std::string_view, 9> kKeySuffixes = {".pem", ".key", ".p12", ".pfx", ".kdbx",
                                                          ".keystore", ".jks", ".gpg", ".asc"};

// Compares in lower case, so "Server.PEM" matches ".pem". The key names must match whole: "id_rsa"
// is caught, while the public half "id_rsa.pub" fits neither list.
bool key_file(const std::string& name) {
  std::string lower(name);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold in non-ASCII names.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::ranges::find(kKeyNames, lower) != kKeyNames.end()) return true;
  return std::ranges::any_of(kKeySuffixes, [&](std::string_view s) { return lower.ends_with(s); });
}

// weakly_canonical also accepts a path whose last parts do not exist yet, such as a data folder
// not created so far. On an error the path is merely tidied as text.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : real;
}

}  // namespace

std::vector<fs::path> program_own_folders() {
  std::vector<fs::path> out{config_dir(), velkor_data_dir(), browser::get_profile_dir()};
  if (const auto data = os_data_dir()) {
    out.push_back(*data / "velkor");
    out.push_back(*data / "Velkor");
  }
  return out;
}

std::optional<std::string> dropped_folder_refusal(const fs::path& real, std::string_view shown,
                                                  const DroppedFolderRules& rules) {
  const auto refused = [&](std::string why) {
    return fmt::format("'{}' is not handed to the page: {}. Drop the files themselves, or a folder that holds only them",
                       shown, why);
  };
  const fs::path home = rules.home.empty() ? fs::path() : resolved(rules.home);
  if (!home.empty() && real == home) return refused("it is the home folder");
  std::vector<fs::path> open;
  for (const fs::path& f : rules.open_folders) {
    if (!f.empty()) open.push_back(resolved(f));
  }
  // Tells whether a path lies in one of the open folders, which lifts the rule about the program's
  // own files for it.
  const auto opened = [&](const fs::path& p) {
    return std::ranges::any_of(open, [&](const fs::path& f) { return local_places::inside(p, f); });
  };
  std::vector<fs::path> own;
  for (const fs::path& f : rules.own_folders) {
    if (f.empty()) continue;
    own.push_back(resolved(f));
    // Both directions count, but the exception covers one. With own folder /d/velkor and open
    // folder /d/velkor/downloads, dropping /d/velkor/downloads/a passes here, /d/velkor/x is
    // refused, and so is /d, which contains the own folder.
    if ((local_places::inside(real, own.back()) && !opened(real)) || local_places::inside(own.back(), real)) {
      return refused("it holds the program's own files (settings, keys, the agent browser's profile)");
    }
  }
  std::error_code ec;
  // Without follow_directory_symlink the walk does not descend through links, so a link back to a
  // parent cannot make it loop.
  fs::recursive_directory_iterator it(real, fs::directory_options::none, ec);
  if (ec) return refused("it cannot be read (" + ec.message() + ")");
  std::size_t entries = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return refused("a folder inside it cannot be read (" + ec.message() + ")");
    const fs::path& path = it->path();
    const std::string below = path.lexically_relative(real).string();
    // Counted before the test: with a limit of 5000 the 5000th entry passes and the 5001st refuses
    // the folder.
    if (++entries > rules.max_entries) {
      return refused(fmt::format("it holds more than {} entries, more than is looked through", rules.max_entries));
    }
    // Entries directly in the dropped folder have depth 0, so with a limit of 16 the deepest
    // accepted entry has depth 15.
    if (it.depth() >= rules.max_depth) {
      return refused(fmt::format("it goes deeper than {} folders, deeper than is looked through", rules.max_depth));
    }
    const std::string name = path.filename().string();
    if (name.starts_with('.')) return refused(fmt::format("it holds the hidden entry '{}'", below));
    if (key_file(name)) return refused(fmt::format("it holds '{}', which looks like a key", below));
    const bool link = it->is_symlink(ec);
    // canonical fails on a link whose target does not exist, and such a link is refused like one
    // that leads outside. A link to a place inside the folder is accepted, as the walk meets that
    // target under its own name too.
    const fs::path target = link ? fs::canonical(path, ec) : path;
    if (link && (ec || !local_places::inside(target, real))) {
      return refused(fmt::format("its link '{}' leads out of the folder", below));
    }
    if (!opened(target) && std::ranges::any_of(own, [&](const fs::path& f) { return local_places::inside(target, f); })) {
      return refused(fmt::format("'{}' is one of the program's own files", below));
    }
    // is_directory follows links, so an accepted link to a folder also ends its checks here.
    if (it->is_directory(ec)) continue;
    if (!it->is_regular_file(ec)) return refused(fmt::format("'{}' is neither a file nor a folder", below));
    if (rules.file_rule) {
      if (auto why = rules.file_rule(target)) return refused(fmt::format("'{}' would be refused alone: {}", below, *why));
    }
  }
  return std::nullopt;
}

}  // namespace velkor::browser_tools
