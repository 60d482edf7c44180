#pragma once
// A provider segment's sign-in table (`oauth`), the stored-credential step of the reader, and the token
// source through which a request to an OAuth provider gets its bearer token.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::config {

struct ConfigLocation;

struct ProviderOAuth {
  // While set, tokens come from the credential store named by credential_file, not from this table.
  std::optional<std::string> account_ref;
  std::string credential_file;
  std::map<std::string, std::string> extra_authorize_params;
  std::map<std::string, std::string> extra_token_params;
  bool verify_id_token = false;
  std::string jwks_url;
  std::string issuer;
  bool dynamic_client_registration = false;
  std::vector<std::string> required_scopes;
  std::string authorize_url;
  std::string token_url;
  std::string client_id;
  std::string scopes;
  bool use_pkce = true;
  std::optional<std::uint16_t> redirect_port;
  std::string access_token;   // may be in the stored-secret form in the file
  std::string refresh_token;  // likewise
  std::optional<std::int64_t> expires_at;  // whole seconds since the Unix epoch
  // A CA bundle the endpoints' certificates chain to instead of the system's; set only for the account
  // service's test builds, never read from or written to the file.
  std::string ca_file;

  // authorize_url, token_url and client_id all non-blank: enough to start a sign-in.
  bool config_complete() const;

  bool operator==(const ProviderOAuth&) const = default;
};

// Turns a stored credential into the one used on requests, in place: plain texts stay, sealed texts
// readable by the vault become plain, and a stored-secret text that cannot be read is emptied with a
// warning naming the provider and the credential (never the value). `vault_key` as decrypt_secret takes it.
void decrypt_credential_three_state(std::string& value, std::string_view provider, std::string_view label,
                                    const std::filesystem::path& vault_key);

// Why a token source gave no token: its text, and whether only the user's signing in (again) can give one
// (no sign-in kept, a lapsed token with nothing to renew it, an account gone or unreadable), so that asking
// again changes nothing. Any other failure (a refresh that did not get through, a busy store) may pass.
struct TokenFailure {
  std::string text;
  bool sign_in_needed = false;
};

// The credential of one OAuth segment as the client factory hands it over.
struct TokenSource {
  ProviderOAuth oauth;
  std::string provider_name;
  std::optional<std::filesystem::path> config_path;  // absent when the registry did not come from a file
  // The configuration the file belongs to: a refreshed token is written under its write lock, counted as
  // one of its edits and sealed with its key. Absent: the stand-alone location (the environment's key).
  std::shared_ptr<const ConfigLocation> where;

  // The access token, or why there is none. May block on file locks and network requests.
  [[nodiscard]] std::expected<std::string, TokenFailure> resolve() const;
  // As resolve(), with the current time (whole seconds since the epoch) given.
  [[nodiscard]] std::expected<std::string, TokenFailure> resolve_at(std::int64_t now_secs) const;
};

inline constexpr std::string_view kTokenExpiredText =
    "OAuth token expired; persistent credentials or a fresh in-memory token are required";

}  // namespace velkor::config
