/*
 * Keeps OAuth sign-ins on disk and hands out usable access tokens. A sign-in lives either in the
 * provider's own `oauth` table or, when the segment has an `account_ref`, in an account store
 * opened through `LockedStore`; preparing, saving and clearing each branch on that. A login goes
 * through `prepare_login` and ends in `write_oauth_session`, while `fresh_segment_token` refreshes
 * segment tokens later. Segment writes all end in `write_oauth_tokens_inner`, which takes no
 * session lock itself: its callers here hold the one from `lock_session`. Tokens are sealed with
 * the vault key before they are written.
 */
#include "config/oauth_store.hpp"

#include <fmt/format.h>

#include "config/config_rewrite.hpp"
#include "config/model_registry.hpp"
#include "config/oauth_accounts.hpp"
#include "config/token_refresh.hpp"
#include "core/texts.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "vault/vault.hpp"

namespace velkor::config::oauth {

namespace fs = std::filesystem;

namespace {

// `kParsePrefix` in `write_oauth_tokens_inner` spells this name out again, so the two have to
// change together.
constexpr std::string_view kFileName = "providers.toml";

// The vault's sealed form of a token; the empty token stays empty.
OAuthValue<std::string> protect(std::string_view token, const fs::path& vault_key) {
  // Emptiness has to survive sealing, because `token_fresh` and the refresh functions test for an
  // empty string to recognise a signed-out segment.
  if (token.empty()) return std::string();
  auto sealed = vault::encrypt_secret(token, vault_key);
  if (!sealed) return std::unexpected(std::string("Could not protect OAuth credentials"));
  return std::move(*sealed);
}

// The issuer's revocation endpoint from its discovery document, when it names one we may send a token to.
std::optional<std::string> revocation_endpoint(const net::HttpClient& client, std::string_view issuer) {
  // Trailing slashes are dropped so that joining the well-known path never doubles one; an issuer
  // ending in two slashes loses both.
  std::string url(issuer);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/.well-known/openid-configuration";
  auto discovery = get_json(client, url);
  if (!discovery || !discovery->is_object()) return std::nullopt;
  const auto endpoint = discovery->find("revocation_endpoint");
  if (endpoint == discovery->end() || !endpoint->is_string()) return std::nullopt;
  std::string found = endpoint->get<std::string>();
  if (!secure_endpoint(found)) return std::nullopt;
  return found;
}

// NotOffered means no revocation request was sent: there was no refresh token, no issuer, or no
// usable endpoint, which includes a discovery document that could not be fetched. Failed means the
// HTTP client could not be had or the revocation was not answered with 200.
Revocation revoke_at_issuer(const ProviderOAuth& settings, std::string_view refresh_token) {
  if (refresh_token.empty() || settings.issuer.empty()) return Revocation::NotOffered;
  auto client = http();
  if (!client) return Revocation::Failed;
  const auto endpoint = revocation_endpoint(**client, settings.issuer);
  if (!endpoint) return Revocation::NotOffered;
  return oauth::revoke_refresh_token(**client, *endpoint, settings.client_id, refresh_token) ? Revocation::Confirmed
                                                                                            : Revocation::Failed;
}

}  // namespace

// An error whose detail starts with "open lock file" gets the caller's own text, since nobody was
// holding the lock. Otherwise the message names the lock file without its directory and gives the
// bound in seconds: 2500 ms reads "2.5 s" and 30000 ms reads "30 s".
std::string lock_failure_text(const fs::path& lock_file, const VelkorError& error, std::chrono::milliseconds bound,
                              std::string_view open_failed_text) {
  if (error.detail().starts_with("open lock file")) return std::string(open_failed_text);
  return fmt::format("Could not lock OAuth credentials: {} stayed held by another process for {:g} s",
                     lock_file.filename().string(), static_cast<double>(bound.count()) / 1000.0);
}

// One default-built location shared by all callers; it is created on first use, and the reference
// stays valid until the program exits.
const ConfigLocation& standalone_location() {
  static const ConfigLocation location;
  return location;
}

// Nothing comes back for a path that is not valid UTF-8, a configuration that does not load, an
// unknown provider, or a segment without OAuth settings, and callers cannot tell these apart. The
// result is a copy, because the registry that owns the segment ends with this function.
std::optional<ProviderOAuth> read_oauth_segment(const fs::path& config_path, std::string_view provider,
                                                const fs::path& vault_key) {
  const std::string text = config_path.string();
  if (!is_valid_utf8(text)) return std::nullopt;
  auto registry = ModelRegistry::from_toml(text, vault_key);
  if (!registry) return std::nullopt;
  const ProviderConfig* segment = registry->provider_named(provider);
  if (segment == nullptr || !segment->oauth) return std::nullopt;
  return *segment->oauth;
}

// For `providers.toml` the lock is derived from the base `providers.oauth`. `lock_session` must
// build the same base, or its error text would name a different file from the one it locks.
fs::path session_lock_path(const fs::path& config_path) {
  fs::path base = config_path;
  base.replace_extension("oauth");
  return SharedFileLock::lock_path(base);
}

// The lock is moved out to the caller, who must keep the returned object alive for the whole
// read-and-write it protects.
OAuthValue<SharedFileLock> lock_session(const fs::path& config_path, std::chrono::milliseconds bound) {
  fs::path base = config_path;
  base.replace_extension("oauth");
  auto lock = SharedFileLock::acquire(base, bound);
  if (!lock) {
    return std::unexpected(lock_failure_text(session_lock_path(config_path), lock.error(), bound, "Could not open OAuth lock"));
  }
  return std::move(*lock);
}

// A token without a known expiry is never fresh, so it leads to a refresh. The margin ends
// freshness early: with an expiry of 1000 and a margin of 60, the token passes at 939 and fails at
// 940. The saturating sum keeps an extreme expiry from overflowing.
bool token_fresh(std::string_view access_token, std::optional<std::int64_t> expires_at, std::int64_t now_secs) {
  if (access_token.empty() || !expires_at) return false;
  return now_secs < saturating_add(*expires_at, -kRefreshMarginSecs);
}

OAuthValue<LoginAttempt> prepare_login(const ConfigLocation& where, const fs::path& config_path,
                                       std::string_view provider, std::string redirect_uri) {
  auto settings = read_oauth_segment(config_path, provider, where.vault_key);
  if (!settings) return std::unexpected(std::string("OAuth configuration not found"));
  // Without an account there is no known subject to hold the sign-in to, so none is passed.
  if (!settings->account_ref) return LoginAttempt::create(std::move(*settings), std::move(redirect_uri));
  std::string subject;
  {
    auto opened = oauth_accounts::LockedStore::open(config_path, settings->credential_file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The placeholder is filled in on this local copy before the attempt is created from it; the
    // configuration file keeps `{{host_id}}` as written.
    for (auto& [key, value] : settings->extra_authorize_params) {
      value = substitute_placeholder(std::move(value), "{{host_id}}", opened->store().host_id);
    }
    const oauth_accounts::Account* account = opened->store().find(*settings->account_ref);
    if (account == nullptr) return std::unexpected(std::string("OAuth account not found"));
    // Copied because `account` points into the store, which is closed at the end of this block.
    subject = account->subject;
  }
  // Only the account's own identity may complete this sign-in.
  return LoginAttempt::create(std::move(*settings), std::move(redirect_uri), std::move(subject));
}

// Compares origins only, so a changed path on the same server still passes, and white space around
// a configured address does not count. Both addresses must match: tokens from one server are not
// to be stored beside the addresses of another.
bool same_servers(const ProviderOAuth& issued_by, const ProviderOAuth& now) {
  return net::same_origin(trim_white_space(issued_by.authorize_url), trim_white_space(now.authorize_url)) &&
         net::same_origin(trim_white_space(issued_by.token_url), trim_white_space(now.token_url));
}

OAuthResult write_oauth_session(const ConfigLocation& where, const fs::path& config_path, std::string_view provider,
                                const ProviderOAuth& issued_by, std::string_view client_id, Tokens tokens,
                                std::int64_t now_secs) {
  const auto settings = read_oauth_segment(config_path, provider, where.vault_key);
  if (settings && !same_servers(issued_by, *settings)) return std::unexpected(render(TextCode::OauthServerChanged));
  if (settings && settings->account_ref) {
    // For an account the client identifier is the account reference itself, so a different one
    // would put the tokens under another account.
    if (client_id != *settings->account_ref) {
      return std::unexpected(std::string("OAuth callback changed the selected account"));
    }
    auto opened = oauth_accounts::LockedStore::open(config_path, settings->credential_file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    oauth_accounts::Account* account = opened->store().find(client_id);
    if (account == nullptr) return std::unexpected(std::string("OAuth account not found"));
    // The update changes the store in memory; `save` is reached only when it succeeded.
    if (auto updated = account->update(std::move(tokens), where.vault_key, now_secs); !updated) return updated;
    return opened->save();
  }
  auto lock = lock_session(config_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::optional<std::int64_t> expiry;
  // An `expires_in` of 0 or less leaves the expiry unset. With `now_secs` at 1000 and `expires_in`
  // at 3600, 4600 is stored.
  if (tokens.expires_in >= 1) expiry = saturating_add(now_secs, tokens.expires_in);
  return write_oauth_tokens_inner(where, config_path, provider, tokens.access_token,
                                  tokens.refresh_token.value_or(std::string()), expiry, client_id, &issued_by);
}

// Callers hold the session lock. An absent `expires_at` removes the stored one, while an absent
// `client_id` leaves the stored identifier alone.
OAuthResult write_oauth_tokens_inner(const ConfigLocation& where, const fs::path& config_path,
                                     std::string_view provider, std::string_view access_token,
                                     std::string_view refresh_token, std::optional<std::int64_t> expires_at,
                                     std::optional<std::string_view> client_id, const ProviderOAuth* issued_by) {
  // Both tokens are sealed before the rewrite starts, so a vault failure returns with the
  // configuration untouched.
  auto sealed_access = protect(access_token, where.vault_key);
  if (!sealed_access) return std::unexpected(std::move(sealed_access.error()));
  auto sealed_refresh = protect(refresh_token, where.vault_key);
  if (!sealed_refresh) return std::unexpected(std::move(sealed_refresh.error()));

  const RewritePolicy policy{.missing_is_empty = true, .read_name = kFileName, .write_name = kFileName};
  auto written = rewrite_config(where, config_path, policy, [&](toml::table& root) -> std::expected<bool, std::string> {
    toml::table* segment = nullptr;
    // A missing or empty `providers` array leaves `segment` null and ends in the missing-segment
    // error; no provider entry is invented here.
    if (auto* providers = root.get_as<toml::array>("providers"); providers != nullptr && !providers->empty()) {
      segment = first_segment(root, provider);
    }
    if (segment == nullptr) return std::unexpected(render(TextCode::ProviderSegmentMissing, {provider}));
    if (!segment->contains("oauth")) segment->insert_or_assign("oauth", toml::table{});
    auto* table = segment->get_as<toml::table>("oauth");
    // An `oauth` key holding something other than a table is reported rather than overwritten.
    if (table == nullptr) return std::unexpected(render(TextCode::OauthSegmentNotTable, {provider}));
    // Checked against the table about to be changed, because the file may have been edited since
    // the caller read its settings. An address missing from the table is compared as an empty
    // string.
    if (issued_by != nullptr) {
      ProviderOAuth named;
      if (const auto* url = table->get_as<std::string>("authorize_url")) named.authorize_url = url->get();
      if (const auto* url = table->get_as<std::string>("token_url")) named.token_url = url->get();
      if (!same_servers(*issued_by, named)) return std::unexpected(render(TextCode::OauthServerChanged));
    }
    // A sign-in stores the identifier its tokens belong to and turns dynamic registration off, so
    // that this identifier stays in use. Refresh and sign-out pass none and leave both keys alone.
    if (client_id) {
      table->insert_or_assign("client_id", std::string(*client_id));
      table->insert_or_assign("dynamic_client_registration", false);
    }
    table->insert_or_assign("access_token", *sealed_access);
    table->insert_or_assign("refresh_token", *sealed_refresh);
    // Erasing matters: an old expiry left beside a new token would be read as that token's own.
    if (expires_at) table->insert_or_assign("expires_at", *expires_at);
    else table->erase("expires_at");
    return true;
  });
  if (!written) {
    // The parser's complaint in the wording the settings page shows for this file.
    constexpr std::string_view kParsePrefix = "parse providers.toml failed: ";
    // Only the parser's part after the prefix goes into the rendered text; other errors pass
    // through unchanged.
    if (written.error().starts_with(kParsePrefix)) {
      return std::unexpected(render(TextCode::ProvidersFileParseFailed, {std::string_view(written.error()).substr(kParsePrefix.size())}));
    }
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

OAuthValue<Revocation> clear_oauth_tokens(const ConfigLocation& where, const fs::path& config_path,
                                          std::string_view provider) {
  const auto settings = read_oauth_segment(config_path, provider, where.vault_key);
  if (settings && settings->account_ref) {
    auto opened = oauth_accounts::LockedStore::open(config_path, settings->credential_file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    oauth_accounts::Account* account = opened->store().find(*settings->account_ref);
    if (account == nullptr) return std::unexpected(std::string("OAuth account not found"));
    // Read before the fields are cleared, since revocation needs it afterwards. A token that
    // cannot be revealed becomes empty, so the local sign-out still goes ahead and no revocation
    // is sent.
    auto refresh_token = oauth_accounts::reveal(account->refresh_token, where.vault_key).value_or(std::string());
    account->access_token.clear();
    account->refresh_token.clear();
    account->id_token.clear();
    account->expires_at = 0;
    // A failed save returns before the issuer is contacted.
    if (auto saved = opened->save(); !saved) return std::unexpected(std::move(saved.error()));
    ProviderOAuth revoking = *settings;
    // The account reference serves as client identifier, matching the check in
    // `write_oauth_session`.
    revoking.client_id = *settings->account_ref;
    return revoke_at_issuer(revoking, refresh_token);
  }
  {
    auto lock = lock_session(config_path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Empty tokens and no expiry blank the stored session; the client identifier stays for the
    // next sign-in.
    if (auto cleared = write_oauth_tokens_inner(where, config_path, provider, "", "", std::nullopt, std::nullopt);
        !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  // The local copy is gone whatever the issuer says; the request runs outside the locks.
  if (!settings) return Revocation::NotOffered;
  // `settings` was read before the clearing, so it still holds the old refresh token.
  return revoke_at_issuer(*settings, settings->refresh_token);
}

OAuthValue<RefreshedTokens> refresh_tokens_blocking(const ProviderOAuth& settings) {
  if (settings.refresh_token.empty()) return std::unexpected(render(TextCode::OauthNotSignedIn));
  auto answer = refresh(settings, settings.client_id, settings.refresh_token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The refresh token stays optional so that the caller can tell "not replaced" from a new value.
  return RefreshedTokens{.has_expiry = answer->expires_in > 0,
                         .expires_in = answer->expires_in,
                         .access_token = std::move(answer->access_token),
                         .refresh_token = std::move(answer->refresh_token)};
}

// Reading, refreshing and writing all happen under one session lock, so two callers do not spend
// the same refresh token at once. `sign_in_needed` is set only when settings or a refresh token
// are missing; lock, network and write failures carry just their text.
std::expected<std::string, TokenFailure> fresh_segment_token(const ConfigLocation& where, const fs::path& config_path,
                                                             std::string_view provider, std::int64_t now_secs) {
  const auto passing = [](std::string text) { return std::unexpected(TokenFailure{.text = std::move(text)}); };
  const auto sign_in = [](TextCode code) {
    return std::unexpected(TokenFailure{.text = render(code), .sign_in_needed = true});
  };
  auto lock = lock_session(config_path);
  if (!lock) return passing(std::move(lock.error()));
  // Read under the lock: a caller that waited while another refreshed finds the new token here.
  const auto settings = read_oauth_segment(config_path, provider, where.vault_key);
  if (!settings) return sign_in(TextCode::OauthNotSetUp);
  if (token_fresh(settings->access_token, settings->expires_at, now_secs)) return settings->access_token;
  if (settings->refresh_token.empty()) return sign_in(TextCode::OauthNotSignedIn);

  auto refreshed = refresh_tokens_blocking(*settings);
  if (!refreshed) return passing(std::move(refreshed.error()));
  // A token endpoint may omit the refresh token when the old one stays valid; writing an empty one
  // instead would sign the user out.
  const std::string refresh_token = refreshed->refresh_token.value_or(settings->refresh_token);
  std::optional<std::int64_t> expiry;
  if (refreshed->has_expiry) expiry = saturating_add(now_secs, refreshed->expires_in);
  // Passing the settings used for the refresh makes the write fail if the segment has since been
  // pointed at other servers.
  if (auto written = write_oauth_tokens_inner(where, config_path, provider, refreshed->access_token, refresh_token,
                                              expiry, std::nullopt, &*settings);
      !written) {
    return passing(std::move(written.error()));
  }
  VLOG_INFO("[oauth] {} 的访问令牌已刷新", provider);
  // Reached only once the new tokens are on disk.
  return std::move(refreshed->access_token);
}

// Drops `sign_in_needed` for callers that want only the text.
OAuthValue<std::string> ensure_fresh_oauth_token_at(const ConfigLocation& where, const fs::path& config_path,
                                                    std::string_view provider, std::int64_t now_secs) {
  auto token = fresh_segment_token(where, config_path, provider, now_secs);
  if (!token) return std::unexpected(std::move(token.error().text));
  return std::move(*token);
}

}  // namespace velkor::config::oauth
