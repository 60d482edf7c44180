/*
 * Feeds audio to the detector while keeping recent samples in a sliding buffer, from which partial
 * and final texts are decoded. Positions are absolute sample counts; subtracting buf_start_ gives
 * the buffer index, so trimming must move both together. feed() drains closed segments before it
 * trims, since decoding needs their audio still buffered.
 */
#include "speech/pipeline.hpp"

#include <algorithm>

#include "speech/dict.hpp"
#include "utils/utf8.hpp"

namespace velkor::speech {

namespace {
// Plain unsigned subtraction would wrap near the start of the stream; 100 minus 512 gives 0 here.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

Pipeline::Pipeline(Vad vad, std::shared_ptr<const Recognizer> recognizer, const Clock& clock, Corrector correct_text)
    : clock_(clock),
      last_partial_(clock.now()),
      recognizer_(std::move(recognizer)),
      vad_(std::move(vad)),
      correct_(correct_text ? std::move(correct_text) : Corrector([](std::string_view t) { return correct(t); })) {
  buf_.reserve(kWindowSamples);
}

// Requires buf_start_ <= from < to <= total_; an empty range could dereference the end iterator.
std::string Pipeline::decode(std::uint64_t from, std::uint64_t to) const {
  const auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(from - buf_start_);
  const auto end = buf_.begin() + static_cast<std::ptrdiff_t>(to - buf_start_);
  return correct_(recognizer_->recognize(std::span<const float>(&*begin, static_cast<std::size_t>(end - begin))));
}

void Pipeline::feed(std::span<const float> chunk, Sink& sink) {
  if (chunk.empty()) return;
  vad_->accept(chunk);
  buf_.insert(buf_.end(), chunk.begin(), chunk.end());
  total_ += chunk.size();
  const bool speech = vad_->detected();
  if (speech && !in_speech_) {
    speech_start_ = minus_or_zero(total_, kDetectorWindow);
    last_partial_ = clock_.now();
    in_speech_ = true;
    drain_segments(sink);
  } else {
    in_speech_ = speech;
    drain_segments(sink);
  }
  std::uint64_t cut = minus_or_zero(total_, kWindowSamples);
  if (in_speech_) {
    const auto now = clock_.now();
    if (total_ - std::min(total_, speech_start_) >= kPartialMinSamples && now - last_partial_ >= kPartialInterval) {
      last_partial_ = now;
      const std::uint64_t from = std::max(minus_or_zero(speech_start_, kLeadInSamples), buf_start_);
      if (from < total_) sink.on_partial(decode(from, total_));
    }
    // An ongoing utterance holds the trim back, so the buffer can outgrow the window: with
    // speech_start_ 100000 and total_ 700000 the cut is 95200, not 220000.
    cut = std::min(minus_or_zero(speech_start_, kLeadInSamples), cut);
  }
  if (cut > buf_start_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(cut - buf_start_));
    buf_start_ = cut;
  }
}

void Pipeline::drain_segments(Sink& sink) {
  while (auto segment = vad_->pop_front()) {
    const std::uint64_t s = segment->start;
    const std::uint64_t e = s + segment->samples.size();
    const std::uint64_t from = std::max(minus_or_zero(s, kLeadInSamples), buf_start_);
    const std::uint64_t to = std::min(e, total_);
    if (from >= to) continue;
    std::string text = decode(from, to);
    if (trim_white_space(text).empty()) continue;
    // 16 samples make a millisecond. A segment at 16000 with 16000 samples gives from 11200, thus
    // 700 to 2000 ms: the start includes the lead-in.
    sink.on_final(FinalSegment{std::move(text), from / 16, e / 16});
  }
}

void Pipeline::finish(Sink& sink) {
  vad_->flush();
  drain_segments(sink);
  in_speech_ = false;
}

// The buffer and the sample counts stay as they are.
void Pipeline::discard() {
  vad_->clear();
  in_speech_ = false;
}

}  // namespace velkor::speech
