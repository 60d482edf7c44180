/*
 * Checks what the settings page sends for a custom provider and turns it into edits of the
 * `providers` array in the configuration file. Create and update first pass the fields through
 * check_fields, then hand rewrite_config a lambda that calls the matching function of tree_edit on
 * the parsed tree. The tree_edit functions work on the tree alone and report by their result
 * whether the edit succeeded. Credential headers are sealed as the tree is built, and the
 * clear-text rule is applied last, once it is known whether the segment carries a key or a
 * sign-in.
 */
#include "config/custom_provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "config/config_file.hpp"
#include "config/config_rewrite.hpp"
#include "config/oauth_store.hpp"
#include "config/provider_write.hpp"
#include "core/texts.hpp"
#include "net/url.hpp"
#include "utils/ascii.hpp"
#include "vault/vault.hpp"
#include "utils/log.hpp"
#include "utils/log_redact.hpp"
#include "utils/utf8.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file.
const std::string_view kOauthIncompleteText = text_pattern(TextCode::OauthIncomplete);

namespace {


// The keys of an `oauth` table that belong to the sign-in rather than to the settings page: a rewrite of
// the settings keeps them.
constexpr std::array<std::string_view, 12> kCarriedOauthKeys = {
    "access_token", "refresh_token", "expires_at", "extra_authorize_params", "extra_token_params",
    "verify_id_token", "jwks_url", "issuer", "dynamic_client_registration", "required_scopes",
    "account_ref", "credential_file"};
// Those of them that hold or name tokens an authorization server issued: they stay only while both
// endpoints keep their servers, since a refresh or a request would hand them to whatever the new ones name.
constexpr std::array<std::string_view, 5> kIssuedOauthKeys = {"access_token", "refresh_token", "expires_at",
                                                              "account_ref", "credential_file"};

// RFC 9110 token characters.
bool token_char(char c) {
  // Ranges are spelled out so the answer does not depend on the locale. Space, colon and bytes
  // above 127 fall through to the list below and fail there.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range.
bool header_token(std::string_view name) { return !name.empty() && std::ranges::all_of(name, token_char); }

// The length 3 is given explicitly: built from the bare literal, the view would end before the NUL
// and that byte would go unchecked.
bool header_value_clean(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // The URL parser gives IPv4 hosts in dotted form: 127.0.0.0/8 is this machine.
  return host.starts_with("127.") && std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string scheme_text(std::string_view endpoint) {
  return render(TextCode::OauthEndpointScheme, {endpoint});
}

// A missing key and a value of another type both give an empty string, so callers treat a wrongly
// typed entry as an absent one.
std::string string_or_empty(const toml::table& table, std::string_view key) {
  const auto* value = table.get_as<std::string>(key);
  return value != nullptr ? value->get() : std::string();
}

bool non_empty_string(const toml::table& table, std::string_view key) { return !string_or_empty(table, key).empty(); }

// Wraps the two endpoint pairs in otherwise default ProviderOAuth records so that
// oauth::same_servers makes the decision. write_oauth_config uses the answer to decide whether
// issued tokens may be carried over.
bool same_servers(const toml::table& existing, const OauthSettings& s) {
  ProviderOAuth was;
  was.authorize_url = string_or_empty(existing, "authorize_url");
  was.token_url = string_or_empty(existing, "token_url");
  ProviderOAuth now;
  now.authorize_url = s.authorize_url;
  now.token_url = s.token_url;
  return oauth::same_servers(was, now);
}

// The headers as the file keeps them: a credential's value sealed under the vault key, like the API key
// (one stored in clear by an earlier version is sealed on this write), the others as they are.
std::expected<toml::table, std::string> header_table(const HeaderMap& headers, const fs::path& vault_key) {
  toml::table t;
  for (const auto& [name, value] : headers) {
    // credential_header also picks what shown_headers masks, so a header hidden from the pages is
    // also one that is sealed here.
    if (!credential_header(name)) {
      t.insert_or_assign(name, value);
      continue;
    }
    auto sealed = vault::seal_at_rest(value, vault_key);
    // One header that cannot be sealed fails the whole table, rather than being written in clear
    // or silently left out. The message names the header, not its value.
    if (!sealed) return std::unexpected(render(TextCode::HeaderNotSealed, {name, sealed.error().to_string()}));
    t.insert_or_assign(name, std::move(*sealed));
  }
  return t;
}

// Creates an empty array when the key is absent, but refuses a `providers` of another type instead
// of replacing it. The returned pointer refers into `root` and is valid only while that entry
// stays in place.
std::expected<toml::array*, std::string> providers_array(toml::table& root) {
  if (!root.contains("providers")) root.insert("providers", toml::array{});
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return std::unexpected(render(TextCode::ProvidersArrayMissing));
  return providers;
}

// Without a secret every address passes. With one, plain http to another machine is refused, while
// https or a loopback host goes through.
std::expected<void, std::string> refuse_clear_text(std::string_view base_url, bool carries_secret) {
  if (carries_secret && !credential_transport_allowed(base_url)) return std::unexpected(clear_text_address_text(base_url));
  return {};
}

// The argument checks of create and update, in the settings page's order. The cleaned headers on success.
std::expected<HeaderMap, std::string> check_fields(const CustomProviderFields& f) {
  // The first failing check decides the message, so the order of these checks is what the user
  // sees. Nothing has been read or written at this point.
  if (auto valid = validate_custom_provider_name(f.name); !valid) return std::unexpected(valid.error());
  if (f.provider_type != "anthropic" && f.provider_type != "custom") {
    return std::unexpected(render(TextCode::CustomProviderTypeUnsupported, {f.provider_type}));
  }
  const std::string_view base = trim_white_space(f.base_url);
  if (base.empty()) return std::unexpected(render(TextCode::CustomProviderUrlMissing));
  // Compared after trimming and without regard to ASCII case, so the placeholder is still
  // recognised when the user retypes it with spaces around it. An empty placeholder switches the
  // check off.
  if (!f.placeholder_base_url.empty() && ascii::iequals(base, f.placeholder_base_url)) {
    return std::unexpected(render(TextCode::CustomProviderUrlPlaceholder));
  }
  if (f.oauth) {
    if (auto valid = validate_oauth_config(*f.oauth); !valid) return std::unexpected(valid.error());
  }
  return sanitize_extra_headers(f.headers);
}

}  // namespace

// The single test for masking and sealing. A name added here changes both what the pages are shown
// and what header_table seals on the next write.
bool credential_header(std::string_view name) {
  return ascii::iequals(name, "authorization") || ascii::iequals(name, "proxy-authorization") ||
         ascii::iequals(name, "cookie") || log::is_secret_name(name);
}

HeaderMap shown_headers(const HeaderMap& headers) {
  // Works on a copy, so the caller's map keeps the real values.
  HeaderMap out = headers;
  for (auto& [name, value] : out) {
    if (credential_header(name)) value = std::string(kMaskedHeaderValue);
  }
  return out;
}

std::expected<HeaderMap, std::string> sanitize_extra_headers(const HeaderPairs& pairs) {
  HeaderMap out;
  for (const auto& [raw_name, value] : pairs) {
    const std::string_view name = trim_white_space(raw_name);
    if (name.empty()) continue;
    if (!header_token(name)) {
      // The debug format quotes the name and escapes control characters, so an unprintable name
      // can still be read in the message.
      return std::unexpected(render(TextCode::HeaderNameInvalid, {fmt::format("{:?}", name)}));
    }
    if (!header_value_clean(value)) {
      return std::unexpected(render(TextCode::HeaderValueInvalid, {name}));
    }
    // Assigning rather than inserting lets the later pair win: X-A=1 followed by X-A=2 leaves
    // X-A=2. The map compares names byte by byte, so spellings that differ in case stay separate
    // entries.
    out.insert_or_assign(std::string(name), value);
  }
  return out;
}

bool credential_transport_allowed(std::string_view url) {
  const std::string_view trimmed = trim_white_space(url);
  if (!ascii::iequals(trimmed.substr(0, 7), "http://")) return true;
  auto parts = net::parse_url(trimmed);
  // An http address that cannot be parsed counts as not allowed, since its host is unknown.
  return parts && loopback_host(parts->host);
}

std::string clear_text_address_text(std::string_view url) {
  return render(TextCode::CredentialsInClear, {trim_white_space(url)});
}

// Scopes, PKCE and the redirect port do not count: settings with only scopes filled in are still
// clear, and on an update they remove the stored table.
bool oauth_dto_is_clear(const OauthSettings& s) {
  return trim_white_space(s.authorize_url).empty() && trim_white_space(s.token_url).empty() &&
         trim_white_space(s.client_id).empty();
}

std::expected<void, std::string> validate_oauth_config(const OauthSettings& s) {
  const std::string_view authorize = trim_white_space(s.authorize_url);
  const std::string_view token = trim_white_space(s.token_url);
  const std::string_view client = trim_white_space(s.client_id);
  if (authorize.empty() && token.empty() && client.empty()) return {};
  // Reached when one or two of the three are filled in. For example, both endpoints with a client
  // id of spaces end here, because the values were trimmed first.
  if (authorize.empty() || token.empty() || client.empty()) return std::unexpected(std::string(kOauthIncompleteText));
  const std::array<std::pair<std::string_view, std::string_view>, 2> endpoints = {
      std::pair{authorize, text_pattern(TextCode::OauthAuthorizeEndpoint)},
      std::pair{token, text_pattern(TextCode::OauthTokenEndpoint)}};
  // Both schemes are checked before either host, so a wrong scheme on the token endpoint is
  // reported ahead of a plain http authorize endpoint. The prefixes are matched in lower case
  // only.
  for (const auto& [url, label] : endpoints) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected(scheme_text(label));
  }
  // Codes and tokens cross these endpoints: plain http only on this machine.
  for (const auto& [url, label] : endpoints) {
    if (!credential_transport_allowed(url)) {
      return std::unexpected(render(TextCode::OauthEndpointNotHttps, {label, url}));
    }
  }
  return {};
}

namespace tree_edit {

// Builds the table from nothing instead of editing the old one, so a scope list or redirect port
// that the page no longer sends disappears. From `existing` only the keys in kCarriedOauthKeys
// survive; any other old key is dropped.
void write_oauth_config(toml::table& segment, const OauthSettings& s, const toml::table* existing) {
  toml::table t;
  t.insert_or_assign("authorize_url", std::string(trim_white_space(s.authorize_url)));
  t.insert_or_assign("token_url", std::string(trim_white_space(s.token_url)));
  t.insert_or_assign("client_id", std::string(trim_white_space(s.client_id)));
  if (const std::string_view scopes = trim_white_space(s.scopes); !scopes.empty()) {
    t.insert_or_assign("scopes", std::string(scopes));
  }
  t.insert_or_assign("use_pkce", s.use_pkce);
  if (s.redirect_port) t.insert_or_assign("redirect_port", static_cast<std::int64_t>(*s.redirect_port));
  if (existing != nullptr) {
    const bool tokens_stay = same_servers(*existing, s);
    for (const auto key : kCarriedOauthKeys) {
      // When either server changed, the five issued keys are skipped and the other seven, such as
      // `issuer` and `jwks_url`, are still carried over.
      if (!tokens_stay && std::ranges::find(kIssuedOauthKeys, key) != kIssuedOauthKeys.end()) continue;
      if (const toml::node* value = existing->get(key)) {
        // visit hands over the value with its concrete TOML type, so strings, numbers, arrays and
        // tables are copied as what they are.
        value->visit([&](const auto& v) { t.insert_or_assign(key, v); });
      }
    }
  }
  segment.insert_or_assign("oauth", std::move(t));
}

std::expected<bool, std::string> create_custom_segment(toml::table& root, const CustomSegmentWrite& w) {
  auto providers = providers_array(root);
  if (!providers) return std::unexpected(providers.error());
  toml::array& list = **providers;
  // Any segment with this name blocks the creation, whatever its provider type.
  if (std::ranges::any_of(list, [&](const toml::node& e) { return segment_named(e, w.name); })) {
    return std::unexpected(render(TextCode::CustomProviderExists, {w.name}));
  }

  // Every other segment stays as it is, the first-run screen's `custom` among them: a new provider only
  // adds one, and the settings, keys and bindings that name the others keep naming them.
  toml::table created;
  // The segment is completed in this local table and joins the array only after the last check, so
  // a refused header or address leaves no half-built entry behind.
  created.insert("name", std::string(w.name));
  if (!w.display_name.empty()) created.insert("display_name", std::string(w.display_name));
  created.insert("provider_type", std::string(w.provider_type));
  created.insert("base_url", std::string(w.base_url));
  created.insert("api_key", std::string(w.stored_key));
  if (w.headers != nullptr && !w.headers->empty()) {
    auto table = header_table(*w.headers, w.vault_key);
    if (!table) return std::unexpected(table.error());
    created.insert("extra_headers", std::move(*table));
  }
  // Settings that are present but blank are treated like none: no `oauth` table is written and
  // they do not count as a secret for the address check.
  const bool oauth_wanted = w.oauth != nullptr && !oauth_dto_is_clear(*w.oauth);
  if (oauth_wanted) write_oauth_config(created, *w.oauth, nullptr);
  if (auto ok = refuse_clear_text(w.base_url, non_empty_string(created, "api_key") || oauth_wanted); !ok) {
    return std::unexpected(ok.error());
  }
  list.push_back(std::move(created));
  return true;
}

std::expected<bool, std::string> update_custom_segment(toml::table& root, const CustomSegmentWrite& w) {
  // Only the check matters here: a `providers` of the wrong type gets its own message instead of
  // "not found". The segment itself is looked up through `root`.
  auto providers = providers_array(root);
  if (!providers) return std::unexpected(providers.error());
  toml::table* segment = first_segment(root, w.name);
  if (segment == nullptr) return std::unexpected(render(TextCode::CustomProviderNotFound));

  // From here on the segment is edited in place. A later refusal returns with some fields already
  // changed, so the tree must be discarded when this function returns an error.
  if (!w.display_name.empty()) segment->insert_or_assign("display_name", std::string(w.display_name));
  segment->insert_or_assign("provider_type", std::string(w.provider_type));
  segment->insert_or_assign("base_url", std::string(w.base_url));
  if (!w.stored_key.empty()) segment->insert_or_assign("api_key", std::string(w.stored_key));
  if (w.headers_sent) {
    HeaderMap headers = w.headers != nullptr ? *w.headers : HeaderMap{};
    // A masked credential the page sends back stands for the stored value; without one it is dropped.
    const auto* stored = segment->get_as<toml::table>("extra_headers");
    for (auto it = headers.begin(); it != headers.end();) {
      // Only the value is compared, not the name, so whichever header arrives with the mask as its
      // value is taken for a stored one.
      if (it->second != kMaskedHeaderValue) {
        ++it;
        continue;
      }
      // Looked up by exact name: a masked header that was renamed, even only in case, finds no
      // stored value and is dropped.
      const auto* was = stored != nullptr ? stored->get_as<std::string>(it->first) : nullptr;
      if (was == nullptr) {
        // erase returns the next element, which is why this branch must not advance the iterator
        // itself.
        it = headers.erase(it);
        continue;
      }
      it->second = was->get();
      ++it;
    }
    auto table = header_table(headers, w.vault_key);
    if (!table) return std::unexpected(table.error());
    segment->insert_or_assign("extra_headers", std::move(*table));
  } else {
    // No header pairs in the request means the user emptied the list, so the stored table goes
    // too.
    segment->erase("extra_headers");
  }
  // Three cases: no OAuth settings sent leaves the stored table untouched, blank ones remove it,
  // and filled ones rebuild it.
  if (w.oauth != nullptr) {
    if (oauth_dto_is_clear(*w.oauth)) {
      segment->erase("oauth");
    } else {
      // The new table is built from a copy: write_oauth_config replaces the old one it reads from.
      std::optional<toml::table> old;
      if (const auto* current = segment->get_as<toml::table>("oauth")) old = *current;
      write_oauth_config(*segment, *w.oauth, old ? &*old : nullptr);
    }
  }
  // Judged on the merged segment, not on the request. If the page sends a blank key and a new
  // plain http address, the key kept from before still causes the refusal.
  const bool carries_secret = non_empty_string(*segment, "api_key") || segment->get_as<toml::table>("oauth") != nullptr;
  if (auto ok = refuse_clear_text(w.base_url, carries_secret); !ok) return std::unexpected(ok.error());
  return true;
}

std::size_t remove_segments(toml::table& root, std::string_view name) {
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return 0;
  std::size_t removed = 0;
  for (auto it = providers->begin(); it != providers->end();) {
    if (segment_named(*it, name)) {
      // erase yields the element after the removed one, so two adjacent segments of the same name
      // are both found.
      it = providers->erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace tree_edit

std::expected<void, std::string> create_custom_provider_segment(const ConfigLocation& where, const fs::path& path,
                                                                const CustomProviderFields& f) {
  auto headers = check_fields(f);
  if (!headers) return std::unexpected(headers.error());
  const std::string display(trim_white_space(f.display_name));
  const std::string base(trim_white_space(f.base_url));
  const std::string stored = encode_api_key(where, f.api_key);
  // Holds pointers to `headers` and `f.oauth`, so both must outlive the rewrite_config call that
  // uses it.
  const tree_edit::CustomSegmentWrite write{.name = f.name,
                                            .display_name = display,
                                            .provider_type = f.provider_type,
                                            .base_url = base,
                                            .stored_key = stored,
                                            .headers_sent = !f.headers.empty(),
                                            .headers = &*headers,
                                            .oauth = f.oauth ? &*f.oauth : nullptr,
                                            .vault_key = where.vault_key};
  auto done = rewrite_config(where, path, RewritePolicy{.missing_is_empty = true},
                             [&](toml::table& root) { return tree_edit::create_custom_segment(root, write); });
  if (!done) return std::unexpected(std::move(done.error()));
  // The log names the provider and its type; the key, header values and OAuth settings stay out of
  // it.
  VLOG_INFO("Created custom provider segment: name={}, display_name={}, provider_type={}", f.name, display,
            f.provider_type);
  return {};
}

std::expected<void, std::string> update_custom_provider_segment(const ConfigLocation& where, const fs::path& path,
                                                                const CustomProviderFields& f) {
  auto headers = check_fields(f);
  if (!headers) return std::unexpected(headers.error());
  const std::string display(trim_white_space(f.display_name));
  const std::string base(trim_white_space(f.base_url));
  // A key of only spaces counts as not sent. `stored` is then empty, which update_custom_segment
  // reads as "keep the current key".
  const bool key_updated = !trim_white_space(f.api_key).empty();
  const std::string stored = key_updated ? encode_api_key(where, f.api_key) : std::string();
  const tree_edit::CustomSegmentWrite write{.name = f.name,
                                            .display_name = display,
                                            .provider_type = f.provider_type,
                                            .base_url = base,
                                            .stored_key = stored,
                                            .headers_sent = !f.headers.empty(),
                                            .headers = &*headers,
                                            .oauth = f.oauth ? &*f.oauth : nullptr,
                                            .vault_key = where.vault_key};
  // A file that cannot be read or parsed holds no segment to update; nothing is created either.
  const RewritePolicy kPolicy{.missing_is_empty = true, .unreadable_text = text_pattern(TextCode::CustomProviderNotFound)};
  auto done = rewrite_config(where, path, kPolicy,
                             [&](toml::table& root) { return tree_edit::update_custom_segment(root, write); });
  if (!done) return std::unexpected(std::move(done.error()));
  VLOG_INFO("Updated custom provider segment: name={}, display_name={}, provider_type={}, key_updated={}", f.name,
            display, f.provider_type, key_updated);
  return {};
}

std::expected<bool, std::string> remove_provider_segment(const ConfigLocation& where, const fs::path& path,
                                                         std::string_view name) {
  // Filled in by the lambda through its reference capture, because rewrite_config reports only
  // whether the file changed, not how many segments went.
  std::size_t removed = 0;
  constexpr RewritePolicy kPolicy{.skip_unreadable = true};
  auto done = rewrite_config(where, path, kPolicy, [&](toml::table& root) -> std::expected<bool, std::string> {
    removed = tree_edit::remove_segments(root, name);
    // False tells rewrite_config that there is nothing to write, which comes back below as
    // Rewrite::Unchanged.
    return removed > 0;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done == Rewrite::Unchanged) return false;
  VLOG_INFO("remove_provider_segment: removed {} segment(s) for provider={}", removed, name);
  return true;
}

}  // namespace velkor::config
