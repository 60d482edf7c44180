#pragma once
// The streaming pipeline: 16 kHz mono chunks of any size through the voice-activity detector into a window
// of recent audio; partial texts while speech goes on (the current utterance re-decoded at most every
// 0.8 s, after 0.8 s of speech, with 300 ms of lead-in) and a final per closed segment. Every text passes
// the term correction. Sample indices count from the first sample fed.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/engine.hpp"
#include "utils/clock.hpp"

namespace velkor::speech {

struct FinalSegment {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const FinalSegment&) const = default;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_partial(std::string_view text) = 0;
  virtual void on_final(FinalSegment segment) = 0;
};

// Collects the finals (file recognition); partials are dropped.
class SegmentSink final : public Sink {
 public:
  void on_partial(std::string_view) override {}
  void on_final(FinalSegment segment) override { segments.push_back(std::move(segment)); }
  std::vector<FinalSegment> segments;
};

inline constexpr std::size_t kWindowSamples = 480'000;       // 30 s
inline constexpr std::uint64_t kLeadInSamples = 4'800;       // 300 ms
inline constexpr std::uint64_t kPartialMinSamples = 12'800;  // 0.8 s of speech
inline constexpr std::uint64_t kDetectorWindow = 512;
inline constexpr std::chrono::milliseconds kPartialInterval{800};

using Corrector = std::function<std::string(std::string_view)>;

class Pipeline {
 public:
  // `correct_text`: the term correction (correct() when empty); `clock` paces the partials.
  Pipeline(Vad vad, std::shared_ptr<const Recognizer> recognizer, const Clock& clock = system_clock(),
           Corrector correct_text = {});

  void feed(std::span<const float> chunk, Sink& sink);
  // Every finished detector segment to the sink.
  void drain_segments(Sink& sink);
  // End of input: pending speech becomes finals.
  void finish(Sink& sink);
  // Drops what the detector holds (a cancelled session).
  void discard();

  std::uint64_t buf_start() const { return buf_start_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t speech_start() const { return speech_start_; }
  bool in_speech() const { return in_speech_; }
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::string decode(std::uint64_t from, std::uint64_t to) const;

  std::vector<float> buf_;
  const Clock& clock_;
  Clock::Steady::time_point last_partial_;
  std::shared_ptr<const Recognizer> recognizer_;
  Vad vad_;
  Corrector correct_;
  std::uint64_t buf_start_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t speech_start_ = 0;
  bool in_speech_ = false;
};

}  // namespace velkor::speech
