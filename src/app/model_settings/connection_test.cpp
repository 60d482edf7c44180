#include "app/model_settings/connection_test.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "llm/client.hpp"
#include "llm/client_factory.hpp"
#include "llm/providers/registry.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::llm_config {

namespace {

constexpr std::size_t kShownReplyChars = 40;
constexpr std::uint32_t kReplyTokens = 10;

// The stored entry of `model` in the segment named `provider`, if any: its protocol ("transport") and that
// protocol's options are what a conversation with the model speaks, so the test must speak them too.
std::optional<config::ModelEntry> stored_entry(const config::ConfigSnapshot& snapshot, std::string_view provider,
                                               std::string_view model) {
  if (!snapshot.registry) return std::nullopt;
  const auto* segment = snapshot.registry->provider_named(provider);
  if (segment == nullptr) return std::nullopt;
  for (const auto& entry : segment->models)
    if (entry.id == model) return entry;
  return std::nullopt;
}

std::string reply_text(const std::vector<AssistantEvent>& events) {
  std::string text;
  for (const auto& e : events) {
    if (std::holds_alternative<stream::Done>(e)) break;
    if (const auto* t = std::get_if<stream::TextDelta>(&e)) text += t->text;
  }
  if (char_count(text) <= kShownReplyChars) return text;
  return fmt::format("{}...", take_chars(text, kShownReplyChars));
}

}  // namespace

Result<std::vector<AssistantEvent>> collect_within(const llm::ApiClient& client, const MessageRequest& request,
                                                   std::chrono::milliseconds limit, bool& timed_out) {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::jthread timer([&] {
    std::unique_lock lock(mutex);
    if (!done_cv.wait_for(lock, limit, [&] { return done; })) {
      timed_out = true;
      stop.request_stop();
    }
  });
  auto events = client.collect(request, stop.get_token());
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  timer.join();
  return events;
}

SettingsResult<std::string> test_llm_connection(const ModelSettingsDeps& deps, const ConnectionTestRequest& a,
                                                 std::chrono::milliseconds limit) {
  VLOG_INFO("test_llm_connection: provider={}, model={}, base_url={}", a.provider, a.model, a.base_url);
  const auto snapshot = deps.settings->current()->config;
  const auto builtin = llm::ProviderRegistry::builtin().get(provider_kind_for_segment(*snapshot, a.provider).id());
  std::optional<std::string_view> fallback;
  if (builtin) fallback = builtin->default_base_url();
  auto base = resolve_effective_base_url(*snapshot, a.base_url, a.provider, fallback);
  if (!base) return std::unexpected(ModelSettingsError::of(ModelSettingsCode::NoBaseUrl));
  if (!builtin) return fmt::format("error: unknown provider '{}'", a.provider);
  // The entered key goes over TLS, or over plain http to this machine only.
  if (!trim_white_space(a.api_key).empty() && !config::credential_transport_allowed(*base)) {
    return fmt::format("error: {}", config::clear_text_address_text(*base));
  }

  config::ProviderConfig segment;
  segment.name = a.provider;
  // The kind of the provider found above, which the client is built for (a segment's declared kind).
  segment.provider_type = provider_kind_for_segment(*snapshot, a.provider);
  segment.api_key = a.api_key;
  segment.base_url = *base;
  // The key goes in the header the stored segment names, as its conversations send it (a relay may take
  // it in a header of its own); else in the provider's.
  const config::ProviderConfig* stored = snapshot->registry ? snapshot->registry->provider_named(a.provider) : nullptr;
  segment.auth_header = stored != nullptr && !stored->auth_header.empty() ? stored->auth_header : std::string(builtin->auth_header());
  segment.auth_prefix = stored != nullptr && !stored->auth_prefix.empty() ? stored->auth_prefix : std::string(builtin->auth_prefix());
  if (a.headers) {
    auto clean = config::sanitize_extra_headers(*a.headers);
    if (!clean) return fmt::format("error: {}", clean.error());
    segment.extra_headers = std::move(*clean);
  }
  // Built as a conversation's client is, so the protocol tested is the one the model entry speaks.
  if (auto entry = stored_entry(*snapshot, a.provider, a.model)) segment.models.push_back(std::move(*entry));
  const config::ModelRegistry registry;
  llm::ClientFactory factory(registry);
  factory.set_opencode_session(deps.opencode);
  auto client = factory.build_client(registry, segment, a.model);
  if (!client) return fmt::format("error: unknown provider '{}'", a.provider);

  MessageRequest request;
  request.model = a.model;
  request.messages = ApiMessages{Json{{"role", "user"}, {"content", "Hello, respond with just 'ok'."}}};
  request.max_tokens = kReplyTokens;
  request.stream = true;

  bool timed_out = false;
  auto events = collect_within(**client, request, limit, timed_out);
  if (timed_out) {
    VLOG_WARN("test_llm_connection timeout: provider={}, model={}", a.provider, a.model);
    return fmt::format("error: request timed out after {} seconds", (limit.count() + 999) / 1000);
  }
  if (!events) {
    VLOG_WARN("test_llm_connection API error: provider={}, model={}, error={}", a.provider, a.model,
              events.error().to_string());
    return fmt::format("error: API request failed: {}", events.error().to_string());
  }
  const std::string response = reply_text(*events);
  VLOG_INFO("test_llm_connection success: provider={}, model={}, response={}", a.provider, a.model, response);
  return fmt::format("ok: provider={}, model={}, response='{}'", a.provider, a.model, response);
}

}  // namespace velkor::app::llm_config
