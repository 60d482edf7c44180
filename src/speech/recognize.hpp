#pragma once
// The plain way for other features (the video subtitle fall-back among them) to turn audio into text with
// the shared recognizer: a 16 kHz mono WAV file (any WAV the reader takes, in fact) or a buffer of
// samples. It never fails: a problem gives empty text and the reason.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/engine.hpp"
#include "speech/pipeline.hpp"

namespace velkor::speech {

struct Recognition {
  std::string text;                   // the segments' texts joined by line feeds
  std::vector<FinalSegment> segments;  // with their times, ms from the start of the audio
  std::string reason;                 // empty when recognition ran; else why there is no text
};

// A stop ends the recognition between two of its steps, with the cancelled reason.
Recognition recognize_wav_file(RecognizerCache& cache, const std::filesystem::path& wav,
                               std::stop_token stop = {}) noexcept;
// Mono float samples in -1..1 at `rate` (16000 for the recognizer's own rate).
Recognition recognize_pcm(RecognizerCache& cache, std::span<const float> samples, std::uint32_t rate = 16000) noexcept;
// Mono 16-bit samples at `rate`.
Recognition recognize_pcm16(RecognizerCache& cache, std::span<const std::int16_t> samples,
                            std::uint32_t rate = 16000) noexcept;

}  // namespace velkor::speech
