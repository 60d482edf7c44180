#pragma once
// The built-in providers by id, and the look-up of a catalogue row for a provider's model, exactly or
// after normalising the model id. Cheap to build; built wherever it is needed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/providers/provider.hpp"

namespace velkor::llm {

// One provider as the settings screens list it.
struct FrontendProviderInfo {
  std::string_view id;
  std::string_view display_name;
  std::string_view default_base_url;
  std::string_view default_model;
  std::string_view auth_header;
  std::string_view auth_prefix;
};

class ProviderRegistry {
 public:
  // The fifteen built-in providers.
  static ProviderRegistry builtin();

  // Inserts under provider->id(), replacing a provider registered under the same id.
  void register_provider(std::shared_ptr<const Provider> provider);

  // Byte-exact id match.
  std::shared_ptr<const Provider> get(std::string_view id) const;
  std::size_t size() const { return providers_.size(); }

  // Sorted by display name (byte order, stable).
  std::vector<FrontendProviderInfo> list_info() const;

  // The first row (catalogue order) whose id or one of whose aliases equals `model_id` byte for byte.
  // Rows are static data and outlive the registry.
  const ModelSpec* find_model_for_provider(std::string_view provider_id, std::string_view model_id) const;
  // As above, comparing normalize_model_id forms; none for a model id that normalises to nothing.
  const ModelSpec* find_model_for_provider_fuzzy(std::string_view provider_id, std::string_view model_id) const;

 private:
  // Keys borrow the providers' own static ids.
  std::unordered_map<std::string_view, std::shared_ptr<const Provider>> providers_;
};

// Trimmed, lower-cased (full Unicode mapping), every run of '-', '.', '_' turned into one '-', and no '-'
// at either end: "Claude_Sonnet.4-5" -> "claude-sonnet-4-5".
std::string normalize_model_id(std::string_view model_id);

}  // namespace velkor::llm
