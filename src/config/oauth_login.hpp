#pragma once
// One OAuth 2.0 authorization-code sign-in with PKCE (S256) and, when the segment asks for it, an OpenID
// Connect identity check; and the token-endpoint operations every sign-in shares (code exchange, refresh,
// scope check, an authorised JSON download). Nothing here knows of windows, files or the callback server.
//
// Network operations block their thread (each request is bounded by kOAuthRequestTimeout), so callers run
// them on the blocking pool. Failures are fixed English texts, passed on unchanged; they never carry the
// underlying transport or parser text, and never a token, code or verifier.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/provider_oauth.hpp"
#include "utils/json.hpp"

namespace velkor::net {
class HttpClient;
}

namespace velkor::config::oauth {

inline constexpr std::chrono::milliseconds kOAuthRequestTimeout{30'000};
// How far an ID token's `exp` may lie behind, and its `iat` ahead of, our clock.
inline constexpr std::int64_t kIdTokenLeewaySecs = 5;

using OAuthResult = std::expected<void, std::string>;
template <typename T>
using OAuthValue = std::expected<T, std::string>;
using FormFields = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::map<std::string, std::string>;

// The token endpoint's answer. Fields other than these are ignored.
struct Tokens {
  std::string access_token;
  std::string token_type = "Bearer";
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> scope;
  std::int64_t expires_in = 0;
};

// The claims of a verified ID token.
struct Identity {
  std::string sub;
  std::string nonce;
  std::optional<std::string> email;
  std::uint64_t iat = 0;
};

// What the code exchange gives: the tokens and, in OpenID Connect mode, the verified identity.
struct ExchangeResult {
  Tokens tokens;
  std::optional<Identity> identity;
};

// The redirect's client identifier (the configured one, or a newly issued one) and its code.
struct CallbackGrant {
  std::string client_id;
  std::string code;
};

// "Bearer".
std::string_view bearer();

// Every `placeholder` in `text` replaced by `value` ("{{nonce}}", "{{host_id}}").
std::string substitute_placeholder(std::string text, std::string_view placeholder, std::string_view value);

// The parts of an absolute URL the sign-in checks; nothing when it does not parse.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  bool has_credentials = false;  // a user name or password in the address
};
std::optional<UrlParts> url_parts(std::string_view url);

// Whether `url` may carry codes, verifiers or tokens: https, or plain http to a loopback host.
bool secure_endpoint(std::string_view url);

// application/x-www-form-urlencoded, as browsers write it: a space becomes '+'.
std::string form_encode(std::string_view text);
std::string form_encode(const FormFields& fields);
// The pairs of a query string ('+' is a space, %XX a byte; a repeated key keeps its last value), or
// nothing when a percent sign is not followed by two hex digits.
std::optional<QueryParams> form_decode(std::string_view query);

// The unpadded base64url SHA-256 of the verifier's bytes (43 characters).
std::string pkce_challenge(std::string_view code_verifier);
// 64 lowercase hex digits from two random UUIDs.
std::string random_hex64();

// Compared in constant time over the longer of the two lengths.
bool equal_secret(std::string_view a, std::string_view b);

class LoginAttempt {
 public:
  // A new attempt over its own copy of the settings; `expected_subject`, when given, must be the verified
  // identity's subject.
  [[nodiscard]] static OAuthValue<LoginAttempt> create(ProviderOAuth settings, std::string redirect_uri,
                                                       std::optional<std::string> expected_subject = std::nullopt);

  // Checks the redirect's parameters: the state first, then a refusal, the client identifier and the code.
  [[nodiscard]] OAuthValue<CallbackGrant> callback(const QueryParams& params) const;
  // Exchanges the code for tokens and, in OpenID Connect mode, verifies the identity against the key set.
  [[nodiscard]] OAuthValue<ExchangeResult> exchange(std::string_view client_id, std::string_view code) const;

  const ProviderOAuth& config() const { return config_; }
  const std::string& state() const { return state_; }
  const std::string& authorization_url() const { return authorization_url_; }
  const std::string& client_id() const { return config_.client_id; }
  const std::string& nonce() const { return nonce_; }
  const std::string& code_verifier() const { return code_verifier_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  const std::optional<std::string>& expected_subject() const { return expected_subject_; }

 private:
  LoginAttempt() = default;
  ProviderOAuth config_;
  std::string state_;
  std::string authorization_url_;
  std::string nonce_;
  std::string code_verifier_;
  std::string redirect_uri_;
  std::optional<std::string> expected_subject_;
};

// The HTTP client every operation here uses: no redirect followed, no proxy of its own.
[[nodiscard]] OAuthValue<std::shared_ptr<net::HttpClient>> http();

// POSTs the form (with the settings' extra token parameters appended) to the token endpoint.
[[nodiscard]] OAuthValue<Tokens> token_request(const net::HttpClient& client, const ProviderOAuth& settings,
                                               FormFields form);
// The token endpoint's body read as Tokens; nothing when it is not one (the fuzz target's entry).
std::optional<Tokens> parse_tokens(std::string_view body);
// Every required scope must be one of the granted ones (split at white space).
[[nodiscard]] OAuthResult require_scopes(const ProviderOAuth& settings, std::string_view granted);
// Verifies an RS256 ID token against the key set at `now_secs`.
[[nodiscard]] OAuthValue<Identity> verify_identity(std::string_view id_token, const Json& jwks, std::string_view issuer,
                                                   std::string_view client_id, std::string_view nonce,
                                                   std::int64_t now_secs);
// A refresh-token grant with the settings' token endpoint and extra parameters.
[[nodiscard]] OAuthValue<Tokens> refresh(const ProviderOAuth& settings, std::string_view client_id,
                                         std::string_view refresh_token);
// GETs a JSON document, with a bearer token when one is given; `ca_file` as ProviderOAuth's.
[[nodiscard]] OAuthValue<Json> get_json(const net::HttpClient& client, std::string_view url,
                                        std::optional<std::string_view> token = std::nullopt,
                                        std::string_view ca_file = {});

// POSTs an RFC 7009 revocation of a refresh token to `endpoint`; true only for a 200 answer.
bool revoke_refresh_token(const net::HttpClient& client, std::string_view endpoint, std::string_view client_id,
                          std::string_view refresh_token, std::string_view ca_file = {});

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t now_unix();
// a + b, held at the signed 64-bit limits.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace velkor::config::oauth
