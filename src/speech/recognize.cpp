/*
 * Gives the transcription functions a form without errors to handle: each entry point passes its
 * work as a lambda to one guard, which turns segments, an error value or an exception into a
 * Recognition.
 */
#include "speech/recognize.hpp"

#include <exception>

#include "speech/resample.hpp"
#include "speech/session.hpp"

namespace velkor::speech {

namespace {

template <typename F>
Recognition guarded(F run) noexcept {
  Recognition out;
  try {
    auto segments = run();
    if (!segments) {
      out.reason = std::move(segments.error());
      return out;
    }
    out.segments = std::move(*segments);
    out.text = join_segment_texts(out.segments);
  } catch (const std::exception& e) {
    // Replacing the whole value also drops segments already moved in when joining their texts
    // threw, so a reason never comes with half a result.
    out = Recognition{.text = {}, .segments = {}, .reason = std::string("speech recognition failed: ") + e.what()};
  } catch (...) {
    out = Recognition{.text = {}, .segments = {}, .reason = "speech recognition failed"};
  }
  return out;
}

}  // namespace

Recognition recognize_wav_file(RecognizerCache& cache, const std::filesystem::path& wav,
                               std::stop_token stop) noexcept {
  return guarded([&] { return transcribe_wav_segments(cache, wav, system_clock(), std::move(stop)); });
}

Recognition recognize_pcm(RecognizerCache& cache, std::span<const float> samples, std::uint32_t rate) noexcept {
  return guarded([&] { return transcribe_samples(cache, samples, rate); });
}

Recognition recognize_pcm16(RecognizerCache& cache, std::span<const std::int16_t> samples, std::uint32_t rate) noexcept {
  return guarded([&] {
    // With one channel this only converts, v / 32768. The vector must live until the call returns,
    // because transcribe_samples reads it through a span.
    const std::vector<float> mono = downmix_i16(samples, 1);
    return transcribe_samples(cache, mono, rate);
  });
}

}  // namespace velkor::speech
