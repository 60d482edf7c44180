#pragma once
// The account token store: a JSON credential file beside the model configuration holding the signed-in
// accounts of segments in account storage (an `oauth` table with `account_ref`), one record per client
// identifier. Every reader and writer holds the store's own lock file ("<store>.lock", 0600) from open to
// drop, so threads and processes take turns; the file itself is 0600 and replaced atomically. Token
// values rest only in the vault's sealed form.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/oauth_login.hpp"
#include "utils/file_lock.hpp"
#include "utils/json.hpp"

namespace velkor::config::oauth_accounts {

using oauth::OAuthResult;
using oauth::OAuthValue;

// Longest wait for another holder of the store (a refresh holds it for one token request, at most 30 s).
inline constexpr std::chrono::milliseconds kAccountLockWait{30'000};

struct Account {
  std::string client_id;
  std::string subject;
  std::string email;
  std::string access_token;   // sealed
  std::string refresh_token;  // sealed
  std::string id_token;       // sealed
  std::string scope;
  std::int64_t expires_at = 0;
  Json saved_provider;  // null when none

  // Takes a token answer: the account changes only when it succeeds.
  [[nodiscard]] OAuthResult update(oauth::Tokens tokens, const std::filesystem::path& vault_key, std::int64_t now_secs);
};

struct Store {
  std::string host_id;
  std::vector<Account> accounts;

  Account* find(std::string_view client_id);
};

// The store's text (pretty JSON, two spaces, no newline at the end) and its strict reading; nothing when
// the text is not a store (the fuzz target's entry).
std::string encode_store(const Store& store);
std::optional<Store> decode_store(std::string_view text);

class LockedStore {
 public:
  // Opens `credential_file` in the configuration's folder, waiting at most `bound` for its lock.
  [[nodiscard]] static OAuthValue<LockedStore> open(const std::filesystem::path& config_path,
                                                    std::string_view credential_file,
                                                    std::chrono::milliseconds bound = kAccountLockWait);
  [[nodiscard]] OAuthResult save() const;

  Store& store() { return store_; }
  const Store& store() const { return store_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  LockedStore(SharedFileLock lock, std::filesystem::path path, Store store)
      : lock_(std::move(lock)), path_(std::move(path)), store_(std::move(store)) {}
  SharedFileLock lock_;
  std::filesystem::path path_;
  Store store_;
};

[[nodiscard]] OAuthValue<std::string> protect(std::string_view token, const std::filesystem::path& vault_key);
[[nodiscard]] OAuthValue<std::string> reveal(std::string_view stored, const std::filesystem::path& vault_key);

// Gives a client identifier's refresh token to the service and answers its token response.
using Refresher = std::function<OAuthValue<oauth::Tokens>(std::string_view client_id, std::string_view refresh_token)>;

// The account's access token, refreshed under the store's lock when within a minute of its expiry; a
// failure says whether only signing in again can mend it.
[[nodiscard]] std::expected<std::string, TokenFailure> fresh_account_token(
    const std::filesystem::path& config_path, std::string_view client_id, const ProviderOAuth& settings,
    const Refresher& refresher, const std::filesystem::path& vault_key, std::int64_t now_secs);
// As fresh_account_token, with the failure's text alone.
[[nodiscard]] OAuthValue<std::string> fresh_token_with(const std::filesystem::path& config_path,
                                                       std::string_view client_id, const ProviderOAuth& settings,
                                                       const Refresher& refresher,
                                                       const std::filesystem::path& vault_key, std::int64_t now_secs);

}  // namespace velkor::config::oauth_accounts
