#pragma once
// The updater: the update manifest names the newest version and, per platform, its download and minisign
// signature; the download is accepted only when the signature verifies against the public key of the
// settings (no key is built in: without one, updates are off).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {
class CommandRegistry;
}
namespace velkor::net {
class HttpClient;
}

namespace velkor::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as minisign writes it: the Base64 line alone, the whole .pub file (comment line first), or that
// file Base64-encoded on one line (152 characters), as update settings carry it.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks a minisign signature file (untrusted comment, signature, trusted comment, global signature) over
// `data`: Ed25519 over the bytes ("Ed") or over their BLAKE2b-512 ("ED"), and the trusted comment.
[[nodiscard]] Status verify_minisign(std::string_view data, std::string_view signature_file, const MinisignPublicKey& key);

// Semantic versions "1.2.3" (a leading "v" and a pre-release suffix allowed): <0, 0 or >0; nothing when
// either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the feeds' URLs, the primary first, then the fallbacks in order
  std::string public_key;              // minisign public key; empty: updates are off
  static constexpr const char* kFileName = "updater.json";
  // `<config_dir>/updater.json`: {"endpoints": [...], "pubkey": ...} (an older file's single "endpoint"
  // comes first); missing or broken: updates off.
  static UpdaterSettings load(const std::filesystem::path& config_dir);
};

// A check waits this long for each feed.
inline constexpr std::chrono::milliseconds kUpdateCheckTimeout{10'000};

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // the minisign signature file's text
  std::string notes;
  std::string date;  // the manifest's publication date, as it gives it
};

// The platform a manifest names this program's package under ("linux-x86_64").
[[nodiscard]] std::string_view update_platform();

// The offer of a feed's text when it is newer than `current`; nothing when it is not. The feed is the
// update manifest `latest.json`: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature"}}}, the signature the minisign signature file in Base64 (or as it stands); an older feed
// names "url" and "signature" at the top. A newer version without a package for `platform` is an error
// that names the platform.
[[nodiscard]] Result<std::optional<UpdateOffer>> read_update_feed(std::string_view body, std::string_view current,
                                                                  std::string_view platform = update_platform());

// The offer of the first feed that answers with a feed it can read (one that cannot be reached, answers an
// error status or serves what is no feed is passed over for the next), when it is newer than `current`;
// nothing when it is not. When none answers, the error names each feed's failure.
[[nodiscard]] Result<std::optional<UpdateOffer>> check_for_update(const net::HttpClient& http,
                                                                  const UpdaterSettings& settings,
                                                                  std::string_view current);

// How a download goes, for the update page: Started {contentLength (absent when unknown)}, then one
// Progress {chunkLength} per piece received, then Finished.
using UpdateProgress = std::function<void(const Json& report)>;

// Downloads the offer and answers its bytes once the signature verifies.
[[nodiscard]] Result<std::string> download_update(const net::HttpClient& http, const UpdaterSettings& settings,
                                                  const UpdateOffer& offer, const UpdateProgress& progress = {});

// `check_update` answers {"available", "current", "version", "notes"}; `install_update` downloads the offer
// (its progress reported to `progress`), verifies it and stores it as `<download_dir>/velkor-<version>` (executable), answering {"path"}. The
// settings are read from `<config_dir>/updater.json` at each call.
void register_updater_commands(CommandRegistry& registry, std::shared_ptr<const net::HttpClient> http,
                               std::filesystem::path config_dir, std::filesystem::path download_dir,
                               std::string current_version, UpdateProgress progress = {});

}  // namespace velkor::shell
