// Builds model clients from a configuration that is obtained anew for each client, out of a live
// file source, a fixed registry or plain text. create_main_client resolves the main binding to a
// provider and model name, create_client_for turns such names into a segment and an entry id, and
// build_client picks the wire protocol and assembles the transport. Each step passes its error
// back as a Result. The OpenCode Go session is read while a client is built, so it must be set on
// the factory before that.
#define VLOG_TARGET "velkor::llm::factory"

#include "llm/client_factory.hpp"

#include <fmt/format.h>

#include "config/config_source.hpp"
#include "config/config_tree.hpp"
#include "llm/providers/opencode_session.hpp"
#include "llm/providers/registry.hpp"
#include "llm/transports/anthropic.hpp"
#include "llm/transports/chat_completions.hpp"
#include "llm/transports/responses.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::llm {

ClientFactory::ClientFactory(config::ModelRegistry registry) : source_(std::move(registry)) {}

ClientFactory ClientFactory::from_files(std::shared_ptr<const config::ConfigSource> source) {
  // A default-made factory holds a FromFiles with a null source, so the real source is put in
  // before the factory is handed out.
  ClientFactory f;
  f.source_ = FromFiles{std::move(source)};
  return f;
}

ClientFactory ClientFactory::from_text(std::string text) {
  ClientFactory f;
  f.source_ = std::move(text);
  return f;
}

namespace {

// Configuration text read the way a configuration file is, without a file behind it.
[[nodiscard]] Result<config::ModelRegistry> registry_from_text(std::string_view text) {
  return config::ModelRegistry::from_toml_text(sanitize_utf8(text));
}

}  // namespace

// The registry is returned by value, so one build works on one state of the configuration even if
// the source moves on meanwhile. Of the three sources only text can give an error here. The last
// std::get cannot throw, as the two checks before it leave the string as the sole alternative.
Result<config::ModelRegistry> ClientFactory::registry() const {
  if (const auto* files = std::get_if<FromFiles>(&source_)) return config::snapshot_of(files->source)->registry;
  if (const auto* fixed = std::get_if<config::ModelRegistry>(&source_)) return *fixed;
  return registry_from_text(std::get<std::string>(source_));
}

Result<std::shared_ptr<ApiClient>> ClientFactory::create_client_for(std::string_view provider,
                                                                   std::string_view model) const {
  // The this-> is required: the new local already hides the method's name inside its own
  // initializer.
  auto registry = this->registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  // A model named by its alias (the configuration's main model, a role's binding) is its entry: the
  // server is sent the entry's id.
  if (auto entry = registry->find_named_entry(provider, model)) {
    return build_client(*registry, *entry->provider, entry->model->id);
  }
  return fail(VelkorError::llm(fmt::format("model '{}' not found for provider '{}'", model, provider)));
}

Result<std::shared_ptr<ApiClient>> ClientFactory::create_main_client() const {
  auto registry = this->registry();
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto binding = registry->resolve_main_binding();
  if (!binding) return std::unexpected(std::move(binding.error()));
  // Only the names are passed on; create_client_for obtains the registry again and looks them up
  // there, so a binding to a model without an entry ends in its "not found" error.
  return create_client_for(binding->provider, binding->model);
}

TransportKind transport_kind_of(const Provider& provider, std::string_view model, const config::ModelEntry* entry) {
  // For example, an Anthropic entry without a transport setting gives the provider's Anthropic
  // protocol, while the same entry set to chat completions overrides it.
  return entry != nullptr && entry->transport ? *entry->transport : provider.transport_for(model);
}

// The registry and segment are only borrowed, and create_client_for passes a registry that ends
// with its own call. Whatever the client or transport keeps must therefore be copied, as the
// std::string(model) conversions do.
Result<std::shared_ptr<ApiClient>> ClientFactory::build_client(const config::ModelRegistry& registry,
                                                               const config::ProviderConfig& segment,
                                                               std::string_view model) const {
  const auto provider = ProviderRegistry::builtin().get(segment.provider_type.id());
  if (!provider) return fail(VelkorError::config("unknown provider type"));

  // The match is on the exact id, not on aliases, and the first one wins. This method is public,
  // so the id may have no entry: the pointer then stays null, no output limit is set and the
  // provider alone decides the protocol.
  const config::ModelEntry* entry = nullptr;
  for (const auto& m : segment.models) {
    if (m.id == model) {
      entry = &m;
      break;
    }
  }
  // The limit of the entry this client is built from, never one looked up again later (from whatever file
  // the working folder holds by then).
  const std::optional<std::uint32_t> output_limit = entry != nullptr ? entry->max_tokens : std::nullopt;
  // Both kinds are kept because their comparison below tells whether the provider's own
  // transport_config fits or the entry has switched to another protocol.
  const TransportKind provider_kind_of_model = provider->transport_for(model);
  const TransportKind kind = transport_kind_of(*provider, model, entry);

  // An OAuth segment's token is resolved by the transport for every call: a token refreshed after the
  // client was built must be the one sent.
  std::optional<config::TokenSource> token_source;
  if (segment.oauth) {
    token_source = config::TokenSource{
        *segment.oauth, segment.name,
        registry.config_path ? std::optional<std::filesystem::path>(*registry.config_path) : std::nullopt,
        registry.location};
  }

  // These defaults serve the branches below that fill a config by hand; an empty header or prefix
  // in the segment means the provider's own. The branch that calls transport_config gets its
  // values from the provider instead.
  const std::string base_url = provider->base_url_for(segment);
  const std::string auth_header = segment.auth_header.empty() ? std::string(provider->auth_header()) : segment.auth_header;
  const std::string auth_prefix = segment.auth_prefix.empty() ? std::string(provider->auth_prefix()) : segment.auth_prefix;
  ProviderQuirks quirks = provider->quirks();
  for (const auto& [name, value] : segment.extra_headers) quirks.extra_headers.emplace_back(name, value);

  // OpenCode Go counts requests per installation: every client of an OpenCode Go segment names the session,
  // whichever protocol its model entry speaks.
  const auto add_opencode_session = [&](auto& headers) {
    if (segment.provider_type == ProviderKind::OpencodeGo && opencode_)
      headers.emplace_back(kOpencodeSessionHeader, opencode_->id());
  };
  add_opencode_session(quirks.extra_headers);
  std::shared_ptr<const Transport> transport;
  // Responses is tested before the comparison with the provider's kind because transport_config
  // has no such form: it yields a chat completions or an Anthropic config. An OpenCode Go model
  // served over Responses has equal kinds and would otherwise get a chat completions transport.
  if (kind == TransportKind::Responses) {
    ResponsesConfig c;
    c.options = entry != nullptr && entry->responses ? *entry->responses : config::ResponseOptions{};
    c.base_url = base_url;
    // With a token source the key stays empty, so the config does not carry two credentials.
    c.api_key = token_source ? std::string() : segment.api_key;
    c.token_source = std::move(token_source);
    c.model = std::string(model);
    c.auth_header = auth_header;
    c.auth_prefix = auth_prefix;
    c.quirks = std::move(quirks);
    c.reasoning_effort = segment.reasoning_effort;
    c.timeout_secs = segment.timeout_secs;
    c.provider_kind = segment.provider_type;
    c.max_output_tokens = output_limit;
    transport = std::make_shared<ResponsesTransport>(std::move(c));
  } else if (kind == provider_kind_of_model) {
    // The visitor's return type is spelled out because its two branches make different shared_ptr
    // types. Just one of them runs, so moving the token source in both is fine.
    transport = std::visit(
        [&](auto&& c) -> std::shared_ptr<const Transport> {
          using T = std::decay_t<decltype(c)>;
          // transport_config sees the segment and model name but not the entry, so the limit has
          // to be added here.
          c.max_output_tokens = output_limit;
          if constexpr (std::is_same_v<T, ChatCompletionsConfig>) {
            // This config carries quirks made by the provider, not the local ones extended above,
            // so the session header must be added again.
            add_opencode_session(c.quirks.extra_headers);
            return std::make_shared<ChatCompletionsTransport>(std::move(c), std::move(token_source));
          } else {
            return std::make_shared<AnthropicTransport>(std::move(c), std::move(token_source));
          }
        },
        provider->transport_config(segment, model));
  } else if (kind == TransportKind::Anthropic) {
    AnthropicConfig c;
    c.api_key = segment.api_key;
    c.base_url = base_url;
    c.model = std::string(model);
    // Of the quirks only the extra headers are handed on here; they already include the segment's
    // headers and the session.
    c.extra_headers = std::move(quirks.extra_headers);
    c.effort = segment.reasoning_effort;
    c.timeout_secs = segment.timeout_secs;
    c.provider_kind = segment.provider_type;
    c.max_output_tokens = output_limit;
    transport = std::make_shared<AnthropicTransport>(std::move(c), std::move(token_source));
  } else {
    // Reached when an entry moves a provider off its own protocol to chat completions. An
    // Anthropic segment, for example, arrives with x-api-key, an empty prefix and the version
    // header from its quirks.
    ChatCompletionsConfig c;
    c.provider_name = std::string(segment.provider_type.id());
    c.segment_name = segment.name;
    c.base_url = base_url;
    c.api_key = segment.api_key;
    c.model = std::string(model);
    c.auth_header = auth_header;
    c.auth_prefix = auth_prefix;
    c.quirks = std::move(quirks);
    c.reasoning_effort = segment.reasoning_effort;
    c.timeout_secs = segment.timeout_secs;
    c.provider_kind = segment.provider_type;
    c.max_output_tokens = output_limit;
    transport = std::make_shared<ChatCompletionsTransport>(std::move(c), std::move(token_source));
  }

  auto client = std::make_shared<LlmClient>(LlmClient::with_transport_arc(std::move(transport)));
  // The name is set while the pointer still has the concrete type, since ApiClient offers no
  // setter.
  client->set_provider_name(segment.name);
  return std::shared_ptr<ApiClient>(std::move(client));
}

}  // namespace velkor::llm
