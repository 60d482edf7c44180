// The editors of the model configuration file over any text the reader accepts: every edit answers a
// change or a message, and the edited tree is written as text that reads back as the same tree (it
// replaces the user's file). The first byte picks the edit; names are taken from the file itself so that
// edits reach real segments and entries. Sealing keys is left out: it reads and writes the vault's key file.

#include <cmath>
#include <string>

#include "config/config_rewrite.hpp"
#include "config/config_tree.hpp"
#include "fuzz_check.hpp"

namespace {

// The first segment's name and its first entry's id, when they are strings.
std::pair<std::string, std::string> names_in(const toml::table& root) {
  std::pair<std::string, std::string> out{"p", "m"};
  const auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr || providers->empty()) return out;
  const auto* segment = providers->front().as_table();
  if (segment == nullptr) return out;
  if (const auto* name = segment->get_as<std::string>("name")) out.first = name->get();
  const auto* models = segment->get_as<toml::array>("models");
  if (models == nullptr || models->empty() || !models->front().is_table()) return out;
  if (const auto* id = models->front().as_table()->get_as<std::string>("id")) out.second = id->get();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::config;
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned char choice = velkor::fuzz::take_choice(input);
  auto tree = parse_config_text(input);
  if (!tree) return 0;
  const auto [provider, model] = names_in(*tree);
  toml::table root = *tree;
  const HeaderMap headers{{"X-Team", "blue"}};
  const OauthSettings oauth{.authorize_url = "https://a.example/auth", .token_url = "https://a.example/token",
                            .client_id = "c"};
  const tree_edit::CustomSegmentWrite custom{.name = provider,
                                             .display_name = "Relay",
                                             .provider_type = "custom",
                                             .base_url = "https://x.example/v1",
                                             .stored_key = (choice & 32) != 0 ? "k" : "",
                                             .headers_sent = (choice & 64) != 0,
                                             .headers = &headers,
                                             .oauth = (choice & 128) != 0 ? &oauth : nullptr};
  switch (choice % 13) {
    case 0: tree_edit::model_context_window(root, provider, model, choice * 1000u); break;
    case 1: tree_edit::model_capability(root, provider, model, "supports_vision", choice & 1, std::nullopt); break;
    case 2: tree_edit::model_capability(root, provider, model, "supports_image_generation", true, "user"); break;
    case 3: tree_edit::reasoning_effort(root, provider, (choice & 16) != 0 ? std::optional<std::string_view>("high") : std::nullopt); break;
    case 4: (void)tree_edit::clear_api_key(root, provider); break;
    case 5: tree_edit::clear_models(root, provider); break;
    case 6: (void)tree_edit::provider_base_url(root, provider, "https://x.example/v1"); break;
    case 7:
      (void)tree_edit::provider_segment(root, {.provider = provider, .stored_key = "k", .model = model,
                                               .base_url = "https://x.example", .provider_type = std::nullopt});
      break;
    case 8: (void)tree_edit::agent_model(root, "exec", model, provider); break;
    case 9: (void)tree_edit::create_custom_segment(root, custom); break;
    case 10: (void)tree_edit::update_custom_segment(root, custom); break;
    case 11: tree_edit::remove_segments(root, provider); break;
    default: (void)tree_edit::refine_threshold(root, 0.6); break;
  }
  auto encoded = encode_config_tree_checked(root);
  FUZZ_CHECK(encoded.has_value(), "an edited tree could not be written back");
  return 0;
}
