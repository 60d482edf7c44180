#pragma once
// What image_generate and video_generate share: the provider segment and model that serve a generation
// kind (the capability binding, or the call's own provider and model), the request body, one blocking
// HTTP client re-used for a minute, the check of every service reply, and the download of a generated file
// into the generated folder of the user's data. Every failure is the message the tool answers; nothing here retries.
//
// Replies of the service are outside input: read with a size cap and through the bounded JSON reader.
// Download links come from those replies, so they pass the private-address guard and must be https.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/capability_resolution.hpp"
#include "config/model_registry.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "web_tools/address_guard.hpp"

namespace velkor::net {
class HttpClient;
class HttpError;
}  // namespace velkor::net

namespace velkor::tools::builtin::generation {

template <typename T>
using GenResult = std::expected<T, std::string>;

inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr std::chrono::seconds kAgentReuse{60};
inline constexpr std::uint64_t kDownloadCap = 268'435'456;
inline constexpr std::size_t kBodyExcerptChars = 500;
// A JSON reply larger than this is refused unread: base64 images are the largest answers.
inline constexpr std::size_t kReplyCap = std::size_t{64} << 20;
// The vendor's public API root, for a MiniMax segment without a base address of its own.
inline constexpr std::string_view kMinimaxApiRoot = "https://api.minimaxi.com/v1";

struct GenTarget {
  std::string api_key;   // trimmed; never holds CR, LF or another control character
  std::string base_url;  // never ending in "/"
  std::string model;
  bool operator==(const GenTarget&) const = default;
};

[[nodiscard]] GenResult<GenTarget> resolve_generation_target(const config::ModelRegistry& registry,
                                                             config::GenerationKind kind,
                                                             std::optional<std::string_view> provider,
                                                             std::optional<std::string_view> model);
[[nodiscard]] GenResult<GenTarget> target_from(const config::ProviderConfig& segment, std::string_view model);
std::string unbound_error(const config::ModelRegistry& registry, config::GenerationKind kind,
                          std::optional<std::string_view> model);

// `params` (an object when present) with "model" and "prompt" set, keys in params' order first.
[[nodiscard]] GenResult<Json> merge_request_body(const std::optional<Json>& params, std::string_view model,
                                                 std::string_view prompt);

// The shared client slot: a client is handed out again while it is younger than 60 s by `clock`'s wall
// time. One per application (its tool services hold it); tests build their own.
class AgentCache {
 public:
  explicit AgentCache(const Clock& clock = system_clock()) : clock_(clock) {}
  std::shared_ptr<const net::HttpClient> get_agent();

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::shared_ptr<const net::HttpClient> client_;
  std::int64_t built_at_ = 0;
};

// Where downloads may go. The defaults are the program's; tests open loopback http to their own server.
struct DownloadPolicy {
  std::uint64_t max_bytes = kDownloadCap;
  bool allow_loopback_http = false;
  web::HostResolver resolver = web::system_resolver();
};

// One tool call's view of the service: the client, the call's stop (cancelled run or the tool's time-out).
struct GenCall {
  std::shared_ptr<const net::HttpClient> client;
  std::stop_token stop;
  const DownloadPolicy* downloads = nullptr;
};

[[nodiscard]] GenResult<Json> post_json(const GenCall& call, const GenTarget& target, const std::string& url,
                                        const Json& body);
[[nodiscard]] GenResult<Json> get_json(const GenCall& call, const GenTarget& target, const std::string& url);
// A received reply: the status range, the JSON and the `base_resp` check.
[[nodiscard]] GenResult<Json> parse_response(int status, std::string_view body, std::string_view url);
std::string classify_request_error(const net::HttpError& error);

struct SavedFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  bool operator==(const SavedFile&) const = default;
};

// A file at `wanted`, created exclusively; when that name is taken, "<stem>_1<ext>", "<stem>_2<ext>", ...
// so two calls in the same millisecond never write into one file. The open descriptor and its path.
struct CreatedFile {
  int fd = -1;
  std::filesystem::path path;
};
[[nodiscard]] GenResult<CreatedFile> create_unique_file(const std::filesystem::path& wanted);

// GET of a link the service returned, without the key, streamed into a new file near `wanted`. The copy
// stops as soon as the body passes the cap; an empty or over-cap body leaves no file.
[[nodiscard]] GenResult<SavedFile> download_to_file(const GenCall& call, const std::string& url,
                                                    const std::filesystem::path& wanted);
// `bytes` as a new file near `wanted` (the same naming as downloads).
[[nodiscard]] GenResult<SavedFile> write_new_file(const std::filesystem::path& wanted, std::string_view bytes);

// `dir`, created on every call (with its parents).
[[nodiscard]] GenResult<std::filesystem::path> generated_dir(const std::filesystem::path& dir);
// Local time as "%Y%m%d_%H%M%S_%3f".
std::string file_timestamp(const Clock& clock = system_clock());

// What both tools need of the program.
struct GenerationServices {
  std::function<Result<config::ModelRegistry>()> load_registry;
  std::shared_ptr<AgentCache> agents;
  const Clock* clock = &system_clock();
  std::function<GenResult<std::filesystem::path>()> output_dir = [] { return generated_dir({}); };
  DownloadPolicy downloads;
};

// The application's: the registry from `load`, a fresh client cache, the system clock, files into `output`.
GenerationServices default_generation_services(std::function<Result<config::ModelRegistry>()> load,
                                               std::filesystem::path output);

}  // namespace velkor::tools::builtin::generation
