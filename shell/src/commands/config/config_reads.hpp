#pragma once
// One-value readers over the model configuration file in use (the first existing candidate of the
// location's search list). Each call reads and parses the file afresh; every failure reads as absent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_loader.hpp"

namespace velkor::shell::llm_config {

// Whether an `oauth` table holds a sign-in: an account reference, else an access token.
bool has_sign_in(const config::ProviderOAuth& oauth);

// The first candidate of the search list that exists; none when no candidate does.
std::optional<std::filesystem::path> get_config_path(const config::ConfigLocation& where);

// The path as text for the loader; `fallback` when it is not valid UTF-8.
std::string loader_path_text(const std::filesystem::path& path, std::string_view fallback);

// Names of the loaded segments that hold a key or an OAuth sign-in entry, in file order.
std::vector<std::string> list_configured_providers(const config::ConfigLocation& where);

// The `reasoning_effort` of the first named segment (a nameless segment before it ends the walk).
std::optional<std::string> read_provider_reasoning_effort(const config::ConfigLocation& where, std::string_view provider);

// The trimmed, non-blank `base_url` of the first segment of that name that has one.
std::optional<std::string> read_provider_base_url(const config::ConfigLocation& where, std::string_view provider);

}  // namespace velkor::shell::llm_config
