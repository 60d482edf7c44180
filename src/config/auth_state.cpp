/*
 * Answers which kinds of authentication a provider has configured, and which provider was last
 * used with a model. The authentication flags are cached per configuration path and rebuilt when
 * the modification time of that file, or of a credential store it refers to, differs from the
 * recorded one. Lookup, freshness check and rebuild all happen under one lock. The last-model
 * lookup bypasses the cache and reads the file on each call.
 */
#include "config/auth_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "config/config_tree.hpp"
#include "core/bounded_json.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"
#include "utils/paths.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

// What one configuration file said, with the stamps it was read at.
struct AuthSnapshot {
  // Empty until a rebuild has completed with a readable stamp; is_fresh treats an empty value as
  // stale.
  std::optional<fs::file_time_type> config_time;
  // An empty stamp records that the store could not be stamped, typically because it did not
  // exist, so its later appearance counts as a change.
  std::map<fs::path, std::optional<fs::file_time_type>> credential_times;
  std::map<std::string, ProviderAuth> providers;
};

namespace {

using Stamp = std::optional<fs::file_time_type>;

bool is_fresh(const AuthSnapshot& snap, const Stamp& now) {
  if (!now || !snap.config_time || *now != *snap.config_time) return false;
  for (const auto& [path, recorded] : snap.credential_times) {
    // Two empty stamps compare equal, so a store that is still missing does not force a rebuild on
    // each call.
    if (file_stamp(path) != recorded) return false;
  }
  return true;
}

// The credential store must be a plain sibling of the configuration file: a name from the file must
// not lead the reader anywhere else.
std::optional<fs::path> credential_sibling(const fs::path& config_path, const toml::table& oauth) {
  const auto* name = oauth.get_as<std::string>("credential_file");
  if (name == nullptr) return std::nullopt;
  const std::string& text = name->get();
  // "tokens.json" becomes a path beside the configuration file; "../tokens.json", "a\b" and "c:x"
  // are refused for their separators.
  if (text.find_first_of("/:\\") != std::string::npos || !is_safe_path_component(text)) return std::nullopt;
  return config_path.parent_path() / text;
}

// Tells whether a non-empty token is stored for the account, not whether the service would still
// accept it. An unreadable or malformed store counts as no session.
bool store_has_session(const fs::path& store, const std::string& account_ref) {
  auto text = read_text_file(store);
  if (!text) return false;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return false;
  const auto accounts = doc->find("accounts");
  if (accounts == doc->end() || !accounts->is_array()) return false;
  for (const auto& account : *accounts) {
    if (!account.is_object()) continue;
    const auto client = account.find("client_id");
    if (client == account.end() || !client->is_string() || client->get<std::string>() != account_ref) continue;
    const auto token = account.find("access_token");
    // A matching account without a token does not end the search, since a later entry may have the
    // same client_id.
    if (token != account.end() && token->is_string() && !token->get<std::string>().empty()) return true;
  }
  return false;
}

void rebuild(AuthSnapshot& snap, const fs::path& config_path, const Stamp& now) {
  snap = AuthSnapshot{};
  auto tree = read_config_file(config_path);
  // Leaves config_time empty after the reset above, so a failed read is not cached and the next
  // call tries again.
  if (!tree) return;
  migrate_legacy(*tree);
  if (const auto* providers = tree->get_as<toml::array>("providers")) {
    for (const auto& element : *providers) {
      const auto* segment = element.as_table();
      if (segment == nullptr) continue;
      const auto* name = segment->get_as<std::string>("name");
      if (name == nullptr) continue;
      ProviderAuth flags;
      const auto* key = segment->get_as<std::string>("api_key");
      flags.api_key_set = key != nullptr && !key->get().empty();
      const toml::node* oauth = segment->get("oauth");
      // Any value under this key counts as configured, even one that is not a table.
      flags.oauth_configured = oauth != nullptr;
      if (oauth != nullptr) {
        const auto* table = oauth->as_table();
        const auto* account_ref = table != nullptr ? table->get_as<std::string>("account_ref") : nullptr;
        if (account_ref != nullptr) {
          if (auto store = credential_sibling(config_path, *table)) {
            // Stamped before the store is read: if it is replaced in between, the recorded time is
            // the older one and the next check rebuilds.
            snap.credential_times[*store] = file_stamp(*store);
            flags.session_available = store_has_session(*store, account_ref->get());
          }
        } else {
          flags.session_available = oauth_entry(element);
        }
      }
      // When two segments share a name, the later one wins.
      snap.providers.insert_or_assign(name->get(), flags);
    }
  }
  // Set last, and to the time taken before the read, so a change made during the rebuild shows up
  // as a newer stamp.
  snap.config_time = now;
}

}  // namespace

std::optional<fs::file_time_type> file_stamp(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

struct AuthStateCache::Impl {
  Locked<std::map<std::string, AuthSnapshot>> snapshots;
};

AuthStateCache::AuthStateCache() : impl_(std::make_unique<Impl>()) {}
AuthStateCache::~AuthStateCache() = default;

ProviderAuth AuthStateCache::provider_auth(const fs::path& config_path, std::string_view provider) {
  auto cache = impl_->snapshots.lock();
  // A new path gets an empty snapshot here, which is_fresh rejects. The reference is valid only
  // under the lock, so the flags are returned by value; other callers wait while files are read.
  AuthSnapshot& snap = (*cache)[config_path.string()];
  const Stamp now = file_stamp(config_path);
  if (!is_fresh(snap, now)) rebuild(snap, config_path, now);
  if (auto it = snap.providers.find(std::string(provider)); it != snap.providers.end()) return it->second;
  return {};
}

std::optional<std::string> load_last_model_provider(const fs::path& config_path, std::string_view model) {
  // A file being replaced can be briefly unreadable on some systems: retry a permission refusal twice.
  constexpr int kAttempts = 3;
  constexpr auto kRetryDelay = std::chrono::milliseconds(20);
  // Three attempts with two pauses of 20 ms add at most 40 ms of requested sleep. Errors other
  // than EACCES, such as a missing file, return at once.
  for (int attempt = 1;; ++attempt) {
    // Opened only to learn the errno; read_config_file then reads the file by its path.
    const int fd = ::open(config_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EACCES || attempt == kAttempts) return std::nullopt;
    std::this_thread::sleep_for(kRetryDelay);
  }
  auto tree = read_config_file(config_path);
  if (!tree) return std::nullopt;
  return last_model_provider_in(*tree, model);
}

std::optional<std::string> last_model_provider_in(const toml::table& root, std::string_view model) {
  const auto* last = root.get_as<toml::table>("last_model");
  if (last == nullptr) return std::nullopt;
  // The model is one whole key, not a dotted path: "m-1.5" is looked up as it stands. A value that
  // is not a string counts as absent.
  const auto* value = last->get_as<std::string>(model);
  if (value == nullptr) return std::nullopt;
  return value->get();
}

}  // namespace velkor::config
