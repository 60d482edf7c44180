#pragma once
// A scripted speech backend: the detector reports speech over fixed sample ranges (a segment is finished
// once the input has passed its end, or at a flush), and the recognizer answers the number of samples it
// was given (or a scripted text), recording every call.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speech/backend.hpp"

namespace velkor::speech::testing {

struct SpeechRange {
  std::uint64_t begin;
  std::uint64_t end;  // one past the last sample
  // Where the detector says the segment starts (its own look-back); the segment runs from there to end.
  std::optional<std::uint64_t> reported_begin = std::nullopt;
};

struct Script {
  std::vector<SpeechRange> speech;
  // The recognizer's answer for a buffer; empty: the buffer's sample count as text.
  std::function<std::string(std::size_t samples)> text;
  std::string recognizer_error;
  std::string detector_error;
  // What the recognizer was asked: buffer sizes, in order.
  std::mutex mutex;
  std::vector<std::size_t> decoded;
  std::atomic<int> recognizers_made{0};
  std::atomic<int> detectors_made{0};
  // Samples the detectors were given, all told.
  std::atomic<std::uint64_t> accepted{0};

  std::vector<std::size_t> decodes() {
    std::lock_guard lock(mutex);
    return decoded;
  }
};

class FakeRecognizer final : public OfflineRecognizer {
 public:
  explicit FakeRecognizer(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::string recognize(std::span<const float> samples) const override {
    {
      std::lock_guard lock(script_->mutex);
      script_->decoded.push_back(samples.size());
    }
    return script_->text ? script_->text(samples.size()) : std::to_string(samples.size());
  }

 private:
  std::shared_ptr<Script> script_;
};

class FakeDetector final : public VoiceDetector {
 public:
  explicit FakeDetector(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void accept(std::span<const float> samples) override {
    total_ += samples.size();
    script_->accepted += samples.size();
    for (std::size_t i = 0; i < script_->speech.size(); ++i) {
      const SpeechRange& r = script_->speech[i];
      if (i >= closed_ && r.end <= total_) {
        ready_.push_back(segment(r));
        closed_ = i + 1;
      }
    }
  }
  bool detected() override {
    if (total_ == 0) return false;
    const std::uint64_t last = total_ - 1;
    return std::any_of(script_->speech.begin(), script_->speech.end(),
                       [&](const SpeechRange& r) { return r.begin <= last && last < r.end; });
  }
  std::optional<Segment> pop_front() override {
    if (ready_.empty()) return std::nullopt;
    Segment s = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return s;
  }
  void flush() override {
    for (std::size_t i = closed_; i < script_->speech.size(); ++i) {
      const SpeechRange& r = script_->speech[i];
      if (r.begin < total_) ready_.push_back(segment({r.begin, std::min(r.end, total_)}));
    }
    closed_ = script_->speech.size();
  }
  void clear() override {
    ready_.clear();
    closed_ = script_->speech.size();
  }

 private:
  static Segment segment(SpeechRange r) {
    const std::uint64_t from = r.reported_begin.value_or(r.begin);
    return Segment{std::vector<float>(r.end - from, 0.0F), from};
  }
  std::shared_ptr<Script> script_;
  std::uint64_t total_ = 0;
  std::size_t closed_ = 0;
  std::vector<Segment> ready_;
};

class FakeBackend final : public SpeechBackend {
 public:
  explicit FakeBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::expected<std::unique_ptr<OfflineRecognizer>, std::string> create_recognizer(const SttPaths&, bool) override {
    if (!script_->recognizer_error.empty()) return std::unexpected(script_->recognizer_error);
    ++script_->recognizers_made;
    return std::make_unique<FakeRecognizer>(script_);
  }
  std::expected<std::unique_ptr<VoiceDetector>, std::string> create_detector(const SttPaths&) override {
    if (!script_->detector_error.empty()) return std::unexpected(script_->detector_error);
    ++script_->detectors_made;
    return std::make_unique<FakeDetector>(script_);
  }
  std::optional<std::string> version() override { return "fake-1.0"; }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace velkor::speech::testing
