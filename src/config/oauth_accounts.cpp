#include "config/oauth_accounts.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/config_loader.hpp"
#include "core/json_fields.hpp"
#include "config/oauth_store.hpp"
#include "config/token_refresh.hpp"
#include "core/strict_json.hpp"
#include "utils/fs.hpp"
#include "vault/vault.hpp"

namespace velkor::config::oauth_accounts {

namespace fs = std::filesystem;

namespace {

std::string fail_text(std::string_view text) { return std::string(text); }

using namespace json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// The credential file's records, in the order their keys are written. Every key but saved_provider must
// be there; a store missing any is refused whole.
constexpr auto kAccountRec = record<Account>(
    "Account", "struct Account", field<Text>("client_id", &Account::client_id), field<Text>("subject", &Account::subject),
    field<Text>("email", &Account::email), field<Text>("access_token", &Account::access_token),
    field<Text>("refresh_token", &Account::refresh_token), field<Text>("id_token", &Account::id_token),
    field<Text>("scope", &Account::scope), field<I64>("expires_at", &Account::expires_at),
    field<AnyJson>("saved_provider", &Account::saved_provider, Presence::Default));
constexpr auto kStoreRec = record<Store>("Store", "struct Store", field<Text>("host_id", &Store::host_id),
                                         field<List<Record<kAccountRec>>>("accounts", &Store::accounts));

// The single plain file name a segment may name as its credential file.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

Account* Store::find(std::string_view client_id) {
  for (Account& a : accounts) {
    if (a.client_id == client_id) return &a;
  }
  return nullptr;
}

std::string encode_store(const Store& store) { return ::velkor::records::write_record<kStoreRec>(store).dump(2); }

std::optional<Store> decode_store(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return std::nullopt;
  Store store;
  if (!read_record<kStoreRec>(*parsed, "", store)) return std::nullopt;
  return store;
}

OAuthValue<LockedStore> LockedStore::open(const fs::path& config_path, std::string_view credential_file,
                                          std::chrono::milliseconds bound) {
  if (!config_path.has_parent_path()) return std::unexpected(fail_text("Missing OAuth configuration directory"));
  if (!plain_file_name(credential_file)) return std::unexpected(fail_text("Invalid credential filename"));
  const fs::path path = config_path.parent_path() / fs::path(std::string(credential_file));
  fs::path lock_base = path;
  lock_base.replace_extension();
  auto lock = SharedFileLock::acquire(lock_base, bound);
  if (!lock) {
    return std::unexpected(oauth::lock_failure_text(SharedFileLock::lock_path(lock_base), lock.error(), bound,
                                                    "Could not open OAuth credential lock"));
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return LockedStore(std::move(*lock), path, Store{});
  auto text = read_text_file(path);
  if (!text) return std::unexpected(fail_text("Could not read OAuth credentials"));
  auto store = decode_store(*text);
  if (!store) return std::unexpected(fail_text("Invalid OAuth credential file; existing file was preserved"));
  return LockedStore(std::move(*lock), path, std::move(*store));
}

OAuthResult LockedStore::save() const {
  std::error_code ec;
  if (fs::exists(path_, ec)) {
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(fail_text("Could not protect OAuth credential file"));
  }
  std::string text;
  try {
    text = encode_store(store_);
  } catch (...) {
    return std::unexpected(fail_text("Could not encode OAuth credentials"));
  }
  if (auto written = write_provider_config(path_, text); !written) {
    return std::unexpected(fail_text("Could not save OAuth credentials"));
  }
  return {};
}

OAuthValue<std::string> protect(std::string_view token, const fs::path& vault_key) {
  if (token.empty()) return std::string();
  auto sealed = vault::encrypt_secret(token, vault_key);
  if (!sealed) return std::unexpected(fail_text("Could not protect OAuth credentials"));
  return std::move(*sealed);
}

OAuthValue<std::string> reveal(std::string_view stored, const fs::path& vault_key) {
  if (stored.empty()) return std::string();
  auto plain = vault::decrypt_secret(stored, vault_key);
  if (!plain) return std::unexpected(fail_text("Cannot decrypt OAuth credentials; sign in again"));
  return std::move(*plain);
}

OAuthResult Account::update(oauth::Tokens tokens, const fs::path& vault_key, std::int64_t now_secs) {
  if (tokens.expires_in < 1) return std::unexpected(fail_text("OAuth account token is missing a valid expiry"));
  Account next = *this;
  if (tokens.scope) next.scope = *tokens.scope;
  auto access = protect(tokens.access_token, vault_key);
  if (!access) return std::unexpected(std::move(access.error()));
  next.access_token = std::move(*access);
  if (tokens.refresh_token) {
    auto refresh = protect(*tokens.refresh_token, vault_key);
    if (!refresh) return std::unexpected(std::move(refresh.error()));
    next.refresh_token = std::move(*refresh);
  }
  if (tokens.id_token) {
    auto id = protect(*tokens.id_token, vault_key);
    if (!id) return std::unexpected(std::move(id.error()));
    next.id_token = std::move(*id);
  }
  next.expires_at = oauth::saturating_add(now_secs, tokens.expires_in);
  *this = std::move(next);
  return {};
}

std::expected<std::string, TokenFailure> fresh_account_token(const fs::path& config_path, std::string_view client_id,
                                                             const ProviderOAuth& settings, const Refresher& refresher,
                                                             const fs::path& vault_key, std::int64_t now_secs) {
  const auto passing = [](std::string text) { return std::unexpected(TokenFailure{.text = std::move(text)}); };
  const auto sign_in = [](std::string text) {
    return std::unexpected(TokenFailure{.text = std::move(text), .sign_in_needed = true});
  };
  auto opened = LockedStore::open(config_path, settings.credential_file);
  if (!opened) return passing(std::move(opened.error()));
  Account* account = opened->store().find(client_id);
  if (account == nullptr) return sign_in(fail_text("OAuth account not found"));
  if (auto scopes = oauth::require_scopes(settings, account->scope); !scopes) return sign_in(std::move(scopes.error()));
  auto access = reveal(account->access_token, vault_key);
  if (!access) return sign_in(std::move(access.error()));
  if (oauth::token_fresh(*access, account->expires_at, now_secs)) return std::move(*access);

  auto refresh_token = reveal(account->refresh_token, vault_key);
  if (!refresh_token) return sign_in(std::move(refresh_token.error()));
  if (refresh_token->empty()) return sign_in(fail_text("Sign in to continue"));
  auto answer = refresher(account->client_id, *refresh_token);
  if (!answer) return passing(std::move(answer.error()));
  if (auto updated = account->update(std::move(*answer), vault_key, now_secs); !updated) {
    return passing(std::move(updated.error()));
  }
  auto renewed = reveal(account->access_token, vault_key);
  if (!renewed) return passing(std::move(renewed.error()));
  if (auto saved = opened->save(); !saved) return passing(std::move(saved.error()));
  if (auto scopes = oauth::require_scopes(settings, account->scope); !scopes) return sign_in(std::move(scopes.error()));
  return std::move(*renewed);
}

OAuthValue<std::string> fresh_token_with(const fs::path& config_path, std::string_view client_id,
                                         const ProviderOAuth& settings, const Refresher& refresher,
                                         const fs::path& vault_key, std::int64_t now_secs) {
  auto token = fresh_account_token(config_path, client_id, settings, refresher, vault_key, now_secs);
  if (!token) return std::unexpected(std::move(token.error().text));
  return std::move(*token);
}

}  // namespace velkor::config::oauth_accounts

namespace velkor::config::oauth_accounts {
// The entry the model clients' token source calls (see token_refresh.hpp): the segment's own token
// endpoint refreshes.
[[nodiscard]] std::expected<std::string, TokenFailure> fresh_account_token(const fs::path& config_path,
                                                                          std::string_view account_ref,
                                                                          const ProviderOAuth& oauth,
                                                                          const fs::path& vault_key) {
  const Refresher refresher = [&oauth](std::string_view client_id, std::string_view refresh_token) {
    return oauth::refresh(oauth, client_id, refresh_token);
  };
  return fresh_account_token(config_path, account_ref, oauth, refresher, vault_key, oauth::now_unix());
}
}  // namespace velkor::config::oauth_accounts
