#include "speech/mic.hpp"

#include <alsa/asoundlib.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "speech/resample.hpp"
#include "utils/log.hpp"

namespace velkor::speech {

namespace {

constexpr unsigned kPreferredRate = 48000;
constexpr snd_pcm_uframes_t kPeriodFrames = 1024;

struct Config {
  snd_config_t* tree = nullptr;
  ~Config() {
    if (tree != nullptr) snd_config_delete(tree);
  }
};

std::string alsa_text(int err) { return snd_strerror(err); }

// Opens the device for capture, with the caller's configuration when there is one.
int open_pcm(snd_pcm_t** pcm, const std::string& device, const std::optional<std::string>& text, int mode) {
  if (!text) {
    const int err = snd_pcm_open(pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, mode);
    if (err < 0) snd_config_update_free_global();  // parsed all the same (see close_pcm)
    return err;
  }
  Config conf;
  int err = snd_config_top(&conf.tree);
  if (err < 0) return err;
  snd_input_t* input = nullptr;
  err = snd_input_buffer_open(&input, text->data(), static_cast<ssize_t>(text->size()));
  if (err < 0) return err;
  err = snd_config_load(conf.tree, input);
  snd_input_close(input);
  if (err < 0) return err;
  return snd_pcm_open_lconf(pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, mode, conf.tree);
}

// Closes the device; one opened through the system's configuration lets go of it too. ALSA parses that
// configuration (alsa.conf and every card's files, some 1.6 MiB of heap) at the first open and keeps it for
// the next ones, and the composer asks at start whether there is a microphone: kept, it would idle in the
// heap all session long for a few milliseconds saved at the next open. A device open meanwhile on another
// thread holds a reference of its own to the tree, which then goes with its last holder.
void close_pcm(snd_pcm_t* pcm, bool system_config) {
  snd_pcm_close(pcm);
  if (system_config) snd_config_update_free_global();
}

class AlsaCapture final : public AudioCapture {
 public:
  AlsaCapture(snd_pcm_t* pcm, bool system_config, std::uint32_t rate, unsigned channels, snd_pcm_format_t format,
              std::shared_ptr<AudioChunks> chunks)
      : pcm_(pcm),
        system_config_(system_config),
        rate_(rate),
        channels_(channels),
        format_(format),
        chunks_(std::move(chunks)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AlsaCapture() override {
    stop_.store(true);
    thread_.join();
    close_pcm(pcm_, system_config_);
  }
  std::uint32_t sample_rate() const override { return rate_; }

 private:
  void run() {
    const std::size_t width = static_cast<std::size_t>(snd_pcm_format_physical_width(format_)) / 8;
    std::vector<unsigned char> buffer(kPeriodFrames * channels_ * width);
    while (!stop_.load()) {
      // Waits at most 100 ms for data, so a stop is seen within that.
      const int ready = snd_pcm_wait(pcm_, 100);
      if (stop_.load()) break;
      if (ready == 0) continue;
      const snd_pcm_sframes_t got = ready < 0 ? ready : snd_pcm_readi(pcm_, buffer.data(), kPeriodFrames);
      if (got < 0) {
        VLOG_WARN("[stt] mic stream error: {}", alsa_text(static_cast<int>(got)));
        if (snd_pcm_recover(pcm_, static_cast<int>(got), 1) < 0) {
          // A device that stays broken: keep trying at a slow pace until the session ends.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      const std::size_t samples = static_cast<std::size_t>(got) * channels_;
      std::vector<float> chunk;
      if (format_ == SND_PCM_FORMAT_FLOAT_LE) {
        chunk = downmix_f32({reinterpret_cast<const float*>(buffer.data()), samples}, channels_);
      } else if (format_ == SND_PCM_FORMAT_S16_LE) {
        chunk = downmix_i16({reinterpret_cast<const std::int16_t*>(buffer.data()), samples}, channels_);
      } else {
        chunk = downmix_u16({reinterpret_cast<const std::uint16_t*>(buffer.data()), samples}, channels_);
      }
      if (!chunk.empty()) (void)chunks_->send(std::move(chunk));
    }
  }

  snd_pcm_t* pcm_;
  bool system_config_;
  std::uint32_t rate_;
  unsigned channels_;
  snd_pcm_format_t format_;
  std::shared_ptr<AudioChunks> chunks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::expected<std::unique_ptr<AudioCapture>, std::string> start_alsa(const std::string& device,
                                                                     const std::optional<std::string>& config,
                                                                     std::shared_ptr<AudioChunks> chunks) {
  snd_pcm_t* pcm = nullptr;
  if (open_pcm(&pcm, device, config, 0) < 0) return std::unexpected(std::string("no_microphone: no default input device"));
  const auto fail = [&](std::string text) -> std::expected<std::unique_ptr<AudioCapture>, std::string> {
    close_pcm(pcm, !config);
    return std::unexpected(std::move(text));
  };
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return fail("no_microphone: default_input_config failed: " + alsa_text(err));
  snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  // The device's own format, in the order the recognizer likes them; anything else is refused.
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  for (snd_pcm_format_t f : {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_U16_LE}) {
    if (snd_pcm_hw_params_test_format(pcm, hw, f) == 0) {
      format = f;
      break;
    }
  }
  if (format == SND_PCM_FORMAT_UNKNOWN) {
    snd_pcm_format_t first = SND_PCM_FORMAT_UNKNOWN;
    snd_pcm_hw_params_get_format(hw, &first);
    return fail(fmt::format("unsupported mic sample format: {}", snd_pcm_format_name(first)));
  }
  unsigned channels = 0;
  unsigned rate = kPreferredRate;
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0 ||
      (err = snd_pcm_hw_params_get_channels_min(hw, &channels)) < 0 ||
      (err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0 ||
      (err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0 || (err = snd_pcm_hw_params(pcm, hw)) < 0) {
    return fail("mic stream build failed: " + alsa_text(err));
  }
  if ((err = snd_pcm_prepare(pcm)) < 0 || (err = snd_pcm_start(pcm)) < 0) {
    return fail("mic stream start failed: " + alsa_text(err));
  }
  const char* name = format == SND_PCM_FORMAT_FLOAT_LE ? "F32" : format == SND_PCM_FORMAT_S16_LE ? "I16" : "U16";
  VLOG_INFO("[stt] mic capture started: {} Hz, {} ch, {}", rate, channels, name);
  return std::make_unique<AlsaCapture>(pcm, !config, rate, channels, format, std::move(chunks));
}

}  // namespace

AudioInput alsa_input(std::string device, std::optional<std::string> config) {
  AudioInput input;
  input.has_device = [device, config] {
    snd_pcm_t* pcm = nullptr;
    if (open_pcm(&pcm, device, config, SND_PCM_NONBLOCK) < 0) return false;
    close_pcm(pcm, !config);
    return true;
  };
  input.start = [device = std::move(device), config = std::move(config)](std::shared_ptr<AudioChunks> chunks) {
    return start_alsa(device, config, std::move(chunks));
  };
  return input;
}

}  // namespace velkor::speech
