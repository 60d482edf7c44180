#pragma once
// The authentication state of the providers of one configuration file (cached per file and rebuilt when
// the file or a credential store it consulted changes), and the segment last used for a model.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::config {

struct ProviderAuth {
  bool api_key_set = false;        // the stored api_key is a non-empty string (raw, not decoded)
  bool session_available = false;  // a usable OAuth session exists
  bool oauth_configured = false;   // the segment has an `oauth` key
  bool operator==(const ProviderAuth&) const = default;
};

// The providers' flags per configuration file, kept until the file or a credential store it consulted
// changes. One per application, held by its services; tests build their own.
class AuthStateCache {
 public:
  AuthStateCache();
  ~AuthStateCache();
  AuthStateCache(const AuthStateCache&) = delete;
  AuthStateCache& operator=(const AuthStateCache&) = delete;

  // The flags of the segment named `provider` in `config_path`; all false for unknown providers and for
  // files that cannot be read or parsed. Never fails.
  ProviderAuth provider_auth(const std::filesystem::path& config_path, std::string_view provider);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The file's modification time, or nothing when it cannot be read.
std::optional<std::filesystem::file_time_type> file_stamp(const std::filesystem::path& path);

// The `[last_model]` value for `model` (a segment name), or nothing. Never fails.
std::optional<std::string> load_last_model_provider(const std::filesystem::path& config_path, std::string_view model);

}  // namespace velkor::config
