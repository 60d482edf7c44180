#pragma once
// The speech engine: where the three model files are, the one shared recognizer of the process (loaded
// once, on first use or by the preload), and the voice-activity detectors the pipelines own.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "speech/backend.hpp"
#include "utils/locked.hpp"

namespace velkor::speech {

inline constexpr const char* kModelFile = "model.int8.onnx";
inline constexpr const char* kTokensFile = "tokens.txt";
inline constexpr const char* kVadFile = "silero_vad.onnx";
inline constexpr const char* kSttModelsDirEnv = "VELKOR_STT_MODELS_DIR";

// The models are absent: the directory looked at and the first file missing there.
struct SttUnavailable {
  std::filesystem::path dir;
  const char* missing = kModelFile;
  // "model_missing: tokens.txt not found in /x/models/stt"
  std::string to_string() const;
};

// The places the model files are looked for, in this order; an absent one is skipped.
struct SttLookup {
  std::optional<std::string> env_dir;             // VELKOR_STT_MODELS_DIR
  std::optional<std::filesystem::path> data_dir;  // the OS user data directory
  std::optional<std::filesystem::path> exe_dir;   // the running executable's directory
  std::optional<std::filesystem::path> cwd;
  // The places of this process, read now.
  static SttLookup from_process();
};

// The speech model directory the download fills: the OS data directory joined with velkor/models/stt (Velkor/models/stt
// when only older versions' folder exists).
std::optional<std::filesystem::path> default_stt_models_dir(const SttLookup& lookup = SttLookup::from_process());

// The first directory holding all three files. Reads the disk on every call.
std::expected<SttPaths, SttUnavailable> resolve_stt_paths(const SttLookup& lookup = SttLookup::from_process());

// The path as a C string for the library: "non-UTF8 path: ..." or "path contains NUL: ..." otherwise.
std::expected<std::string, std::string> cstring_path(const std::filesystem::path& path);

using Recognizer = OfflineRecognizer;

// The one recognizer of the process, loaded under the lock (a second caller waits for the first load);
// once loaded it stays, and a failed load is tried again at the next call.
class RecognizerCache {
 public:
  explicit RecognizerCache(std::shared_ptr<SpeechBackend> backend,
                           std::function<SttLookup()> lookup = &SttLookup::from_process);

  std::expected<std::shared_ptr<const Recognizer>, std::string> get_or_load(bool use_itn);
  // A detector over the detector model of `paths`.
  std::expected<std::unique_ptr<VoiceDetector>, std::string> create_detector(const SttPaths& paths);
  std::expected<SttPaths, SttUnavailable> resolve_paths() const { return resolve_stt_paths(lookup_()); }
  std::optional<std::string> version() { return backend_->version(); }
  std::optional<std::string> library_unavailable() { return backend_->unavailable(); }

 private:
  std::shared_ptr<SpeechBackend> backend_;
  std::function<SttLookup()> lookup_;
  Locked<std::shared_ptr<const Recognizer>> loaded_;
};

using Vad = std::unique_ptr<VoiceDetector>;

}  // namespace velkor::speech
