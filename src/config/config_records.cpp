// Readers of the configuration records over the raw tree: which keys each record has, in which order
// (the order an inline-array record fills them), and what each key accepts.

#include <array>

#include "config/config_tree.hpp"

namespace velkor::config::records {

using namespace toml_fields;

namespace {

constexpr std::array<std::string_view, 18> kOAuthKeys = {
    "account_ref",  "credential_file", "extra_authorize_params", "extra_token_params", "verify_id_token",
    "jwks_url",     "issuer",          "dynamic_client_registration", "required_scopes", "authorize_url",
    "token_url",    "client_id",       "scopes",          "use_pkce",         "redirect_port",
    "access_token", "refresh_token",   "expires_at"};

constexpr std::array<std::string_view, 5> kResponseOptionKeys = {"store", "developer_role", "tool_namespace",
                                                                  "require_completed", "forbidden_fields"};

constexpr std::array<std::string_view, 16> kModelEntryKeys = {
    "id",           "transport",          "responses",       "alias",
    "max_tokens",   "context_window",     "supports_streaming", "supports_vision",
    "supports_audio", "supports_image_generation", "reasoning_efforts", "default_effort",
    "cost_per_million_in", "cost_per_million_out", "source", "context_window_source"};

constexpr std::array<std::string_view, 11> kProviderKeys = {
    "name",         "provider_type", "api_key", "base_url",         "auth_header",   "auth_prefix",
    "timeout_secs", "models",        "reasoning_effort", "extra_headers", "oauth"};

constexpr std::array<std::string_view, 7> kDecisionKeys = {
    "enabled", "api_key", "base_url", "model", "timeout_ms", "max_retries", "fallback_to_primary_model"};

constexpr std::array<std::string_view, 14> kCapabilityKeys = {
    "vision",           "vision_provider",           "stt",
    "stt_provider",     "tts",                       "tts_provider",
    "voice",            "voice_provider",            "image_generation",
    "image_generation_provider", "video_generation", "video_generation_provider",
    "web_search_source", "chat_agent_max_iterations"};

const std::array<std::string_view, TransportKind::kAll.size()>& transport_ids() {
  static const auto ids = [] {
    std::array<std::string_view, TransportKind::kAll.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = TransportKind(TransportKind::kAll[i]).id();
    return out;
  }();
  return ids;
}

const std::array<std::string_view, ProviderKind::kAll.size()>& provider_ids() {
  static const auto ids = [] {
    std::array<std::string_view, ProviderKind::kAll.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ProviderKind(ProviderKind::kAll[i]).id();
    return out;
  }();
  return ids;
}

constexpr std::array<std::string_view, 2> kModelSourceIds = {"auto", "manual"};

Read<TransportKind> read_transport(const toml::node& node, std::string_view path) {
  return read_variant<TransportKind>(node, path, transport_ids(), [](std::string_view text) -> std::optional<TransportKind> {
    for (const auto kind : TransportKind::kAll) {
      if (TransportKind(kind).id() == text) return TransportKind(kind);
    }
    return std::nullopt;
  });
}

Read<ProviderKind> read_provider_kind(const toml::node& node, std::string_view path) {
  return read_variant<ProviderKind>(node, path, provider_ids(), [](std::string_view text) { return ProviderKind::from_id(text); });
}

Read<ModelSource> read_model_source(const toml::node& node, std::string_view path) {
  return read_variant<ModelSource>(node, path, kModelSourceIds, [](std::string_view text) -> std::optional<ModelSource> {
    if (text == "auto") return ModelSource::Auto;
    if (text == "manual") return ModelSource::Manual;
    return std::nullopt;
  });
}

template <typename T, Read<T> (*Reader)(const toml::node&, std::string)>
Read<T> as_field(const toml::node& node, std::string_view path) {
  return Reader(node, std::string(path));
}

template <typename T, Read<T> (*Reader)(const toml::node&, std::string)>
Read<std::vector<T>> read_list(const toml::node& node, std::string_view path) {
  const auto* arr = node.as_array();
  if (arr == nullptr) return invalid_type(node, "a sequence", path);
  std::vector<T> out;
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    auto item = Reader(*arr->get(i), join_index(path, i));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <typename Section>
Read<Section> read_decision_section(const toml::node& node, std::string path, std::string_view record) {
  auto fields = RecordFields::open(node, kDecisionKeys, record, std::move(path));
  if (!fields) return std::unexpected(std::move(fields.error()));
  Section s;
  auto done = fields->field("enabled", s.enabled, read_bool)
                  .field("api_key", s.api_key, read_string)
                  .field("base_url", s.base_url, read_string)
                  .field("model", s.model, read_string)
                  .field("timeout_ms", s.timeout_ms, read_u64)
                  .field("max_retries", s.max_retries, read_u32)
                  .field("fallback_to_primary_model", s.fallback_to_primary_model, read_bool)
                  .done();
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

}  // namespace

Read<ProviderOAuth> read_provider_oauth(const toml::node& node, std::string path) {
  auto fields = RecordFields::open(node, kOAuthKeys, "ProviderOAuth", std::move(path));
  if (!fields) return std::unexpected(std::move(fields.error()));
  ProviderOAuth o;
  auto done = fields->field("account_ref", o.account_ref, read_string)
                  .field("credential_file", o.credential_file, read_string)
                  .field("extra_authorize_params", o.extra_authorize_params, read_string_map)
                  .field("extra_token_params", o.extra_token_params, read_string_map)
                  .field("verify_id_token", o.verify_id_token, read_bool)
                  .field("jwks_url", o.jwks_url, read_string)
                  .field("issuer", o.issuer, read_string)
                  .field("dynamic_client_registration", o.dynamic_client_registration, read_bool)
                  .field("required_scopes", o.required_scopes, read_string_list)
                  .field("authorize_url", o.authorize_url, read_string)
                  .field("token_url", o.token_url, read_string)
                  .field("client_id", o.client_id, read_string)
                  .field("scopes", o.scopes, read_string)
                  .field("use_pkce", o.use_pkce, read_bool)
                  .field("redirect_port", o.redirect_port, read_u16)
                  .field("access_token", o.access_token, read_string)
                  .field("refresh_token", o.refresh_token, read_string)
                  .field("expires_at", o.expires_at, read_i64)
                  .require({"authorize_url", "token_url", "client_id"})
                  .done();
  if (!done) return std::unexpected(std::move(done.error()));
  return o;
}

Read<ResponseOptions> read_response_options(const toml::node& node, std::string path) {
  auto fields = RecordFields::open(node, kResponseOptionKeys, "ResponseOptions", std::move(path));
  if (!fields) return std::unexpected(std::move(fields.error()));
  ResponseOptions r;
  auto done = fields->field("store", r.store, read_bool)
                  .field("developer_role", r.developer_role, read_bool)
                  .field("tool_namespace", r.tool_namespace, read_string)
                  .field("require_completed", r.require_completed, read_bool)
                  .field("forbidden_fields", r.forbidden_fields, read_string_list)
                  .done();
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

Read<ModelEntry> read_model_entry(const toml::node& node, std::string path) {
  auto fields = RecordFields::open(node, kModelEntryKeys, "ModelEntry", std::move(path));
  if (!fields) return std::unexpected(std::move(fields.error()));
  ModelEntry m;
  auto done = fields->field("id", m.id, read_string)
                  .field("transport", m.transport, read_transport)
                  .field("responses", m.responses, as_field<ResponseOptions, read_response_options>)
                  .field("alias", m.alias, read_string_list)
                  .field("max_tokens", m.max_tokens, read_u32)
                  .field("context_window", m.context_window, read_u64)
                  .field("supports_streaming", m.supports_streaming, read_bool)
                  .field("supports_vision", m.supports_vision, read_bool)
                  .field("supports_audio", m.supports_audio, read_bool)
                  .field("supports_image_generation", m.supports_image_generation, read_bool)
                  .field("reasoning_efforts", m.reasoning_efforts, read_string_list)
                  .field("default_effort", m.default_effort, read_string)
                  .field("cost_per_million_in", m.cost_per_million_in, read_f64)
                  .field("cost_per_million_out", m.cost_per_million_out, read_f64)
                  .field("source", m.source, read_model_source)
                  .field("context_window_source", m.context_window_source, read_string)
                  .require({"id"})
                  .done();
  if (!done) return std::unexpected(std::move(done.error()));
  return m;
}

Read<ProviderConfig> read_provider_config(const toml::node& node, std::string path) {
  auto fields = RecordFields::open(node, kProviderKeys, "ProviderConfig", std::move(path));
  if (!fields) return std::unexpected(std::move(fields.error()));
  ProviderConfig p;
  auto done = fields->field("name", p.name, read_string)
                  .field("provider_type", p.provider_type, read_provider_kind)
                  .field("api_key", p.api_key, read_string)
                  .field("base_url", p.base_url, read_string)
                  .field("auth_header", p.auth_header, read_string)
                  .field("auth_prefix", p.auth_prefix, read_string)
                  .field("timeout_secs", p.timeout_secs, read_u64)
                  .field("models", p.models, read_list<ModelEntry, read_model_entry>)
                  .field("reasoning_effort", p.reasoning_effort, read_string)
                  .field("extra_headers", p.extra_headers, read_string_map)
                  .field("oauth", p.oauth, as_field<ProviderOAuth, read_provider_oauth>)
                  .require({"name", "provider_type", "api_key"})
                  .done();
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

Read<DravikConfig> read_dravik(const toml::node& node, std::string path) {
  return read_decision_section<DravikConfig>(node, std::move(path), "DravikConfig");
}

Read<SovelConfig> read_sovel(const toml::node& node, std::string path) {
  return read_decision_section<SovelConfig>(node, std::move(path), "SovelConfig");
}

Read<Capabilities> read_capabilities(const toml::node& node, std::string path) {
  auto fields = RecordFields::open(node, kCapabilityKeys, "Capabilities", std::move(path));
  if (!fields) return std::unexpected(std::move(fields.error()));
  Capabilities c;
  auto done = fields->field("vision", c.vision, read_string)
                  .field("vision_provider", c.vision_provider, read_string)
                  .field("stt", c.stt, read_string)
                  .field("stt_provider", c.stt_provider, read_string)
                  .field("tts", c.tts, read_string)
                  .field("tts_provider", c.tts_provider, read_string)
                  .field("voice", c.voice, read_string)
                  .field("voice_provider", c.voice_provider, read_string)
                  .field("image_generation", c.image_generation, read_string)
                  .field("image_generation_provider", c.image_generation_provider, read_string)
                  .field("video_generation", c.video_generation, read_string)
                  .field("video_generation_provider", c.video_generation_provider, read_string)
                  .field("web_search_source", c.web_search_source, read_string)
                  .field("chat_agent_max_iterations", c.chat_agent_max_iterations, read_u32)
                  .done();
  if (!done) return std::unexpected(std::move(done.error()));
  return c;
}

Read<ModelRegistry> read_registry(const toml::table& root) {
  ModelRegistry r;
  const toml::node* model = root.get("model");
  const toml::node* default_model = root.get("default_model");
  if (model != nullptr && default_model != nullptr) {
    return std::unexpected("duplicate field `model`" + locate(*default_model, "default_model"));
  }
  if (const toml::node* given = model != nullptr ? model : default_model) {
    auto text = read_string(*given, model != nullptr ? "model" : "default_model");
    if (!text) return std::unexpected(std::move(text.error()));
    r.model = std::move(*text);
  }
  if (const toml::node* providers = root.get("providers")) {
    auto list = read_list<ProviderConfig, read_provider_config>(*providers, "providers");
    if (!list) return std::unexpected(std::move(list.error()));
    r.providers = std::move(*list);
  }
  if (const toml::node* caps = root.get("capabilities")) {
    auto c = read_capabilities(*caps, "capabilities");
    if (!c) return std::unexpected(std::move(c.error()));
    r.capabilities = std::move(*c);
  }
  if (const toml::node* dravik = root.get("dravik")) {
    auto d = read_dravik(*dravik, "dravik");
    if (!d) return std::unexpected(std::move(d.error()));
    r.dravik = std::move(*d);
  }
  if (const toml::node* sovel = root.get("sovel")) {
    auto s = read_sovel(*sovel, "sovel");
    if (!s) return std::unexpected(std::move(s.error()));
    r.sovel = std::move(*s);
  }
  return r;
}

}  // namespace velkor::config::records
