#pragma once
// Microphone capture: the default input device as mono float chunks at the device's own rate, sent over a
// channel to the session thread. The program's device is ALSA's "default" PCM; tests name another PCM
// (an ALSA `file` PCM reading a recording) or inject a source of their own.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/channel.hpp"

namespace velkor::speech {

using AudioChunks = Channel<std::vector<float>>;

// A running capture; dropping it stops the device.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  virtual std::uint32_t sample_rate() const = 0;
};

using CaptureStarter =
    std::function<std::expected<std::unique_ptr<AudioCapture>, std::string>(std::shared_ptr<AudioChunks>)>;

struct AudioInput {
  // Whether an input device is there (it is not kept).
  std::function<bool()> has_device;
  // Starts capture into the channel; an error text ("no_microphone: ...", "mic stream ...") otherwise.
  CaptureStarter start;
};

// ALSA capture of `device`; `config` is ALSA configuration text that defines it (nothing: the system's).
AudioInput alsa_input(std::string device = "default", std::optional<std::string> config = std::nullopt);

}  // namespace velkor::speech
