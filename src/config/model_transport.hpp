#pragma once
// The one edit of the configuration file that belongs to the model records: setting or clearing a
// model's `transport`.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model_types.hpp"
#include "config/config_loader.hpp"

namespace velkor::config {

// Under the write lock of `where`'s configuration: reads `path`, applies the legacy sign-in migration, sets (or with
// nothing, removes) `transport` of the first model table `model_id` in the first segment named
// `provider`, and writes the whole tree back. Errors are short texts for the frontend:
// "Could not read provider configuration", "Invalid provider configuration", "Provider/model not found",
// "Could not encode providers", "Could not save model transport".
[[nodiscard]] std::expected<void, std::string> set_model_transport(const ConfigLocation& where, const std::filesystem::path& path,
                                                     std::string_view provider,
                                                     std::string_view model_id,
                                                     std::optional<TransportKind> transport);

}  // namespace velkor::config
