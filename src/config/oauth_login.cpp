/*
 * Runs the client side of an OAuth authorization-code sign-in, with optional PKCE and ID-token
 * checks. LoginAttempt::create draws the state, nonce and verifier and builds the browser URL;
 * callback matches the redirect against that state and yields a client ID and code; exchange
 * trades them for tokens and, when configured, checks the signed identity against the provider's
 * key set. All three steps must use the same attempt, because the secrets live in it. Requests are
 * sent only after secure_endpoint accepts their URL, and failures of the sign-in steps come back
 * as error text.
 */
#include "config/oauth_login.hpp"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "utils/ascii.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::config::oauth {

namespace {

constexpr std::string_view kInsecureEndpointText =
    "OAuth endpoints must use https (plain http is allowed only on loopback)";
// Token and key-set answers are small; a larger body is refused instead of buffered.
constexpr std::size_t kOAuthBodyLimit = std::size_t{1} << 20;

// Fields that create writes itself. "nonce" is not among them, because create accepts a configured
// nonce parameter and fills its placeholder instead of adding its own.
constexpr std::array<std::string_view, 7> kReservedAuthorizeKeys = {
    "state", "scope", "client_id", "redirect_uri", "response_type", "code_challenge", "code_challenge_method"};
// Fields that the code exchange or the refresh puts in the form. An extra parameter with one of
// these names is refused, as it would send the field twice.
constexpr std::array<std::string_view, 6> kReservedTokenKeys = {"code",         "client_id",     "grant_type",
                                                                "redirect_uri", "code_verifier", "refresh_token"};

template <std::size_t N>
bool reserved(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string fail_text(std::string_view text) { return std::string(text); }

// Lets a unique_ptr own the curl URL handle, so that the early returns in parse_url and create
// release it.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Copies one part out of a parsed URL. A part the URL does not have makes curl return an error
// code, which becomes nullopt here; url_parts relies on that to tell whether a user or password is
// present.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  // curl allocates the text, so it is copied and then released with curl_free rather than free or
  // delete.
  std::string out(text);
  curl_free(text);
  return out;
}

// Returns null when the text is no absolute URL curl accepts. With no flags set, curl neither
// guesses a missing scheme nor takes one it does not support.
CurlUrl parse_url(std::string_view text) {
  CurlUrl url(curl_url());
  if (!url) return nullptr;
  // curl needs a NUL-terminated string, which a string_view does not promise.
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

// Encodes without padding, as PKCE and JWT expect. A 32-byte SHA-256 digest gives ten full groups
// (40 characters) and two bytes left over (3 more), 43 in all, which is also what the reserve
// computes: (32 * 4 + 2) / 3 = 43.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over holds 8 bits and needs two characters; the low 4 bits of the second are
  // zero. Two bytes left over need three characters, with 2 zero bits at the end.
  if (size - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Unpadded base64url (RFC 4648 section 5); nothing on any other character or a dangling sextet.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // acc collects sextets and bits counts the low ones not yet written out. Older bits shift off
  // the top of the unsigned value, which does no harm because at most the low 12 are ever read.
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Two characters leave 4 spare bits and three leave 2, both normal endings. A single extra
  // character leaves 6, which cannot form a byte, so the text is refused.
  if (bits >= 6) return std::nullopt;
  return out;
}

// Decodes one JWT part, header or claims. Anything but a JSON object is refused, so callers can
// use find on the result without checking its type.
std::optional<Json> decode_json_segment(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto parsed = parse_bounded_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// curl reports an IPv6 host with its brackets, hence both spellings of the IPv6 loopback. Only the
// name is compared without regard to case. Other addresses of the 127 block do not count as
// loopback.
bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" || ascii::iequals(host, "localhost");
}

// Absent and null both give nullopt and leave ok alone; a value of another type clears it. The
// flag is never set back to true, so a caller can pass the same one through several calls and test
// it once at the end.
std::optional<std::string> optional_text(const Json& object, const char* key, bool& ok) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

// Builds a public key from the JWK's modulus and exponent, or returns null if a field is missing,
// empty or not base64url. Both are big-endian unsigned numbers, the form BN_bin2bn reads: the
// common exponent "AQAB" decodes to the bytes 1, 0, 1, which is 65537.
EvpKey rsa_key_from_jwk(const Json& jwk) {
  if (!jwk.is_object()) return nullptr;
  const auto kty = jwk.find("kty");
  const auto n = jwk.find("n");
  const auto e = jwk.find("e");
  if (kty == jwk.end() || !kty->is_string() || kty->get<std::string>() != "RSA") return nullptr;
  if (n == jwk.end() || !n->is_string() || e == jwk.end() || !e->is_string()) return nullptr;
  const auto n_bytes = base64url_decode(n->get<std::string>());
  const auto e_bytes = base64url_decode(e->get<std::string>());
  if (!n_bytes || !e_bytes || n_bytes->empty() || e_bytes->empty()) return nullptr;

  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n_bytes->data()), static_cast<int>(n_bytes->size()), nullptr),
      &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e_bytes->data()), static_cast<int>(e_bytes->size()), nullptr),
      &BN_free);
  if (!bn_n || !bn_e) return nullptr;
  // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param copies them out, so
  // bn_n and bn_e must still be alive at that call.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                  &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   &EVP_PKEY_CTX_free);
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  // Starting from null makes OpenSSL allocate the key; the returned EvpKey then owns it.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return EvpKey(key);
}

// Verifies an RSA signature with SHA-256 over the exact bytes received. OpenSSL's default RSA
// padding, PKCS #1 v1.5, is the one RS256 names, so none is set here.
bool rs256_valid(EVP_PKEY* key, std::string_view signing_input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // Only 1 means a match. A mismatch gives 0 and some errors give a negative number, which would
  // count as true if the result were used as a bool.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

// Reads a numeric claim as whole seconds; a missing or non-numeric one gives nullopt. Unsigned
// values above the int64 range are held at its maximum instead of wrapping to a negative time.
std::optional<std::int64_t> integer_claim(const Json& claims, const char* key) {
  const auto it = claims.find(key);
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Numeric dates may carry a fraction; whole seconds are what is compared.
    const double v = it->get<double>();
    // Converting a double outside the int64 range is undefined, so the bounds stay just inside it.
    // Writing the test as a negation also refuses NaN, for which both comparisons are false.
    if (!(v > -9.2e18 && v < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// The audience may be one string or an array of them. In an array one matching entry is enough,
// and entries that are not strings are skipped.
bool audience_holds(const Json& claims, std::string_view client_id) {
  const auto aud = claims.find("aud");
  if (aud == claims.end()) return false;
  if (aud->is_string()) return aud->get<std::string>() == client_id;
  if (!aud->is_array()) return false;
  return std::any_of(aud->begin(), aud->end(),
                     [&](const Json& item) { return item.is_string() && item.get<std::string>() == client_id; });
}

// The HttpError of a request that got an answer: its status, or 0 for a transport failure.
int failed_status(const net::HttpError& error) {
  return error.kind() == net::HttpErrorKind::Status ? error.status_code() : 0;
}

net::HttpOptions request_options(std::string_view ca_file) {
  net::HttpOptions options;
  options.ca_file = std::string(ca_file);
  options.total_timeout = kOAuthRequestTimeout;
  options.connect_timeout = kOAuthRequestTimeout;
  // secure_endpoint has checked only the URL given. Following a redirect could carry the form or
  // the bearer token to a host that was never checked, so a 3xx answer ends as a failed status
  // instead.
  options.follow_redirects = false;
  options.max_body_bytes = kOAuthBodyLimit;
  options.proxy_from_environment = true;
  return options;
}

}  // namespace

std::string_view bearer() { return "Bearer"; }

// Replaces each occurrence from left to right. The search resumes after the inserted value, so a
// value that itself contains the placeholder is not expanded again and the loop ends.
std::string substitute_placeholder(std::string text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// Gives nullopt for text that does not parse; a part missing from a parsed URL becomes an empty
// string. The scheme is lowered so that callers can compare it directly.
std::optional<UrlParts> url_parts(std::string_view text) {
  CurlUrl url = parse_url(text);
  if (!url) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii::lower(url_part(url.get(), CURLUPART_SCHEME).value_or(std::string()));
  parts.host = url_part(url.get(), CURLUPART_HOST).value_or(std::string());
  parts.has_credentials =
      url_part(url.get(), CURLUPART_USER).has_value() || url_part(url.get(), CURLUPART_PASSWORD).has_value();
  return parts;
}

// Accepts https to any host and plain http only to a loopback host; a URL that does not parse is
// refused. Code that sends a request calls this first, so a new request must do the same.
bool secure_endpoint(std::string_view text) {
  const auto parts = url_parts(text);
  if (!parts) return false;
  return parts->scheme == "https" || (parts->scheme == "http" && loopback_host(parts->host));
}

// Asks the provider to revoke a refresh token. False covers a refused endpoint, a transport
// failure and any status but 200, so the caller cannot tell these apart.
bool revoke_refresh_token(const net::HttpClient& client, std::string_view endpoint, std::string_view client_id,
                          std::string_view refresh_token, std::string_view ca_file) {
  if (!secure_endpoint(endpoint)) return false;
  const FormFields form{{"token", std::string(refresh_token)},
                        {"token_type_hint", "refresh_token"},
                        {"client_id", std::string(client_id)}};
  auto answer = client.send({.method = "POST",
                             .url = std::string(endpoint),
                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                             .body = form_encode(form)},
                            request_options(ca_file));
  return answer && answer->status == 200;
}

// Encodes for a form body or query: a space becomes a plus sign, and bytes outside letters, digits
// and * - . _ become %XX in upper-case hex. "a b~" gives "a+b%7E".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // char may be signed, and a negative value shifted right by 4 would index before the start of
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (ascii::is_alnum(ch)) out += ch;
    else if (c == '*' || c == '-' || c == '.' || c == '_') out += ch;
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // After the first field out holds at least "=", even if name and value are empty, so testing
    // for an empty string puts the separator in the right places.
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// Splits on "&" and then on the first "=", so "a=b=c" gives a the value "b=c" and a bare "a" gets
// an empty value. Empty pairs are skipped, the last of several equal names wins, and one part that
// fails to decode rejects the whole query.
std::optional<QueryParams> form_decode(std::string_view query) {
  auto decode = [](std::string_view part) { return net::percent_decode(part, true); };
  QueryParams params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    params.insert_or_assign(std::move(*key), std::move(*value));
  }
  return params;
}

// The S256 challenge: the base64url form of the verifier's SHA-256 digest, always 43 characters.
// Returns an empty string if the digest cannot be computed.
std::string pkce_challenge(std::string_view code_verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(code_verifier.data(), code_verifier.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return base64url(digest.data(), size);
}

// Joins two UUIDs without their dashes, 32 hex digits each, into 64. That length also suits a PKCE
// verifier, which must have 43 to 128 characters, and hex digits need no escaping in a URL.
std::string random_hex64() {
  std::string out;
  out.reserve(64);
  for (int i = 0; i < 2; ++i) {
    for (const char c : new_uuid_v4()) {
      if (c != '-') out += c;
    }
  }
  return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
  // The length is not secret (every value here is 64 digits); the content is.
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies. Empty views are handled
  // before it, since their data pointer may be null; two empty values count as equal, so the
  // expected secret must not be empty.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Checks the settings and builds the authorization URL. Problems that can be seen in the settings
// fail here, before the user is sent to the browser, and no attempt is returned then.
OAuthValue<LoginAttempt> LoginAttempt::create(ProviderOAuth settings, std::string redirect_uri,
                                              std::optional<std::string> expected_subject) {
  LoginAttempt attempt;
  attempt.state_ = random_hex64();
  attempt.nonce_ = random_hex64();
  attempt.code_verifier_ = random_hex64();

  // Parsed before the https check so that a malformed URL gets its own message rather than the one
  // about insecure endpoints.
  CurlUrl url = parse_url(settings.authorize_url);
  if (!url) return std::unexpected(fail_text("Invalid OAuth authorization URL"));
  if (!secure_endpoint(settings.authorize_url) || !secure_endpoint(settings.token_url)) {
    return std::unexpected(fail_text(kInsecureEndpointText));
  }

  FormFields query{{"response_type", "code"},
                   {"client_id", settings.client_id},
                   {"redirect_uri", redirect_uri},
                   {"state", attempt.state_}};
  if (!settings.scopes.empty()) query.emplace_back("scope", settings.scopes);
  if (settings.use_pkce) {
    query.emplace_back("code_challenge", pkce_challenge(attempt.code_verifier_));
    query.emplace_back("code_challenge_method", "S256");
  }
  // Extra parameters are appended after the protocol fields, so a reserved name would appear twice
  // and leave the choice to the provider. A value may contain {{nonce}}, which becomes this
  // attempt's nonce.
  for (const auto& [key, value] : settings.extra_authorize_params) {
    if (reserved(kReservedAuthorizeKeys, key)) {
      return std::unexpected(fail_text("OAuth extra parameters cannot replace protocol fields"));
    }
    query.emplace_back(key, substitute_placeholder(value, "{{nonce}}", attempt.nonce_));
  }
  if (settings.verify_id_token) {
    if (settings.issuer.empty() || settings.jwks_url.empty()) {
      return std::unexpected(fail_text("OIDC requires issuer and JWKS URL"));
    }
    if (!secure_endpoint(settings.issuer) || !secure_endpoint(settings.jwks_url)) {
      return std::unexpected(fail_text(kInsecureEndpointText));
    }
    // A configured nonce parameter was already added by the loop above, so a second one is not
    // sent. verify_identity later compares the token with nonce_, so a configured value must be
    // the bare placeholder for that check to pass.
    if (!settings.extra_authorize_params.contains("nonce")) query.emplace_back("nonce", attempt.nonce_);
  }

  // The configured URL may bring its own query, which is kept in front: "tenant=a" becomes
  // "tenant=a&response_type=code&..." and so on.
  std::string full_query = url_part(url.get(), CURLUPART_QUERY).value_or(std::string());
  if (!full_query.empty()) full_query += '&';
  full_query += form_encode(query);
  // Flags of 0 tell curl to take the query as it is. It is already encoded, and encoding it again
  // would turn each "%" into "%25".
  if (curl_url_set(url.get(), CURLUPART_QUERY, full_query.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(fail_text("Invalid OAuth authorization URL"));
  }
  auto serialized = url_part(url.get(), CURLUPART_URL);
  if (!serialized) return std::unexpected(fail_text("Invalid OAuth authorization URL"));

  // The arguments are moved only now, because the steps above still read settings and
  // redirect_uri.
  attempt.authorization_url_ = std::move(*serialized);
  attempt.config_ = std::move(settings);
  attempt.redirect_uri_ = std::move(redirect_uri);
  attempt.expected_subject_ = std::move(expected_subject);
  return attempt;
}

// Turns the redirect's parameters into a client ID and code. The state is compared first, so a
// redirect that does not belong to this attempt is reported as a mismatch even if it also carries
// an error or a code.
OAuthValue<CallbackGrant> LoginAttempt::callback(const QueryParams& params) const {
  const auto state = params.find("state");
  if (params.empty() || state == params.end() || !equal_secret(state->second, state_)) {
    return std::unexpected(fail_text("OAuth callback state mismatch"));
  }
  if (params.contains("error")) return std::unexpected(fail_text("OAuth authorization was declined"));

  CallbackGrant grant;
  const auto issued = params.find("client_id");
  // With dynamic registration the redirect must bring a new client ID: if "app" is configured, a
  // missing, empty or repeated "app" is refused. Otherwise the ID may be left out, but if present
  // it must equal the configured one.
  if (config_.dynamic_client_registration) {
    if (issued == params.end() || issued->second.empty() || issued->second == config_.client_id) {
      return std::unexpected(fail_text("OAuth registration did not return an issued client ID"));
    }
    grant.client_id = issued->second;
  } else if (issued == params.end()) {
    grant.client_id = config_.client_id;
  } else if (issued->second != config_.client_id) {
    return std::unexpected(fail_text("OAuth callback changed the selected registration"));
  } else {
    grant.client_id = issued->second;
  }

  const auto code = params.find("code");
  if (code == params.end() || code->second.empty()) {
    return std::unexpected(fail_text("OAuth callback is missing an authorization code"));
  }
  grant.code = code->second;
  return grant;
}

// Takes the client ID and code from callback's grant. That client ID may differ from the
// configured one, and it must be the same in the form and in the audience check below.
OAuthValue<ExchangeResult> LoginAttempt::exchange(std::string_view client_id, std::string_view code) const {
  FormFields form{{"grant_type", "authorization_code"},
                  {"client_id", std::string(client_id)},
                  {"code", std::string(code)},
                  {"redirect_uri", redirect_uri_}};
  if (config_.use_pkce) form.emplace_back("code_verifier", code_verifier_);
  auto client = http();
  if (!client) return std::unexpected(std::move(client.error()));
  auto tokens = token_request(**client, config_, std::move(form));
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // An answer without a scope field is treated as granting nothing, so it fails when any scope is
  // required.
  if (auto scopes = require_scopes(config_, tokens->scope.value_or(std::string())); !scopes) {
    return std::unexpected(std::move(scopes.error()));
  }
  if (!config_.verify_id_token) return ExchangeResult{std::move(*tokens), std::nullopt};

  if (!tokens->id_token) return std::unexpected(fail_text("OIDC provider did not return an ID token"));
  auto jwks = get_json(**client, config_.jwks_url, std::nullopt, config_.ca_file);
  if (!jwks) return std::unexpected(std::move(jwks.error()));
  // The array is checked here so that a malformed key set is reported as a bad service response,
  // not as an unknown signing key.
  if (!jwks->is_object() || !jwks->contains("keys") || !(*jwks)["keys"].is_array()) {
    return std::unexpected(fail_text("Invalid OAuth service response"));
  }
  auto identity = verify_identity(*tokens->id_token, *jwks, config_.issuer, client_id, nonce_, now_unix());
  if (!identity) return std::unexpected(std::move(identity.error()));
  // When signing in again to a known account, a different subject is refused even though its token
  // is valid.
  if (expected_subject_ && *expected_subject_ != identity->sub) {
    return std::unexpected(fail_text("OIDC identity does not match the selected account"));
  }
  return ExchangeResult{std::move(*tokens), std::move(*identity)};
}

// Turns an exception thrown while creating the client into an error value, so callers handle it
// like any other failure.
OAuthValue<std::shared_ptr<net::HttpClient>> http() {
  try {
    return std::make_shared<net::HttpClient>();
  } catch (...) {
    return std::unexpected(fail_text("Could not create OAuth HTTP client"));
  }
}

// Checks the shape of a token answer; token_request judges the values. access_token must be a
// string, the optional texts may be absent or null, and a missing token_type or expires_in leaves
// the default of Tokens in place.
std::optional<Tokens> parse_tokens(std::string_view body) {
  auto parsed = parse_bounded_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  Tokens tokens;
  const auto access = object.find("access_token");
  if (access == object.end() || !access->is_string()) return std::nullopt;
  tokens.access_token = access->get<std::string>();
  if (const auto type = object.find("token_type"); type != object.end()) {
    if (!type->is_string()) return std::nullopt;
    tokens.token_type = type->get<std::string>();
  }
  bool ok = true;
  tokens.refresh_token = optional_text(object, "refresh_token", ok);
  tokens.id_token = optional_text(object, "id_token", ok);
  tokens.scope = optional_text(object, "scope", ok);
  if (!ok) return std::nullopt;
  if (const auto expires = object.find("expires_in"); expires != object.end()) {
    // The JSON library's is_number_integer is also true for unsigned numbers, so this branch is
    // left with the negative ones. They are let through here and refused by token_request.
    if (expires->is_number_integer() && !expires->is_number_unsigned()) {
      tokens.expires_in = expires->get<std::int64_t>();
    } else if (expires->is_number_unsigned()) {
      const auto v = expires->get<std::uint64_t>();
      // Refused rather than clamped, unlike the claims read by integer_claim. A null, text or
      // fractional expires_in is refused too.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      tokens.expires_in = static_cast<std::int64_t>(v);
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

// Posts a form to the token endpoint for both exchange and refresh. The caller supplies the fields
// of its grant; this adds the configured extras and checks the answer.
OAuthValue<Tokens> token_request(const net::HttpClient& client, const ProviderOAuth& settings, FormFields form) {
  for (const auto& [key, value] : settings.extra_token_params) {
    if (reserved(kReservedTokenKeys, key)) {
      return std::unexpected(fail_text("OAuth extra parameters cannot replace protocol fields"));
    }
    form.emplace_back(key, value);
  }
  // The form carries the code, the verifier or the refresh token: never over plain http to another host.
  if (!secure_endpoint(settings.token_url)) return std::unexpected(fail_text(kInsecureEndpointText));

  net::HttpRequest request{.method = "POST",
                           .url = settings.token_url,
                           .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                       {"Accept", "application/json"}},
                           .body = form_encode(form)};
  auto response = client.send(request, request_options(settings.ca_file));
  // An HTTP failure can arrive as a response or as an error that carries a status. Both end in
  // status, where 0 means that no answer came at all.
  int status = 0;
  std::string body;
  if (response) {
    status = response->status;
    body = std::move(response->body);
  } else {
    status = failed_status(response.error());
    if (status == 0) return std::unexpected(fail_text("OAuth token request failed; check your connection"));
  }
  if (status < 200 || status > 299) {
    return std::unexpected(
        fmt::format("OAuth token request failed (HTTP {}); sign in again if authorization expired", status));
  }
  auto tokens = parse_tokens(body);
  if (!tokens) return std::unexpected(fail_text("Invalid OAuth token response"));
  // Refuses an empty access token, a negative lifetime and any type but Bearer, compared without
  // regard to case. get_json can send tokens only in the Bearer form.
  if (tokens->access_token.empty() || tokens->expires_in < 0 || !ascii::iequals(tokens->token_type, bearer())) {
    return std::unexpected(fail_text("Invalid OAuth token credentials or expiry"));
  }
  return std::move(*tokens);
}

// Splits the granted text at Unicode white space and looks for each required scope as a whole
// piece. With "email" required, "openid email" passes and "email.read" does not. Scopes granted
// beyond those required are ignored.
OAuthResult require_scopes(const ProviderOAuth& settings, std::string_view granted) {
  if (settings.required_scopes.empty()) return {};
  std::vector<std::string_view> pieces;
  std::string_view rest = granted;
  while (true) {
    // After trimming, the rest starts with a character that is not white space, so the piece found
    // below is never empty and each round moves forward.
    rest = trim_start_white_space(rest);
    if (rest.empty()) break;
    // The piece runs to the next white-space character (an ill-formed byte is none).
    auto it = rest.begin();
    auto piece_end = rest.end();
    while (it != rest.end()) {
      auto here = it;
      char32_t c = 0;
      try {
        c = static_cast<char32_t>(utf8::next(it, rest.end()));
      } catch (const utf8::exception&) {
        // utf8::next throws on an ill-formed sequence. Reading resumes one byte after its start,
        // so a valid white-space character right behind a broken byte still ends the piece.
        it = here + 1;
        continue;
      }
      if (is_white_space(c)) {
        piece_end = here;
        break;
      }
    }
    const auto length = static_cast<std::size_t>(piece_end - rest.begin());
    pieces.push_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  for (const std::string& wanted : settings.required_scopes) {
    if (std::find(pieces.begin(), pieces.end(), wanted) == pieces.end()) {
      return std::unexpected(fail_text("Required OAuth permission was not granted; sign in again"));
    }
  }
  return {};
}

// Verifies a signed ID token in a fixed order: its three parts, the algorithm, the key, the
// signature, and only then the claims. Nothing in the claims is read before the signature over
// them has been verified.
OAuthValue<Identity> verify_identity(std::string_view id_token, const Json& jwks, std::string_view issuer,
                                     std::string_view client_id, std::string_view nonce, std::int64_t now_secs) {
  const std::size_t first_dot = id_token.find('.');
  // A token has exactly two dots. Without a first dot there is no search for the second, and a
  // third dot is refused.
  const std::size_t second_dot = first_dot == std::string_view::npos ? first_dot : id_token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || id_token.find('.', second_dot + 1) != std::string_view::npos) {
    return std::unexpected(fail_text("Invalid ID token"));
  }
  const auto header = decode_json_segment(id_token.substr(0, first_dot));
  if (!header) return std::unexpected(fail_text("Invalid ID token"));
  const auto alg = header->find("alg");
  // The token names its own algorithm, but the check below is always RS256, so any other name,
  // "none" included, stops here.
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "RS256") {
    return std::unexpected(fail_text("Unsupported ID-token signing algorithm"));
  }
  const auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string()) return std::unexpected(fail_text("Unknown signing key"));
  const Json* jwk = nullptr;
  // The types are checked before indexing because operator[] on a const JSON value must not be
  // given a missing key. The first key with an equal kid is used; a later duplicate is ignored.
  if (jwks.is_object() && jwks.contains("keys") && jwks["keys"].is_array()) {
    for (const Json& key : jwks["keys"]) {
      if (key.is_object() && key.contains("kid") && key["kid"] == *kid) {
        jwk = &key;
        break;
      }
    }
  }
  if (jwk == nullptr) return std::unexpected(fail_text("Unknown signing key"));
  EvpKey key = rsa_key_from_jwk(*jwk);
  if (!key) return std::unexpected(fail_text("Invalid signing key"));

  const std::string claims_failed = "ID-token signature or claims validation failed";
  const auto signature = base64url_decode(id_token.substr(second_dot + 1));
  // The signature covers the encoded header and claims with the dot between them, as received.
  // Decoding and encoding them again could change the bytes and break a valid signature.
  if (!signature || !rs256_valid(key.get(), id_token.substr(0, second_dot), *signature)) {
    return std::unexpected(claims_failed);
  }
  const auto claims = decode_json_segment(id_token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!claims) return std::unexpected(claims_failed);
  const auto iss = claims->find("iss");
  if (iss == claims->end() || !iss->is_string() || iss->get<std::string>() != issuer) {
    return std::unexpected(claims_failed);
  }
  if (!audience_holds(*claims, client_id)) return std::unexpected(claims_failed);
  const auto exp = integer_claim(*claims, "exp");
  // The token stays valid until exp plus the leeway, that second included: with a leeway of 60, an
  // exp of 1000 still passes at 1060 and fails at 1061. The presence of iat is settled here, so it
  // can be read below without testing the iterator.
  if (!exp || !claims->contains("iat") || saturating_add(*exp, kIdTokenLeewaySecs) < now_secs) {
    return std::unexpected(claims_failed);
  }

  Identity identity;
  const auto sub = claims->find("sub");
  const auto claimed_nonce = claims->find("nonce");
  const auto iat = claims->find("iat");
  if (sub == claims->end() || !sub->is_string() || claimed_nonce == claims->end() || !claimed_nonce->is_string() ||
      !iat->is_number_unsigned()) {
    return std::unexpected(claims_failed);
  }
  if (const auto email = claims->find("email"); email != claims->end()) {
    if (!email->is_string()) return std::unexpected(claims_failed);
    identity.email = email->get<std::string>();
  }
  identity.sub = sub->get<std::string>();
  identity.nonce = claimed_nonce->get<std::string>();
  identity.iat = iat->get<std::uint64_t>();

  // iat may lie ahead of the local clock by the leeway, to allow for clocks that differ.
  const std::int64_t latest_iat = saturating_add(now_secs, kIdTokenLeewaySecs);
  // iat is unsigned, so the limit is raised to at least 0 before the cast; a negative limit would
  // turn into a huge number and let every iat through.
  if (identity.sub.empty() || !equal_secret(identity.nonce, nonce) ||
      identity.iat > static_cast<std::uint64_t>(std::max<std::int64_t>(latest_iat, 0))) {
    return std::unexpected(fail_text("ID-token subject or nonce mismatch"));
  }
  return identity;
}

// Gets new tokens without the user. It ends with token_request's checks; the scope and ID-token
// checks belong to exchange.
OAuthValue<Tokens> refresh(const ProviderOAuth& settings, std::string_view client_id, std::string_view refresh_token) {
  auto client = http();
  if (!client) return std::unexpected(std::move(client.error()));
  return token_request(**client, settings,
                       {{"grant_type", "refresh_token"},
                        {"client_id", std::string(client_id)},
                        {"refresh_token", std::string(refresh_token)}});
}

// Fetches a JSON document, with a bearer token only if one is given; exchange reads the key set
// without one. The result can be any JSON type, so the caller must check its shape.
OAuthValue<Json> get_json(const net::HttpClient& client, std::string_view url, std::optional<std::string_view> token,
                          std::string_view ca_file) {
  if (!secure_endpoint(url)) return std::unexpected(fail_text(kInsecureEndpointText));
  net::HttpRequest request{.method = "GET", .url = std::string(url), .headers = {{"Accept", "application/json"}}};
  if (token) request.headers.push_back({"Authorization", fmt::format("{} {}", bearer(), *token)});
  auto response = client.send(request, request_options(ca_file));
  int status = 0;
  std::string body;
  if (response) {
    status = response->status;
    body = std::move(response->body);
  } else {
    status = failed_status(response.error());
    if (status == 0) return std::unexpected(fail_text("OAuth service request failed"));
  }
  if (status < 200 || status > 299) return std::unexpected(fmt::format("OAuth service returned HTTP {}", status));
  auto parsed = parse_bounded_json(body);
  if (!parsed) return std::unexpected(fail_text("Invalid OAuth service response"));
  return std::move(*parsed);
}

// Seconds since the Unix epoch; a clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Adds without wrapping. Overflow needs two operands of the same sign, so the sign of b alone
// tells which end was passed. An exp at the int64 maximum plus the leeway stays at the maximum
// instead of turning negative and looking expired.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace velkor::config::oauth
