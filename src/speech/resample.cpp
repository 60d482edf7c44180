/*
 * Turns recorded audio of any channel layout and rate into what the recognizer reads: one template
 * averages the channels, and the resampler then steps through the result by linear interpolation.
 * The length calculation follows the same positions as the resampler, so a buffer can be measured,
 * and refused, before any work is done on it.
 */
#include "speech/resample.hpp"

#include <cmath>

#include <fmt/format.h>

namespace velkor::speech {

namespace {

template <typename T, typename Convert>
std::vector<float> downmix(std::span<const T> samples, std::size_t channels, Convert convert) {
  std::vector<float> out;
  if (channels <= 1) {
    out.reserve(samples.size());
    for (T v : samples) out.push_back(convert(v));
    return out;
  }
  // The division drops an incomplete frame: 7 samples of 2 channels give 3 frames, and the seventh
  // sample is not read.
  const std::size_t frames = samples.size() / channels;
  out.reserve(frames);
  const auto count = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const T* frame = samples.data() + f * channels;
    float sum = 0.0F;
    for (std::size_t c = 0; c < channels; ++c) sum += convert(frame[c]);
    out.push_back(sum / count);
  }
  return out;
}

}  // namespace

std::vector<float> downmix_f32(std::span<const float> samples, std::size_t channels) {
  return downmix(samples, channels, [](float v) { return v; });
}
std::vector<float> downmix_i16(std::span<const std::int16_t> samples, std::size_t channels) {
  return downmix(samples, channels, [](std::int16_t v) { return static_cast<float>(v) / 32768.0F; });
}
std::vector<float> downmix_u16(std::span<const std::uint16_t> samples, std::size_t channels) {
  return downmix(samples, channels,
                 [](std::uint16_t v) { return (static_cast<float>(v) - 32768.0F) / 32768.0F; });
}

std::size_t resampled_length(std::size_t frames, std::uint32_t rate) {
  if (rate == 0 || frames == 0) return 0;
  if (rate == kRecognizerRate) return frames;
  // The resampler's positions are 0, step, 2·step, … below `frames`: ceil(frames / step) of them.
  const auto scaled = static_cast<unsigned __int128>(frames) * kRecognizerRate;
  // Adding rate - 1 rounds up: 100 frames at 44100 Hz give 1600000 / 44100 = 36.3, so 37 samples.
  // The 128-bit product cannot overflow for any frame count.
  return static_cast<std::size_t>((scaled + rate - 1) / rate);
}

std::string recognition_refusal(std::size_t frames, std::uint32_t rate) {
  if (!audio_rate_supported(rate)) {
    return fmt::format("invalid sample rate {} (recordings are {} to {} Hz)", rate, kMinAudioRate, kMaxAudioRate);
  }
  // The rate has been checked by now, so the divisions by it below cannot be by zero.
  if (resampled_length(frames, rate) > kMaxRecognizedSamples) {
    return fmt::format("{} minutes of audio is more than the {} minutes one recognition reads; split the file",
                       frames / rate / 60, kMaxRecognizedSamples / kRecognizerRate / 60);
  }
  return {};
}

// pos_ is the next read position, counted from the start of the current chunk. At 48000 Hz the
// step is 3: a chunk of 4 samples is read at 0 and 3, pos_ becomes 6 - 4 = 2, and the next chunk
// goes on at its index 2.
void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  if (input.empty()) return;
  if (passthrough_) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  if (!(step_ > 0.0)) return;
  const std::size_t n = input.size();
  const double limit = static_cast<double>(n);
  // Between calls pos_ stays below one step, so even a chunk too short to reach it gives a
  // quotient above -1, which the cast cuts to 0.
  out.reserve(out.size() + static_cast<std::size_t>((limit - pos_) / step_) + 1);
  while (pos_ < limit) {
    const auto i = static_cast<std::size_t>(pos_);
    const float a = input[i];
    const float b = i + 1 < n ? input[i + 1] : input[n - 1];
    out.push_back(a + (b - a) * static_cast<float>(pos_ - static_cast<double>(i)));
    pos_ += step_;
  }
  pos_ -= limit;
}

}  // namespace velkor::speech
