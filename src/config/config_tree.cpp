#include "config/config_tree.hpp"

#include <fmt/format.h>

#include <sstream>

#include "config/chatgpt_profile.hpp"

namespace velkor::config {

[[nodiscard]] Result<toml::table> parse_config_text(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail(VelkorError::config(
        fmt::format("parse config failed: {} at line {} column {}", e.description(), at.line, at.column)));
  }
}

std::string encode_config_tree(const toml::table& root) {
  std::ostringstream out;
  // Basic strings only: literal and multi-line forms cannot hold every text, and one form is easier to
  // diff between saves. toml++ keeps a table's keys sorted, so a rewritten table lists them alphabetically;
  // readers match table keys by name, and only inline-array records (whose item order is kept) are
  // positional, so the order of keys within a table carries no meaning.
  out << toml::toml_formatter{root, toml::format_flags::indentation | toml::format_flags::allow_unicode_strings};
  out << '\n';
  return std::move(out).str();
}

void normalize_custom_provider_types(toml::table& root) {
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return;
  for (auto& element : *providers) {
    auto* segment = element.as_table();
    if (segment == nullptr) continue;
    auto* type = segment->get_as<std::string>("provider_type");
    if (type != nullptr && type->get().starts_with("custom-")) *type = "custom";
  }
}

toml::table response_options_to_toml(const ResponseOptions& options) {
  toml::table t;
  if (options.store) t.insert_or_assign("store", *options.store);
  t.insert_or_assign("developer_role", options.developer_role);
  if (options.tool_namespace) t.insert_or_assign("tool_namespace", *options.tool_namespace);
  t.insert_or_assign("require_completed", options.require_completed);
  toml::array fields;
  for (const auto& f : options.forbidden_fields) fields.push_back(f);
  t.insert_or_assign("forbidden_fields", std::move(fields));
  return t;
}

toml::table oauth_to_toml(const ProviderOAuth& o) {
  const auto string_table = [](const std::map<std::string, std::string>& map) {
    toml::table t;
    for (const auto& [k, v] : map) t.insert_or_assign(k, v);
    return t;
  };
  toml::table t;
  if (o.account_ref) t.insert_or_assign("account_ref", *o.account_ref);
  t.insert_or_assign("credential_file", o.credential_file);
  t.insert_or_assign("extra_authorize_params", string_table(o.extra_authorize_params));
  t.insert_or_assign("extra_token_params", string_table(o.extra_token_params));
  t.insert_or_assign("verify_id_token", o.verify_id_token);
  t.insert_or_assign("jwks_url", o.jwks_url);
  t.insert_or_assign("issuer", o.issuer);
  t.insert_or_assign("dynamic_client_registration", o.dynamic_client_registration);
  toml::array scopes;
  for (const auto& s : o.required_scopes) scopes.push_back(s);
  t.insert_or_assign("required_scopes", std::move(scopes));
  t.insert_or_assign("authorize_url", o.authorize_url);
  t.insert_or_assign("token_url", o.token_url);
  t.insert_or_assign("client_id", o.client_id);
  t.insert_or_assign("scopes", o.scopes);
  t.insert_or_assign("use_pkce", o.use_pkce);
  if (o.redirect_port) t.insert_or_assign("redirect_port", static_cast<std::int64_t>(*o.redirect_port));
  t.insert_or_assign("access_token", o.access_token);
  t.insert_or_assign("refresh_token", o.refresh_token);
  if (o.expires_at) t.insert_or_assign("expires_at", *o.expires_at);
  return t;
}

void migrate_legacy(toml::table& root) {
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return;
  for (auto& element : *providers) {
    auto* segment = element.as_table();
    if (segment == nullptr) continue;
    const auto* oauth = segment->get_as<toml::table>("oauth");
    if (oauth == nullptr) continue;
    const auto* account = oauth->get_as<std::string>("chatgpt_account");
    if (account == nullptr) continue;
    const std::string account_ref = account->get();
    segment->insert_or_assign("oauth", oauth_to_toml(chatgpt::oauth_config("", account_ref)));
    auto* models = segment->get_as<toml::array>("models");
    if (models == nullptr) continue;
    for (auto& m : *models) {
      auto* model = m.as_table();
      if (model == nullptr) continue;
      if (!model->contains("transport")) model->insert("transport", "responses");
      if (!model->contains("responses")) model->insert("responses", response_options_to_toml(chatgpt::response_options()));
    }
  }
}

bool oauth_entry(const toml::node& segment) {
  toml::table doc;
  toml::array providers;
  providers.push_back(segment);
  doc.insert("providers", std::move(providers));
  migrate_legacy(doc);
  const auto* first = doc["providers"][0].as_table();
  if (first == nullptr) return false;
  const auto* oauth = first->get_as<toml::table>("oauth");
  if (oauth == nullptr) return false;
  if (const auto* ref = oauth->get_as<std::string>("account_ref"); ref != nullptr && !ref->get().empty()) return true;
  const auto* token = oauth->get_as<std::string>("access_token");
  return token != nullptr && !token->get().empty();
}

}  // namespace velkor::config
