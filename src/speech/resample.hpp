#pragma once
// Down-mix of interleaved audio to mono and the streaming linear resampler to the recognizer's 16 kHz.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velkor::speech {

inline constexpr std::uint32_t kRecognizerRate = 16000;

// The rates recorders write, from the lowest telephone-grade 4 kHz to 384 kHz. A rate outside them is a
// damaged or crafted header: 1 Hz made a 64 KB file resample 16,000-fold into gigabytes.
inline constexpr std::uint32_t kMinAudioRate = 4000;
inline constexpr std::uint32_t kMaxAudioRate = 384000;
// The most one buffer of samples recognised whole resamples to: two hours at the recognizer's rate (460 MB
// of samples). A file is read a window at a time and has no such bound.
inline constexpr std::size_t kMaxRecognizedSamples = std::size_t{kRecognizerRate} * 2 * 3600;

[[nodiscard]] constexpr bool audio_rate_supported(std::uint32_t rate) {
  return rate >= kMinAudioRate && rate <= kMaxAudioRate;
}
// How many samples the resampler makes of `frames` at `rate` in one piece.
[[nodiscard]] std::size_t resampled_length(std::size_t frames, std::uint32_t rate);
// Why `frames` at `rate` cannot be recognised in one piece (a rate outside the recorders' or more than
// kMaxRecognizedSamples after resampling); empty when they can.
[[nodiscard]] std::string recognition_refusal(std::size_t frames, std::uint32_t rate);

// One mono sample per complete frame (the average of its channels); channels 0 or 1 convert every sample;
// a trailing incomplete frame is dropped. i16 v -> v / 32768, u16 v -> (v - 32768) / 32768.
std::vector<float> downmix_f32(std::span<const float> samples, std::size_t channels);
std::vector<float> downmix_i16(std::span<const std::int16_t> samples, std::size_t channels);
std::vector<float> downmix_u16(std::span<const std::uint16_t> samples, std::size_t channels);

// Linear interpolation from `rate` to 16 kHz across successive chunks; the last sample of a chunk is held,
// not interpolated towards the next one. No low-pass filter.
class Resampler {
 public:
  // A rate of 0 yields nothing (every caller refuses it before; this keeps the loop finite).
  explicit Resampler(std::uint32_t rate)
      : step_(static_cast<double>(rate) / static_cast<double>(kRecognizerRate)), passthrough_(rate == kRecognizerRate) {}

  // Appends the 16 kHz samples that fall inside `input` to `out`.
  void process(std::span<const float> input, std::vector<float>& out);

  double step() const { return step_; }
  double pos() const { return pos_; }

 private:
  double step_;
  double pos_ = 0.0;
  bool passthrough_;
};

}  // namespace velkor::speech
