#include "config/provider_write.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/config_file.hpp"
#include "config/config_rewrite.hpp"
#include "config/agent_bindings.hpp"
#include "config/toml_records.hpp"
#include "core/texts.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

const std::string_view kCustomProviderNameText = text_pattern(TextCode::CustomProviderNameInvalid);

namespace {

constexpr std::string_view kCustomPrefix = "custom-";
constexpr std::size_t kMaxCustomNameBytes = 64;

bool suffix_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool custom_family_name(std::string_view name) { return name == "custom" || name.starts_with(kCustomPrefix); }

bool is_custom_provider_name(std::string_view name) {
  if (name == "custom") return true;
  if (name.size() <= kCustomPrefix.size() || name.size() > kMaxCustomNameBytes) return false;
  if (!name.starts_with(kCustomPrefix)) return false;
  const std::string_view suffix = name.substr(kCustomPrefix.size());
  if (!std::ranges::all_of(suffix, suffix_char)) return false;
  return suffix.front() != '-' && name.back() != '-';
}

std::expected<void, std::string> validate_custom_provider_name(std::string_view name) {
  if (!is_custom_provider_name(name)) return std::unexpected(std::string(kCustomProviderNameText));
  return {};
}

namespace tree_edit {

std::expected<bool, std::string> provider_segment(toml::table& root, const ProviderSegmentWrite& write) {
  if (custom_family_name(write.provider)) {
    if (auto valid = validate_custom_provider_name(write.provider); !valid) return std::unexpected(valid.error());
    std::size_t same = 0;
    if (const auto* providers = root.get_as<toml::array>("providers")) {
      for (const auto& element : *providers) {
        if (!segment_named(element, write.provider)) continue;
        const auto* type = element.as_table()->get_as<std::string>("provider_type");
        if (type != nullptr && type->get() == "custom") ++same;
      }
    }
    if (same >= 2) return std::unexpected(render(TextCode::CustomProviderNameRepeated, {write.provider}));
  }

  if (!root.contains("providers")) root.insert("providers", toml::array{});
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return std::unexpected("config.toml missing providers array");

  const bool has_base_url = write.base_url && !write.base_url->empty();
  toml::table* segment = first_segment(root, write.provider);
  if (segment != nullptr) {
    segment->insert_or_assign("api_key", std::string(write.stored_key));
    if (has_base_url) segment->insert_or_assign("base_url", std::string(*write.base_url));
  } else {
    toml::table created;
    created.insert("name", std::string(write.provider));
    std::string type = write.provider_type ? std::string(*write.provider_type)
                       : custom_family_name(write.provider) ? std::string("custom")
                                                            : std::string(write.provider);
    created.insert("provider_type", std::move(type));
    created.insert("api_key", std::string(write.stored_key));
    if (has_base_url) created.insert("base_url", std::string(*write.base_url));
    providers->push_back(std::move(created));
    segment = providers->back().as_table();
  }

  if (!segment->contains("models")) segment->insert("models", toml::array{});
  auto* models = segment->get_as<toml::array>("models");
  if (models == nullptr) return std::unexpected("models field is not array");
  const bool listed = std::ranges::any_of(*models, [&](const toml::node& e) { return entry_with_id(e, write.model); });
  if (!listed) {
    toml::table entry;
    toml_records::set<&ModelEntry::id>(entry, write.model);
    toml_records::set<&ModelEntry::supports_streaming>(entry, true);
    models->push_back(std::move(entry));
  }
  // `default_model` is the other spelling of the same key, and a file holding both does not load.
  root.erase("default_model");
  root.insert_or_assign("model", std::string(write.model));
  return true;
}

}  // namespace tree_edit

std::expected<void, std::string> update_config_toml(const ConfigLocation& where, const fs::path& path,
                                                    std::string_view provider, std::string_view api_key,
                                                    std::string_view model, std::optional<std::string_view> base_url,
                                                    std::optional<std::string_view> provider_type) {
  const std::string stored = encode_api_key(where, api_key);
  const tree_edit::ProviderSegmentWrite write{
      .provider = provider, .stored_key = stored, .model = model, .base_url = base_url, .provider_type = provider_type};
  auto done = rewrite_config(where, path, RewritePolicy{.missing_is_empty = true},
                             [&](toml::table& root) { return tree_edit::provider_segment(root, write); });
  if (!done) return std::unexpected(std::move(done.error()));
  VLOG_INFO("Updated config.toml: provider={}, model={}", provider, model);
  return {};
}

std::expected<void, ModelChoiceRefusal> write_model_choice(const ConfigLocation& where, const fs::path& path,
                                                           const ModelChoiceWrite& choice) {
  using Part = ModelChoicePart;
  if (!is_agent_role(choice.role)) return std::unexpected(ModelChoiceRefusal{Part::Binding, render(TextCode::AgentUnknown, {choice.role})});
  std::string_view address;
  if (choice.base_url) {
    address = trim_white_space(*choice.base_url);
    if (!address.empty() && !address.starts_with("http://") && !address.starts_with("https://")) {
      return std::unexpected(
          ModelChoiceRefusal{Part::BaseUrl, render(TextCode::BaseUrlSchemeInvalid, {address})});
    }
  }
  // A failure of the file itself is told as the first part the change stores: a blank address (the
  // composer's switch sends one) stores nothing, so the binding is that part.
  const Part first = choice.segment ? Part::Segment : !address.empty() ? Part::BaseUrl : Part::Binding;
  std::string stored;
  if (choice.segment) stored = encode_api_key(where, choice.segment->api_key);
  Part failed = first;
  const RewritePolicy policy{.missing_is_empty = true,
                             .write_name = first == Part::Binding ? std::string_view("providers.toml") : std::string_view("config.toml")};
  auto done = rewrite_config(where, path, policy, [&](toml::table& root) -> std::expected<bool, std::string> {
    bool changed = false;
    auto step = [&](Part part, std::expected<bool, std::string> edited) {
      if (!edited) {
        failed = part;
        return false;
      }
      changed = *edited || changed;
      return true;
    };
    std::expected<bool, std::string> outcome;
    if (choice.segment) {
      outcome = tree_edit::provider_segment(root, {.provider = choice.provider,
                                                   .stored_key = stored,
                                                   .model = choice.model,
                                                   .base_url = choice.segment->base_url,
                                                   .provider_type = choice.segment->provider_type});
      if (!step(Part::Segment, outcome)) return outcome;
    }
    if (!address.empty()) {
      outcome = tree_edit::provider_base_url(root, choice.provider, address);
      if (!step(Part::BaseUrl, outcome)) return outcome;
    }
    outcome = tree_edit::agent_model(root, choice.role, choice.model, choice.provider);
    if (!step(Part::Binding, outcome)) return outcome;
    if (choice.context_window) {
      changed = tree_edit::model_context_window(root, choice.provider, choice.model, *choice.context_window) || changed;
    }
    return changed;
  });
  if (!done) return std::unexpected(ModelChoiceRefusal{failed, std::move(done.error())});
  VLOG_INFO("Updated the model choice: {} = {}/{}", choice.role, choice.provider, choice.model);
  return {};
}

}  // namespace velkor::config
