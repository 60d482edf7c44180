#pragma once
// The tokens of a provider segment that signs in by OAuth, kept in its own `oauth` table (inline
// storage): reading the table, preparing a sign-in from it, storing what a sign-in returns, clearing it
// at sign-out (with the refresh token revoked at the issuer when it offers revocation), and handing out
// an access token refreshed first when it is within a minute of its expiry.
//
// Every token write holds the session lock file beside the configuration ("providers.oauth.lock") and
// then the configuration's write lock, in that order. Token values rest only in the vault's sealed form.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_loader.hpp"
#include "config/oauth_login.hpp"
#include "utils/file_lock.hpp"

namespace velkor::config::oauth {

// Longest wait for another process's token refresh or write; a refresh holds the lock for one token
// request (at most 30 s).
inline constexpr std::chrono::milliseconds kOAuthLockWait{30'000};
// A token is refreshed this long before its expiry.
inline constexpr std::int64_t kRefreshMarginSecs = 60;

// The location every stand-alone caller shares when it was handed none (the model clients' token
// source): the environment's vault key and one process-wide write lock.
const ConfigLocation& standalone_location();

// The segment's `oauth` table as read (tokens already unsealed), or nothing for any reason.
std::optional<ProviderOAuth> read_oauth_segment(const std::filesystem::path& config_path, std::string_view provider,
                                                const std::filesystem::path& vault_key = {});

// "<config without extension>.oauth.lock" beside the configuration.
std::filesystem::path session_lock_path(const std::filesystem::path& config_path);
// Waits at most `bound` for the session lock.
[[nodiscard]] OAuthValue<SharedFileLock> lock_session(const std::filesystem::path& config_path,
                                                      std::chrono::milliseconds bound = kOAuthLockWait);

// The refusal of a lock file another process kept past `bound`, or `open_failed_text` when it could not
// even be opened.
std::string lock_failure_text(const std::filesystem::path& lock_file, const VelkorError& error,
                              std::chrono::milliseconds bound, std::string_view open_failed_text);

// True while `access_token` may be used without a refresh at `now_secs`.
bool token_fresh(std::string_view access_token, std::optional<std::int64_t> expires_at, std::int64_t now_secs);

[[nodiscard]] OAuthValue<LoginAttempt> prepare_login(const ConfigLocation& where,
                                                     const std::filesystem::path& config_path,
                                                     std::string_view provider, std::string redirect_uri);

// Stores a sign-in's tokens, got with the settings `issued_by`: a new refresh token replaces the old one
// (none stores the empty text).
[[nodiscard]] OAuthResult write_oauth_session(const ConfigLocation& where, const std::filesystem::path& config_path,
                                              std::string_view provider, const ProviderOAuth& issued_by,
                                              std::string_view client_id, Tokens tokens, std::int64_t now_secs);

// True while `now` names the authorization and token servers of `issued_by`: tokens got from those are
// sent or refreshed only while the segment still names them.
bool same_servers(const ProviderOAuth& issued_by, const ProviderOAuth& now);

// The inline write; the caller holds the session lock. An absent expiry removes `expires_at`; a given
// client identifier replaces `client_id` and turns dynamic registration off. Tokens got with `issued_by`
// are refused when the table names other servers by the time they are written (an edit of the settings
// during a sign-in or a refresh); without it (a sign-out) nothing is checked.
[[nodiscard]] OAuthResult write_oauth_tokens_inner(const ConfigLocation& where,
                                                   const std::filesystem::path& config_path,
                                                   std::string_view provider, std::string_view access_token,
                                                   std::string_view refresh_token,
                                                   std::optional<std::int64_t> expires_at,
                                                   std::optional<std::string_view> client_id,
                                                   const ProviderOAuth* issued_by = nullptr);

// What a sign-out did at the issuer.
enum class Revocation : std::uint8_t {
  NotOffered,  // no refresh token, no issuer, or its discovery document names no revocation endpoint
  Confirmed,   // the revocation endpoint answered 200
  Failed,      // the endpoint could not be reached or refused
};

// Forgets the segment's tokens, then asks the issuer to revoke the refresh token (RFC 7009) when its
// discovery document names a revocation endpoint. A failed revocation does not fail the sign-out.
[[nodiscard]] OAuthValue<Revocation> clear_oauth_tokens(const ConfigLocation& where,
                                                        const std::filesystem::path& config_path,
                                                        std::string_view provider);

struct RefreshedTokens {
  bool has_expiry = false;
  std::int64_t expires_in = 0;
  std::string access_token;
  std::optional<std::string> refresh_token;
};
[[nodiscard]] OAuthValue<RefreshedTokens> refresh_tokens_blocking(const ProviderOAuth& settings);

// The segment's access token at `now_secs`, refreshed under the session lock when due.
[[nodiscard]] OAuthValue<std::string> ensure_fresh_oauth_token_at(const ConfigLocation& where,
                                                                  const std::filesystem::path& config_path,
                                                                  std::string_view provider, std::int64_t now_secs);

}  // namespace velkor::config::oauth
