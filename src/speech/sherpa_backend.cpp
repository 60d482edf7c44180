/*
 * Puts the sherpa-onnx C library behind the speech backend interface without linking to it. The
 * loader opens the shared object, fills a table of function pointers and refuses a library that
 * lacks one of them; the backend then makes recognizers and voice detectors that call through that
 * table. All of them share the table by shared pointer, so it lasts until the last one is gone. A
 * lazy wrapper stands in front: it searches a list of places on use, keeps the backend that loads
 * and tries again after a failure.
 */
#include "speech/sherpa_backend.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "speech/engine.hpp"
#include "speech/sherpa_c_api.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::speech {
namespace fs = std::filesystem;

namespace {

// load_sherpa_backend fills the entries once and hands out no backend while one is null, so the
// classes below call through them unchecked.
struct Api {
  void* handle = nullptr;
  const void* (*create_recognizer)(const SherpaOfflineRecognizerConfig*) = nullptr;
  void (*destroy_recognizer)(const void*) = nullptr;
  const void* (*create_stream)(const void*) = nullptr;
  void (*destroy_stream)(const void*) = nullptr;
  void (*accept_offline)(const void*, std::int32_t, const float*, std::int32_t) = nullptr;
  void (*decode)(const void*, const void*) = nullptr;
  const SherpaRecognizerResult* (*get_result)(const void*) = nullptr;
  void (*destroy_result)(const SherpaRecognizerResult*) = nullptr;
  void* (*create_vad)(const SherpaVadConfig*, float) = nullptr;
  void (*destroy_vad)(void*) = nullptr;
  void (*vad_accept)(void*, const float*, std::int32_t) = nullptr;
  std::int32_t (*vad_empty)(void*) = nullptr;
  std::int32_t (*vad_detected)(void*) = nullptr;
  void (*vad_pop)(void*) = nullptr;
  void (*vad_clear)(void*) = nullptr;
  const SherpaSpeechSegment* (*vad_front)(void*) = nullptr;
  void (*destroy_segment)(const SherpaSpeechSegment*) = nullptr;
  void (*vad_flush)(void*) = nullptr;
  const char* (*version)() = nullptr;

  // Also runs when loading gives up on a library that lacks a call. RTLD_NODELETE keeps the code
  // mapped, so the close only gives back the reference dlopen took.
  ~Api() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

// Keeps only the first name that is not found, so the loader can run through its whole list and
// look at `missing` once at the end.
template <typename F>
bool resolve(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

std::string lossy(const char* text) { return text == nullptr ? std::string() : sanitize_utf8(text); }

// Owns the native handle. The destructor body runs before the members go, so the table behind api_
// is still there for that last call.
class SherpaRecognizer final : public OfflineRecognizer {
 public:
  SherpaRecognizer(std::shared_ptr<const Api> api, const void* handle) : api_(std::move(api)), handle_(handle) {}
  ~SherpaRecognizer() override { api_->destroy_recognizer(handle_); }

  // Each call makes a stream of its own, so no audio carries over to the next. A stream or result
  // that comes back null gives an empty string, the same as audio without words.
  std::string recognize(std::span<const float> samples) const override {
    const void* stream = api_->create_stream(handle_);
    if (stream == nullptr) {
      VLOG_WARN("[stt] SherpaOnnxCreateOfflineStream returned null");
      return {};
    }
    // The rate is fixed, so the caller must bring 16 kHz mono samples; 16000 of them are one
    // second.
    api_->accept_offline(stream, 16000, samples.data(), static_cast<std::int32_t>(samples.size()));
    api_->decode(handle_, stream);
    const SherpaRecognizerResult* result = api_->get_result(stream);
    // Copied before destroy_result frees the memory the text lies in.
    std::string text = result != nullptr ? lossy(result->text) : std::string();
    if (result != nullptr) api_->destroy_result(result);
    api_->destroy_stream(stream);
    return text;
  }

 private:
  std::shared_ptr<const Api> api_;
  const void* handle_;
};

// One native detector that keeps state between calls: samples go in through accept, and finished
// segments queue up inside until pop_front takes them out. Nothing here locks.
class SherpaDetector final : public VoiceDetector {
 public:
  SherpaDetector(std::shared_ptr<const Api> api, void* handle) : api_(std::move(api)), handle_(handle) {}
  ~SherpaDetector() override { api_->destroy_vad(handle_); }

  void accept(std::span<const float> samples) override {
    api_->vad_accept(handle_, samples.data(), static_cast<std::int32_t>(samples.size()));
  }
  bool detected() override { return api_->vad_detected(handle_) != 0; }
  // Copies the oldest segment, frees the library's segment object, then drops the queue entry;
  // without the last step the next call would return the same segment again.
  std::optional<Segment> pop_front() override {
    if (api_->vad_empty(handle_) != 0) return std::nullopt;
    const SherpaSpeechSegment* front = api_->vad_front(handle_);
    if (front == nullptr) return std::nullopt;
    Segment copy;
    // A plain cast of a negative start would wrap: -1 would become 18446744073709551615.
    copy.start = front->start < 0 ? 0 : static_cast<std::uint64_t>(front->start);
    if (front->samples != nullptr && front->n > 0) copy.samples.assign(front->samples, front->samples + front->n);
    api_->destroy_segment(front);
    api_->vad_pop(handle_);
    return copy;
  }
  void flush() override { api_->vad_flush(handle_); }
  void clear() override { api_->vad_clear(handle_); }

 private:
  std::shared_ptr<const Api> api_;
  void* handle_;
};

std::string path_text(const fs::path& p) { return p.string(); }

class SherpaBackend final : public SpeechBackend {
 public:
  explicit SherpaBackend(std::shared_ptr<const Api> api) : api_(std::move(api)) {}

  std::expected<std::unique_ptr<OfflineRecognizer>, std::string> create_recognizer(const SttPaths& paths,
                                                                                  bool use_itn) override {
    // The configuration holds bare pointers into these strings, so they must live until the create
    // call returns.
    const std::string model = path_text(paths.model);
    const std::string tokens = path_text(paths.tokens);
    SherpaOfflineRecognizerConfig config;
    // Clears the trailing room too: a library with a larger structure reads its extra members from
    // there, and stray bytes would be taken for settings.
    std::memset(&config, 0, sizeof config);
    config.feat_config = {16000, 80};
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = 4;
    config.model_config.provider = "cpu";
    config.model_config.sense_voice = {model.c_str(), "zh", use_itn ? 1 : 0};
    const void* handle = api_->create_recognizer(&config);
    if (handle == nullptr) {
      return std::unexpected(fmt::format("SherpaOnnxCreateOfflineRecognizer returned null (model: {})",
                                         sanitize_utf8(model)));
    }
    return std::make_unique<SherpaRecognizer>(api_, handle);
  }

  std::expected<std::unique_ptr<VoiceDetector>, std::string> create_detector(const SttPaths& paths) override {
    const std::string vad = path_text(paths.vad);
    SherpaVadConfig config;
    std::memset(&config, 0, sizeof config);
    // In member order: threshold 0.5, 0.4 s of silence to end a segment, 0.25 s as the shortest
    // speech, windows of 512 samples (32 ms at 16 kHz) and a 6 s speech limit. The list is
    // positional, so it must follow SherpaSileroConfig.
    config.silero_vad = {vad.c_str(), 0.5F, 0.4F, 0.25F, 512, 6.0F};
    config.sample_rate = 16000;
    config.num_threads = 1;
    config.provider = "cpu";
    // The second argument is the detector's buffer length in seconds: 60 s at 16 kHz is 960000
    // samples.
    void* handle = api_->create_vad(&config, 60.0F);
    if (handle == nullptr) {
      return std::unexpected(
          fmt::format("SherpaOnnxCreateVoiceActivityDetector returned null (vad: {})", sanitize_utf8(vad)));
    }
    return std::make_unique<SherpaDetector>(api_, handle);
  }

  std::optional<std::string> version() override {
    const char* text = api_->version();
    if (text == nullptr) return std::nullopt;
    return lossy(text);
  }

 private:
  std::shared_ptr<const Api> api_;
};

// Forwards each call to the backend that get() supplies. The lock is held only inside get(), so a
// slow model load does not hold up other callers.
class LazyBackend final : public SpeechBackend {
 public:
  explicit LazyBackend(std::function<std::vector<fs::path>()> places) : places_(std::move(places)) {}

  std::expected<std::unique_ptr<OfflineRecognizer>, std::string> create_recognizer(const SttPaths& paths,
                                                                                  bool use_itn) override {
    auto backend = get();
    if (!backend) return std::unexpected(std::move(backend.error()));
    return (*backend)->create_recognizer(paths, use_itn);
  }
  std::expected<std::unique_ptr<VoiceDetector>, std::string> create_detector(const SttPaths& paths) override {
    auto backend = get();
    if (!backend) return std::unexpected(std::move(backend.error()));
    return (*backend)->create_detector(paths);
  }
  std::optional<std::string> version() override {
    auto backend = get();
    if (!backend) return std::nullopt;
    return (*backend)->version();
  }
  // Not a mere query: it tries to load the library, so a nullopt answer means the backend is
  // loaded and stays so.
  std::optional<std::string> unavailable() override {
    auto backend = get();
    if (!backend) return std::move(backend.error());
    return std::nullopt;
  }

 private:
  // Only success is remembered; after a failure the next call asks for the places and checks the
  // disk again. Callers that arrive together wait for one load instead of each starting their own.
  std::expected<std::shared_ptr<SpeechBackend>, std::string> get() {
    std::lock_guard lock(mutex_);
    if (loaded_) return loaded_;
    const std::vector<fs::path> places = places_();
    std::string looked;
    for (const fs::path& place : places) {
      std::error_code ec;
      if (!fs::exists(place, ec)) {
        looked += looked.empty() ? place.string() : ", " + place.string();
        continue;
      }
      // The first place that holds the file decides: if it does not load, its error goes back and
      // later places are not tried.
      auto opened = load_sherpa_backend(place);
      if (opened) loaded_ = *opened;
      return opened;
    }
    return std::unexpected(fmt::format("speech library unavailable: no {} at {}; put the offline speech library there",
                                       kSherpaLibraryName, looked.empty() ? std::string("any place") : looked));
  }

  std::function<std::vector<fs::path>()> places_;
  std::mutex mutex_;
  std::shared_ptr<SpeechBackend> loaded_;
};

}  // namespace

fs::path default_sherpa_library() {
  const auto exe = executable_path();
  return (exe ? exe->parent_path() : fs::path()) / kSherpaLibraryName;
}

std::expected<std::shared_ptr<SpeechBackend>, std::string> load_sherpa_backend(const fs::path& path) {
  // Owns the handle from here on, so the early returns below close it through ~Api.
  auto api = std::make_shared<Api>();
  // Kept mapped for the life of the process: the library and its runtime keep global state (thread pools,
  // allocators) that does not survive being unloaded.
  api->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (api->handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("speech library unavailable: {}", why != nullptr ? why : path.string()));
  }
  void* h = api->handle;
  std::string missing;
  resolve(h, "SherpaOnnxCreateOfflineRecognizer", api->create_recognizer, missing);
  resolve(h, "SherpaOnnxDestroyOfflineRecognizer", api->destroy_recognizer, missing);
  resolve(h, "SherpaOnnxCreateOfflineStream", api->create_stream, missing);
  resolve(h, "SherpaOnnxDestroyOfflineStream", api->destroy_stream, missing);
  resolve(h, "SherpaOnnxAcceptWaveformOffline", api->accept_offline, missing);
  resolve(h, "SherpaOnnxDecodeOfflineStream", api->decode, missing);
  resolve(h, "SherpaOnnxGetOfflineStreamResult", api->get_result, missing);
  resolve(h, "SherpaOnnxDestroyOfflineRecognizerResult", api->destroy_result, missing);
  resolve(h, "SherpaOnnxCreateVoiceActivityDetector", api->create_vad, missing);
  resolve(h, "SherpaOnnxDestroyVoiceActivityDetector", api->destroy_vad, missing);
  resolve(h, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", api->vad_accept, missing);
  resolve(h, "SherpaOnnxVoiceActivityDetectorEmpty", api->vad_empty, missing);
  resolve(h, "SherpaOnnxVoiceActivityDetectorDetected", api->vad_detected, missing);
  resolve(h, "SherpaOnnxVoiceActivityDetectorPop", api->vad_pop, missing);
  resolve(h, "SherpaOnnxVoiceActivityDetectorClear", api->vad_clear, missing);
  resolve(h, "SherpaOnnxVoiceActivityDetectorFront", api->vad_front, missing);
  resolve(h, "SherpaOnnxDestroySpeechSegment", api->destroy_segment, missing);
  resolve(h, "SherpaOnnxVoiceActivityDetectorFlush", api->vad_flush, missing);
  resolve(h, "SherpaOnnxGetVersionStr", api->version, missing);
  // One absent call is enough to refuse the library. If both the decode and the flush call were
  // absent, the text would name only SherpaOnnxDecodeOfflineStream, the earlier in the list.
  if (!missing.empty()) {
    return std::unexpected(fmt::format("speech library {} lacks {}", path.string(), missing));
  }
  return std::make_shared<SherpaBackend>(std::move(api));
}

std::vector<fs::path> sherpa_library_places() {
  std::vector<fs::path> places{default_sherpa_library()};
  // Never a model folder under the working directory: the library is code, and a folder the program merely
  // started in is not the user's installation (models there are read as data, nothing there is run).
  SttLookup lookup = SttLookup::from_process();
  lookup.cwd.reset();
  // When no model folder is found, the list is just the place beside the executable.
  if (auto models = resolve_stt_paths(lookup); models) places.push_back(models->dir / kSherpaLibraryName);
  return places;
}

std::shared_ptr<SpeechBackend> lazy_sherpa_backend(std::function<std::vector<fs::path>()> places) {
  return std::make_shared<LazyBackend>(std::move(places));
}

}  // namespace velkor::speech
