#pragma once
// What get_current_config answers of the held connection; its description lives in model_answer_fields.hpp.

#include <string>
#include <string_view>
#include <vector>

namespace velkor::app::llm_config {

// The connection the pages are shown: the key itself never leaves the process, only whether there is one
// and its masked hint (an empty key field on save keeps the stored one).
struct CurrentConfig {
  static constexpr std::string_view kCommandTypeName = "CurrentConfig";
  bool has_key = false;
  std::string key_hint;
  std::string model, provider, base_url;
  std::vector<std::string> configured_providers;
};

}  // namespace velkor::app::llm_config
