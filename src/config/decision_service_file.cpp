/*
 * Reads one decision-service section out of the model configuration file. Both loaders go through
 * one template, which parses the whole file into a ModelRegistry and lets a small lambda pick the
 * section to return. Nothing is cached, so each call reads the file again.
 */
#include "config/decision_service_file.hpp"

#include "config/config_file.hpp"
#include "config/model_registry.hpp"
#include "core/texts.hpp"
#include "utils/utf8.hpp"

namespace velkor::config {
namespace {

// The pattern's words before its parameter.
std::string_view head_of(TextCode code) {
  // With no "{}" in the pattern, find gives npos and the whole pattern is returned; "Cannot read:
  // {}" would give "Cannot read: ". The result is a view into the pattern's own storage.
  const std::string_view pattern = text_pattern(code);
  return pattern.substr(0, pattern.find("{}"));
}

template <typename Section, typename Pick>
std::expected<Section, std::string> load_section(const std::filesystem::path& file, TextCode failed,
                                                 const std::filesystem::path& vault_key, Pick pick) {
  std::error_code ec;
  // The error_code overload reports trouble through ec instead of throwing; an empty path or a
  // missing file yields the section's default values.
  if (file.empty() || !std::filesystem::exists(file, ec) || ec) return Section{};
  const std::string path = file.string();
  if (!is_valid_utf8(path)) return std::unexpected(render(TextCode::ConfigPathNotUtf8));
  auto registry = ModelRegistry::from_toml(path, vault_key);
  // Rendered from the same text code as the section's exported prefix, so a caller can recognise
  // the failure by its opening words; change both together.
  if (!registry) return std::unexpected(render(failed, {registry.error().to_string()}));
  return pick(*registry);
}

}  // namespace

std::filesystem::path decision_config_file(const ConfigLocation& where, const std::filesystem::path& fallback) {
  return get_config_path(where).value_or(fallback);
}

const std::string_view kDravikReadFailedPrefix = head_of(TextCode::EnhancedDravikUnreadable);
const std::string_view kSovelReadFailedPrefix = head_of(TextCode::SovelUnreadable);

std::expected<DravikConfig, std::string> load_dravik(const std::filesystem::path& config_file,
                                                     const std::filesystem::path& vault_key) {
  return load_section<DravikConfig>(config_file, TextCode::EnhancedDravikUnreadable, vault_key,
                                    [](const ModelRegistry& r) { return r.dravik; });
}

std::expected<SovelConfig, std::string> load_sovel(const std::filesystem::path& config_file,
                                                   const std::filesystem::path& vault_key) {
  // The reader opens the sealed key (one stored in the clear earlier reads as it stands).
  return load_section<SovelConfig>(config_file, TextCode::SovelUnreadable, vault_key,
                                   [](const ModelRegistry& r) { return r.sovel; });
}

}  // namespace velkor::config
