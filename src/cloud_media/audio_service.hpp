#pragma once
// What cloud transcription and speech synthesis share: the provider segment and model a `[capabilities]`
// binding names, with the address and the authorization header its requests carry.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/model_registry.hpp"

namespace velkor::net {
struct HttpHeader;
}

namespace velkor::cloud_media {

inline constexpr std::chrono::seconds kAudioConnectTimeout{15};
inline constexpr std::chrono::seconds kAudioRequestTimeout{120};

// A bound audio service. `api_key` is trimmed: it goes into a header.
struct AudioServiceConfig {
  std::string base_url;  // without trailing "/"
  std::string api_key;
  std::string model;
  std::string auth_header;  // "authorization" when the segment names none
  std::string auth_prefix;  // "Bearer " when the segment names none
  bool operator==(const AudioServiceConfig&) const = default;
};

// The segment named `provider` and its entry `model` (both trimmed first); nothing when either is blank
// or missing, the base address is blank, or (with `require_key`) the key is blank.
std::optional<AudioServiceConfig> resolve_audio_binding(const config::ModelRegistry& registry, std::string_view model,
                                                        std::string_view provider, bool require_key);

// How long one request may take, and the caller's stop.
struct AudioCallOptions {
  std::chrono::milliseconds connect_timeout = kAudioConnectTimeout;
  std::chrono::milliseconds total_timeout = kAudioRequestTimeout;
  std::stop_token stop;
};

// The authorization header, or why it cannot be sent (a header name that is not a token, a value with a
// control character). The reason never holds the key.
std::optional<std::string> auth_header_problem(const AudioServiceConfig& config);
net::HttpHeader auth_header(const AudioServiceConfig& config);

}  // namespace velkor::cloud_media
