#pragma once
// The voice_clone command of the audio tools page: a text read aloud by the speech service bound to the
// voice capability (`[capabilities] voice` and `voice_provider`), saved to the file the user chose.
//
// The service is an OpenAI-style "/audio/speech" endpoint: it reads with one of its stock voices and takes
// no reference recording. The reference is still checked (the page asks for one), and the answer says
// plainly that it was not used. The file's container follows its extension: the service is asked for that
// format, the reply is checked to be it, and an extension the service cannot produce is refused.

#include <cstdint>
#include <expected>
#include <functional>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_media/audio_service.hpp"
#include "core/command_registry.hpp"
#include "utils/json.hpp"

namespace velkor::config {
class ConfigSource;
}

namespace velkor::cloud_media {

using VoiceConfig = AudioServiceConfig;

inline constexpr std::string_view kStockVoice = "alloy";
// The largest audio reply kept in memory before it is written.
inline constexpr std::size_t kSpeechReplyCap = std::size_t{64} << 20;
inline constexpr std::size_t kSpeechErrorChars = 300;

std::optional<VoiceConfig> resolve_voice_config(const config::ModelRegistry& registry);

struct VoiceCloneArgs {
  std::string referencePath;
  std::string text;
  std::string outputPath;
  static constexpr auto kArgs = std::tuple{command_arg("referencePath", &VoiceCloneArgs::referencePath),
                                           command_arg("text", &VoiceCloneArgs::text),
                                           command_arg("outputPath", &VoiceCloneArgs::outputPath)};
};

// The container the bytes start with: "mp3", "wav", "flac", "ogg" or "aac"; nothing when unknown.
std::optional<std::string_view> sniff_audio_container(std::string_view bytes);

// What the command needs: the binding at the time of the call (nothing: none), and the call's limits.
struct VoiceServices {
  std::function<std::optional<VoiceConfig>()> binding;
  AudioCallOptions call;
};

// What the voice-clone command answers.
struct VoiceCloneResult {
  static constexpr std::string_view kCommandTypeName = "VoiceCloneResult";
  std::string output;
  std::optional<std::string> created_dir;  // the output's folder when the command made it
  std::string format;
  std::uint64_t size_bytes = 0;
  std::string voice;            // the stock voice that read the text
  bool reference_used = false;  // whether the reference recording shaped the voice
  std::string note;             // what the user should know about the voice used
};
void to_json(Json& j, const VoiceCloneResult& r);

// {output, [created_dir], format, size_bytes, voice, reference_used, note}, or the user's message.
[[nodiscard]] std::expected<VoiceCloneResult, std::string> run_voice_clone(const VoiceCloneArgs& args,
                                                                         const VoiceServices& services);

// The binding read from the configuration file in use, afresh on every call.
VoiceServices default_voice_services(std::shared_ptr<const config::ConfigSource> source);

void register_voice_commands(CommandRegistry& registry, VoiceServices services);

}  // namespace velkor::cloud_media
