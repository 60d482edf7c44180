#pragma once
// Credentials kept at rest in files (the model configuration, token stores) use the stored-secret form:
// a text beginning with "enc:". Our own sealed form is "enc:v2:" followed by standard Base64 of a fresh
// nonce and the secretbox ciphertext, under a random key kept in a 0600 file of the configuration folder.
// Older stored-secret forms ("enc:v1:" and anything else after "enc:") cannot be read on this platform.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor::vault {

inline constexpr std::string_view kSecretPrefix = "enc:";
inline constexpr std::string_view kSealedPrefix = "enc:v2:";

// `vault.key` in the configuration folder `config_dir`.
std::filesystem::path key_path_in(const std::filesystem::path& config_dir);
// `vault.key` in the configuration folder the environment names, for stand-alone readers that were handed
// no key file (the application hands its own, from its data folder).
std::filesystem::path default_key_path();

// A vault bound to one key file. Keeps no state between calls: the key is read from the file each time.
class SecretVault {
 public:
  explicit SecretVault(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // The plain text of a stored credential, or nothing when it cannot be read. A text that does not begin
  // with "enc:" comes back unchanged; a sealed text that is damaged, or was sealed under another key, or
  // whose key file is missing, gives nothing. Never creates the key file.
  std::optional<std::string> decrypt(std::string_view stored) const;

  // The sealed form of `plain`. Creates the key file (0600, its folder 0700 when missing) on first use.
  [[nodiscard]] Result<std::string> encrypt(std::string_view plain) const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

// The same two operations under `key_file`; an empty one is default_key_path().
std::optional<std::string> decrypt_secret(std::string_view stored, const std::filesystem::path& key_file = {});
[[nodiscard]] Result<std::string> encrypt_secret(std::string_view plain, const std::filesystem::path& key_file = {});
// A credential as a settings file keeps it at rest: sealed under `key_file`, unless it is empty or already
// in the stored-secret form (written by an earlier save).
[[nodiscard]] Result<std::string> seal_at_rest(std::string_view value, const std::filesystem::path& key_file);

}  // namespace velkor::vault
