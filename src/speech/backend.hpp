#pragma once
// What the speech code needs of an offline speech library: an offline recognizer (16 kHz mono samples in,
// text out; one recognizer serves several threads at once) and a voice-activity detector (used by one
// thread). The program's backend is the sherpa-onnx C library loaded at run time (sherpa_backend.hpp);
// tests script their own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::speech {

// Where the three speech model files are.
struct SttPaths {
  std::filesystem::path model;   // model.int8.onnx
  std::filesystem::path tokens;  // tokens.txt
  std::filesystem::path vad;     // silero_vad.onnx
  std::filesystem::path dir;     // the directory holding them
};

// One finished detector segment, copied out of the library.
struct Segment {
  std::vector<float> samples;
  std::uint64_t start = 0;  // index of its first sample, counted from the first sample accepted
};

class OfflineRecognizer {
 public:
  virtual ~OfflineRecognizer() = default;
  // The text of one buffer of 16 kHz mono samples; empty on any failure of the library.
  virtual std::string recognize(std::span<const float> samples) const = 0;
};

class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  virtual void accept(std::span<const float> samples) = 0;
  // Whether speech goes on at the last accepted sample.
  virtual bool detected() = 0;
  // The oldest finished segment, taken out of the detector; nothing when none waits.
  virtual std::optional<Segment> pop_front() = 0;
  // End of input: pending speech becomes a segment.
  virtual void flush() = 0;
  // Drops pending state.
  virtual void clear() = 0;
};

class SpeechBackend {
 public:
  virtual ~SpeechBackend() = default;
  // The recognizer over the model and tokens files (inverse text normalisation when `use_itn`).
  virtual std::expected<std::unique_ptr<OfflineRecognizer>, std::string> create_recognizer(const SttPaths& paths,
                                                                                          bool use_itn) = 0;
  virtual std::expected<std::unique_ptr<VoiceDetector>, std::string> create_detector(const SttPaths& paths) = 0;
  // The library's version text; nothing when it gives none.
  virtual std::optional<std::string> version() = 0;
  // Why the library cannot be used (not installed, not loadable); nothing when it can.
  virtual std::optional<std::string> unavailable() { return std::nullopt; }
};

}  // namespace velkor::speech
