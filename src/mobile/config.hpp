#pragma once
// mobile_server.json: whether the phone server starts with the application, its port, the access token
// phones present and the pairing-password hash. It holds a secret, so it is written 0600, atomically, and
// every read-modify-write of it holds one lock beside the file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor::mobile {

inline constexpr std::uint16_t kDefaultPort = 18772;

struct MobileServerConfig {
  bool enabled = false;
  std::uint16_t port = kDefaultPort;
  std::string token;
  std::string password_hash;
  bool operator==(const MobileServerConfig&) const = default;
};

// `velkor/mobile_server.json` in the configuration folder.
std::filesystem::path config_path();
// The file in a given configuration folder.
inline std::filesystem::path config_path_in(const std::filesystem::path& config_dir) {
  return config_dir / "mobile_server.json";
}

// The record in `text`; an error names what is wrong (a missing or mistyped key, a key given twice, a
// port out of range). `enabled`, `port` and `token` are required; `password_hash` may be absent.
[[nodiscard]] Result<MobileServerConfig> parse_config(std::string_view text);
// Pretty JSON, two-space indentation, keys in record order, no final newline.
std::string render_config(const MobileServerConfig& config);

// Never fails: a missing file gives the defaults silently, an unreadable or broken one the defaults with
// an error logged (the file is left as it is).
MobileServerConfig load_config(const std::filesystem::path& path = config_path());
// Writes the whole record (0600, atomically); an error text on failure.
[[nodiscard]] std::expected<void, std::string> save_config(const MobileServerConfig& config,
                                                          const std::filesystem::path& path = config_path());
// Loads, changes and saves under the file's lock, so two writers never lose each other's change. Answers
// the record as saved.
[[nodiscard]] std::expected<MobileServerConfig, std::string> update_config(
    const std::function<void(MobileServerConfig&)>& change, const std::filesystem::path& path = config_path());

// A new access token: 32 lowercase hexadecimal digits of a random version-4 UUID.
std::string generate_token();

}  // namespace velkor::mobile
