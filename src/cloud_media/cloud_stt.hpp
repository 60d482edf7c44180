#pragma once
// Cloud transcription: one recorded utterance (a WAV file) sent to the transcription service of the
// provider segment the `[capabilities]` keys `stt` and `stt_provider` name, in the OpenAI style (a
// multipart upload to "/audio/transcriptions" answered by a JSON object with `text`).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_media/audio_service.hpp"

namespace velkor::config {
class ConfigSource;
}

namespace velkor::speech::cloud {

using CloudSttConfig = cloud_media::AudioServiceConfig;

// The largest reply read: a transcription is text.
inline constexpr std::size_t kTranscriptionReplyCap = std::size_t{4} << 20;

// Nothing when the route is not fully configured; never fails, never logs.
std::optional<CloudSttConfig> resolve_cloud_config(const config::ModelRegistry& registry);
// The same over the configuration file in use, read as the source holds it now.
std::optional<CloudSttConfig> resolve_cloud_config(const std::shared_ptr<const config::ConfigSource>& source);

// One request; blocks the calling thread. The recognized text exactly as received, or the user's message.
[[nodiscard]] std::expected<std::string, std::string> transcribe(const CloudSttConfig& config, std::vector<std::uint8_t> wav,
                                                                 const cloud_media::AudioCallOptions& options = {});

// The text of a 2xx reply, or the reader's error (for the parse-failure message).
[[nodiscard]] std::expected<std::string, std::string> read_transcription_reply(std::string_view body);
// The message of a failed reply: the JSON "/error/message" string, else the first 200 characters.
std::string transcription_error_message(std::string_view body);

}  // namespace velkor::speech::cloud
