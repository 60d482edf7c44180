/*
 * Keeps the providers in a map keyed by id and finds models in their tables. builtin() fills a
 * registry through register_provider; the model look-ups then go through get() to a provider and
 * walk its rows in order, so the first match wins. One look-up compares ids as written, the other
 * passes both sides through normalize_model_id first.
 */
#include "llm/providers/registry.hpp"

#include <algorithm>

#include "llm/providers/builtin_providers.hpp"
#include "text/unicode.hpp"

namespace velkor::llm {

ProviderRegistry ProviderRegistry::builtin() {
  ProviderRegistry registry;
  registry.register_provider(std::make_shared<DeepSeekProvider>());
  registry.register_provider(std::make_shared<KimiProvider>());
  registry.register_provider(std::make_shared<OpenAIProvider>());
  registry.register_provider(std::make_shared<MiniMaxProvider>());
  registry.register_provider(std::make_shared<OpenRouterProvider>());
  registry.register_provider(std::make_shared<GoogleProvider>());
  registry.register_provider(std::make_shared<QwenProvider>());
  registry.register_provider(std::make_shared<ZhipuProvider>());
  registry.register_provider(std::make_shared<ByteDanceProvider>());
  registry.register_provider(std::make_shared<AnthropicProvider>());
  registry.register_provider(std::make_shared<CustomProvider>());
  registry.register_provider(std::make_shared<LocalProvider>());
  registry.register_provider(std::make_shared<OpenCodeGoProvider>());
  registry.register_provider(std::make_shared<XaiProvider>());
  registry.register_provider(std::make_shared<StepFunProvider>());
  return registry;
}

void ProviderRegistry::register_provider(std::shared_ptr<const Provider> provider) {
  if (!provider) return;
  // Erase first: the old key borrows the old provider's id, which goes away with it.
  providers_.erase(provider->id());
  // The key is a view of the provider's own id, and the shared pointer stored beside it keeps the
  // provider alive; id() must therefore return text that lasts as long as the provider.
  const std::string_view key = provider->id();
  providers_.emplace(key, std::move(provider));
}

std::shared_ptr<const Provider> ProviderRegistry::get(std::string_view id) const {
  const auto it = providers_.find(id);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<FrontendProviderInfo> ProviderRegistry::list_info() const {
  std::vector<FrontendProviderInfo> rows;
  rows.reserve(providers_.size());
  for (const auto& [id, p] : providers_) {
    rows.push_back({p->id(), p->display_name(), p->default_base_url(), p->default_model(), p->auth_header(),
                    p->auth_prefix()});
  }
  std::ranges::stable_sort(rows, {}, &FrontendProviderInfo::display_name);
  return rows;
}

const ModelSpec* ProviderRegistry::find_model_for_provider(std::string_view provider_id,
                                                           std::string_view model_id) const {
  const auto provider = get(provider_id);
  if (!provider) return nullptr;
  for (const ModelSpec& row : provider->models()) {
    // The returned pointer stays good after the local provider pointer is gone, because model rows
    // are constant data for the whole run.
    if (row.id == model_id || std::ranges::find(row.aliases, model_id) != row.aliases.end()) return &row;
  }
  return nullptr;
}

const ModelSpec* ProviderRegistry::find_model_for_provider_fuzzy(std::string_view provider_id,
                                                                 std::string_view model_id) const {
  const std::string wanted = normalize_model_id(model_id);
  // An id of blanks or separators alone normalizes to nothing and would otherwise match the Local
  // placeholder row, whose id is empty.
  if (wanted.empty()) return nullptr;
  const auto provider = get(provider_id);
  if (!provider) return nullptr;
  for (const ModelSpec& row : provider->models()) {
    if (normalize_model_id(row.id) == wanted) return &row;
    for (const std::string_view alias : row.aliases) {
      if (normalize_model_id(alias) == wanted) return &row;
    }
  }
  return nullptr;
}

// Blanks around the id go, each run of "-", "." and "_" becomes one dash, letters become lower
// case and dashes at the ends are cut: " Claude__3.5-Sonnet-" gives "claude-3-5-sonnet".
std::string normalize_model_id(std::string_view model_id) {
  const std::string_view trimmed = text::trim(model_id);
  std::string out;
  out.reserve(trimmed.size());
  bool after_separator = false;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto [c, length] = text::decode_at(trimmed, i);
    if (c == U'-' || c == U'.' || c == U'_') {
      if (!after_separator) out += '-';
      after_separator = true;
    } else {
      out += text::to_lower(trimmed.substr(i, length));
      after_separator = false;
    }
    i += length;
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  // Past the check above a character other than a dash exists, so the search from the end succeeds
  // too: "-a-b-" has first 1 and last 3, which leaves "a-b".
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

}  // namespace velkor::llm
