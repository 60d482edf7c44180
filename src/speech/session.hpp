#pragma once
// Dictation sessions (at most one at a time, on a thread of their own) and file recognition. A session
// records the microphone and either recognizes it locally as it goes (partials and finals through the
// pipeline) or, when a cloud transcription service is configured, sends the whole recording once. The
// windows hear "stt:ready", "stt:partial", "stt:final", "stt:error" and "stt:done".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud_media/cloud_stt.hpp"
#include "speech/engine.hpp"
#include "speech/mic.hpp"
#include "speech/pipeline.hpp"
#include "speech/state.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::speech {

enum class SessionEnd : std::uint8_t { Stop = 0, Timeout = 1, Cancel = 2 };

inline constexpr std::chrono::seconds kMaxSession{120};
inline constexpr std::chrono::milliseconds kChunkWait{100};

struct SpeechDeps {
  // A window event to every window; a failed emit is the emitter's to log.
  std::function<void(std::string_view event, const Json& payload)> emit;
  // The cloud transcription route, read anew at every use; nothing: recognize locally.
  std::function<std::optional<cloud::CloudSttConfig>()> cloud;
  std::function<std::expected<std::string, std::string>(const cloud::CloudSttConfig&, std::vector<std::uint8_t>)>
      transcribe;
  AudioInput audio;
  const Clock* clock = &system_clock();
  std::chrono::seconds max_session = kMaxSession;
  // Starts the session thread; throws std::system_error when it cannot (as std::thread does).
  std::function<std::thread(std::function<void()>)> spawn;
};

// The program's cloud route over `source` and the real transcription call; the ALSA default device.
SpeechDeps program_speech_deps(std::function<void(std::string_view, const Json&)> emit,
                               std::shared_ptr<const config::ConfigSource> source);

// What the speech status command answers.
struct SttStatus {
  static constexpr std::string_view kCommandTypeName = "SttStatus";
  bool available = false;  // a microphone and a recognizer (the cloud one or a downloaded model)
  // Null when available, else the first thing voice input lacks: "no_microphone", then why the speech
  // library cannot be used ("library_missing: ..."), then why no model could be found ("model_missing: ...",
  // naming the folder a download fills). Only the last is mended by the model download.
  std::optional<std::string> reason;
  // Everything voice input lacks now, in that order: "microphone", "library", "models".
  std::vector<std::string> missing;
  std::string phase;  // the session's phase: "idle" when none runs
  std::optional<std::string> model_dir;
  std::optional<std::string> version;  // the local engine's version, when it is loaded
  std::string engine;                  // "cloud" or "local"
  bool cloud_configured = false;
};
void to_json(Json& j, const SttStatus& s);

// The five commands' bodies. Owns the session thread and joins it when destroyed.
class SpeechSessions {
 public:
  SpeechSessions(SpeechState state, SpeechDeps deps);
  ~SpeechSessions();
  SpeechSessions(const SpeechSessions&) = delete;
  SpeechSessions& operator=(const SpeechSessions&) = delete;

  std::expected<void, std::string> start();
  std::expected<void, std::string> stop();
  std::expected<void, std::string> cancel();
  SttStatus status();
  // The file's texts joined by line feeds. A stop ends the reading between two steps with the cancelled
  // error.
  std::expected<std::string, std::string> recognize_file(const std::filesystem::path& path, std::stop_token stop = {});

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::mutex worker_mutex_;
  std::thread worker_;
};

// The segments of a WAV file (any rate, 16-bit or float, any channels, any length), through a pipeline of
// its own; the file is read a window at a time. A stop ends the work between two steps of the pipeline
// with the cancelled error.
std::expected<std::vector<FinalSegment>, std::string> transcribe_wav_segments(RecognizerCache& cache,
                                                                              const std::filesystem::path& path,
                                                                              const Clock& clock = system_clock(),
                                                                              std::stop_token stop = {});
// The same over samples already in memory at `rate`.
std::expected<std::vector<FinalSegment>, std::string> transcribe_samples(RecognizerCache& cache,
                                                                         std::span<const float> samples,
                                                                         std::uint32_t rate,
                                                                         const Clock& clock = system_clock());

std::string join_segment_texts(const std::vector<FinalSegment>& segments);

}  // namespace velkor::speech
