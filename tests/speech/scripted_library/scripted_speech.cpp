// A stand-in for the offline speech library, built as libsherpa-onnx-c-api.so for the tests that run the
// real program: it exports the C calls the loader resolves and answers from a script instead of models.
//
// - The "model" file the recognizer is made from is the script: a line "partial <text>" and a line
//   "final <text>". A decode while the detector hears speech answers the partial text (the pipeline's
//   re-decode of the utterance under way), any other decode the final text.
// - The detector hears speech wherever a sample's magnitude is above 0.25, and closes a segment after
//   0.3 s below it (or at a flush), as the real detector closes one after its minimum silence.
// - When the model folder holds a FIFO named "gate", the library waits there (at most 30 s) before it makes
//   a detector and before a final decode, for a line from the test: "fail" makes that call fail (a null
//   detector, an empty text), anything else lets it go on. A test that opens the gate for writing knows the
//   program is held at that point, so the states in between can be looked at without racing them.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "speech/sherpa_c_api.hpp"

namespace {

namespace fs = std::filesystem;

constexpr float kLoud = 0.25F;
constexpr std::size_t kClosingSilence = 4800;  // 0.3 s at 16 kHz
constexpr int kGateWaitMs = 30'000;

std::atomic<bool> g_hearing_speech{false};

// The test's answer at the gate of `dir`; "go" when there is no gate or nothing came in time.
std::string wait_at_gate(const fs::path& dir) {
  const fs::path gate = dir / "gate";
  std::error_code ec;
  if (!fs::is_fifo(gate, ec)) return "go";
  const int fd = ::open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "go";
  std::string line;
  pollfd p{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, kGateWaitMs) > 0) {
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return line.substr(0, line.find('\n'));
}

struct Recognizer {
  std::string partial;
  std::string final_text;
  fs::path dir;
};

struct Stream {
  const Recognizer* recognizer = nullptr;
  std::size_t samples = 0;
  std::string text;
};

struct Detector {
  std::mutex mutex;
  bool in_speech = false;
  std::int32_t start = 0;
  std::int64_t total = 0;
  std::size_t silence = 0;
  std::vector<float> current;
  std::deque<SherpaSpeechSegment*> ready;

  void close() {
    current.resize(current.size() - std::min(silence, current.size()));
    auto* segment = new SherpaSpeechSegment{start, new float[current.size()], static_cast<std::int32_t>(current.size())};
    std::memcpy(segment->samples, current.data(), current.size() * sizeof(float));
    ready.push_back(segment);
    current.clear();
    in_speech = false;
    silence = 0;
    g_hearing_speech.store(false);
  }
  void drop() {
    for (auto* s : ready) {
      delete[] s->samples;
      delete s;
    }
    ready.clear();
    current.clear();
    in_speech = false;
    silence = 0;
    g_hearing_speech.store(false);
  }
};

bool read_script(const char* path, Recognizer& out) {
  std::ifstream in(path);
  std::string line;
  bool partial = false, final_line = false;
  while (std::getline(in, line)) {
    if (line.starts_with("partial ")) {
      out.partial = line.substr(8);
      partial = true;
    } else if (line.starts_with("final ")) {
      out.final_text = line.substr(6);
      final_line = true;
    }
  }
  return partial && final_line;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const void* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOfflineRecognizerConfig* config) {
  const char* model = config->model_config.sense_voice.model;
  if (model == nullptr) return nullptr;
  auto* r = new Recognizer;
  if (!read_script(model, *r)) {
    delete r;
    return nullptr;
  }
  r->dir = fs::path(model).parent_path();
  return r;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineRecognizer(const void* r) {
  delete static_cast<const Recognizer*>(r);
}

__attribute__((visibility("default"))) const void* SherpaOnnxCreateOfflineStream(const void* r) {
  return new Stream{static_cast<const Recognizer*>(r), 0, {}};
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineStream(const void* s) { delete static_cast<const Stream*>(s); }

__attribute__((visibility("default"))) void SherpaOnnxAcceptWaveformOffline(const void* s, std::int32_t, const float*,
                                                                            std::int32_t n) {
  const_cast<Stream*>(static_cast<const Stream*>(s))->samples += static_cast<std::size_t>(n);
}

__attribute__((visibility("default"))) void SherpaOnnxDecodeOfflineStream(const void* r, const void* s) {
  const auto* recognizer = static_cast<const Recognizer*>(r);
  auto* stream = const_cast<Stream*>(static_cast<const Stream*>(s));
  if (g_hearing_speech.load()) {
    stream->text = recognizer->partial;
    return;
  }
  stream->text = wait_at_gate(recognizer->dir) == "fail" ? std::string() : recognizer->final_text;
}

__attribute__((visibility("default"))) const SherpaRecognizerResult* SherpaOnnxGetOfflineStreamResult(const void* s) {
  return new SherpaRecognizerResult{::strdup(static_cast<const Stream*>(s)->text.c_str())};
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaRecognizerResult* r) {
  std::free(const_cast<char*>(r->text));
  delete r;
}

__attribute__((visibility("default"))) void* SherpaOnnxCreateVoiceActivityDetector(const SherpaVadConfig* config, float) {
  const char* model = config->silero_vad.model;
  std::error_code ec;
  if (model == nullptr || !fs::is_regular_file(model, ec)) return nullptr;
  if (wait_at_gate(fs::path(model).parent_path()) == "fail") return nullptr;
  return new Detector;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyVoiceActivityDetector(void* d) {
  auto* detector = static_cast<Detector*>(d);
  detector->drop();
  delete detector;
}

__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorAcceptWaveform(void* d, const float* samples,
                                                                                          std::int32_t n) {
  auto* detector = static_cast<Detector*>(d);
  std::lock_guard lock(detector->mutex);
  for (std::int32_t i = 0; i < n; ++i, ++detector->total) {
    const bool loud = std::fabs(samples[i]) > kLoud;
    if (loud && !detector->in_speech) {
      detector->in_speech = true;
      detector->start = static_cast<std::int32_t>(detector->total);
      g_hearing_speech.store(true);
    }
    if (!detector->in_speech) continue;
    detector->current.push_back(samples[i]);
    detector->silence = loud ? 0 : detector->silence + 1;
    if (detector->silence >= kClosingSilence) detector->close();
  }
}

__attribute__((visibility("default"))) std::int32_t SherpaOnnxVoiceActivityDetectorEmpty(void* d) {
  auto* detector = static_cast<Detector*>(d);
  std::lock_guard lock(detector->mutex);
  return detector->ready.empty() ? 1 : 0;
}

__attribute__((visibility("default"))) std::int32_t SherpaOnnxVoiceActivityDetectorDetected(void* d) {
  auto* detector = static_cast<Detector*>(d);
  std::lock_guard lock(detector->mutex);
  return detector->in_speech ? 1 : 0;
}

__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorPop(void* d) {
  auto* detector = static_cast<Detector*>(d);
  std::lock_guard lock(detector->mutex);
  if (detector->ready.empty()) return;
  SherpaSpeechSegment* front = detector->ready.front();
  detector->ready.pop_front();
  delete[] front->samples;
  delete front;
}

__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorClear(void* d) {
  auto* detector = static_cast<Detector*>(d);
  std::lock_guard lock(detector->mutex);
  detector->drop();
}

// A copy of the oldest segment, freed by SherpaOnnxDestroySpeechSegment, as the library hands them out.
__attribute__((visibility("default"))) const SherpaSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(void* d) {
  auto* detector = static_cast<Detector*>(d);
  std::lock_guard lock(detector->mutex);
  if (detector->ready.empty()) return nullptr;
  const SherpaSpeechSegment* front = detector->ready.front();
  auto* copy = new SherpaSpeechSegment{front->start, new float[static_cast<std::size_t>(front->n)], front->n};
  std::memcpy(copy->samples, front->samples, static_cast<std::size_t>(front->n) * sizeof(float));
  return copy;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroySpeechSegment(const SherpaSpeechSegment* s) {
  delete[] s->samples;
  delete s;
}

__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorFlush(void* d) {
  auto* detector = static_cast<Detector*>(d);
  std::lock_guard lock(detector->mutex);
  if (detector->in_speech) detector->close();
}

__attribute__((visibility("default"))) const char* SherpaOnnxGetVersionStr() { return "scripted"; }

}  // extern "C"
