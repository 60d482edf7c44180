#include "config/model_transport.hpp"

#include "config/config_loader.hpp"
#include "config/config_tree.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::config {

namespace {

toml::table* find_model_table(toml::table& root, std::string_view provider, std::string_view model_id) {
  auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return nullptr;
  for (auto& element : *providers) {
    auto* segment = element.as_table();
    if (segment == nullptr) continue;
    const auto* name = segment->get_as<std::string>("name");
    if (name == nullptr || name->get() != provider) continue;
    // Only the first segment of that name counts, as in every other lookup by name.
    auto* models = segment->get_as<toml::array>("models");
    if (models == nullptr) return nullptr;
    for (auto& m : *models) {
      auto* model = m.as_table();
      if (model == nullptr) continue;
      const auto* id = model->get_as<std::string>("id");
      if (id != nullptr && id->get() == model_id) return model;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

[[nodiscard]] std::expected<void, std::string> set_model_transport(const ConfigLocation& where, const std::filesystem::path& path,
                                                     std::string_view provider,
                                                     std::string_view model_id,
                                                     std::optional<TransportKind> transport) {
  const ProviderConfigGuard guard = lock_provider_config(where);
  const SharedFileLock copies = SharedFileLock::acquire_or_log(path);
  auto text = read_text_file(path);
  if (!text) return std::unexpected("Could not read provider configuration");
  auto tree = parse_config_text(*text);
  if (!tree) return std::unexpected("Invalid provider configuration");
  migrate_legacy(*tree);

  toml::table* model = find_model_table(*tree, provider, model_id);
  if (model == nullptr) return std::unexpected("Provider/model not found");
  if (transport) model->insert_or_assign("transport", std::string(transport->id()));
  else model->erase("transport");

  auto encoded = encode_config_tree_checked(*tree);
  if (!encoded) {
    VLOG_WARN("[config] could not encode {}: {}", path.string(), encoded.error().to_string());
    return std::unexpected("Could not encode providers");
  }
  if (auto saved = write_provider_config(path, *encoded); !saved) {
    VLOG_WARN("[config] could not save {}: {}", path.string(), saved.error().to_string());
    return std::unexpected("Could not save model transport");
  }
  where.note_edit();
  return {};
}

}  // namespace velkor::config
