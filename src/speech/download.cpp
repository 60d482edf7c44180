/*
 * Builds the list of speech model files with their sources, checks every source address, and hands
 * the list to the shared llm download runner. run_stt_download() does one blocking run;
 * SttDownloads wraps it in a worker thread and turns its outcome into a closing event. The shared
 * running flag admits one run at a time, and the mutex guards the thread handle between start()
 * and the destructor.
 */
#include "speech/download.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "net/url.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::speech {

namespace {

// Passes the runner's payloads to the emit callback and drops splash progress. It keeps only a
// reference, so the callback must outlive it.
class Events final : public llm::BootstrapEvents {
 public:
  explicit Events(const DownloadEmit& emit) : emit_(emit) {}
  void models_download(const Json& payload) override {
    if (emit_) emit_(payload);
  }
  void splash_progress(std::optional<std::uint8_t>, std::string_view) override {}

 private:
  const DownloadEmit& emit_;
};

std::string hub_url(const std::string& base, const SttSources& s, const char* name) {
  return fmt::format("{}/{}/{}/resolve/main/{}", base, s.publisher, kSttRepository, name);
}

}  // namespace

SttPins program_stt_pins() {
  // The published files' digests are recorded here once they are known; until then the files are checked
  // by size.
  return SttPins{};
}

std::vector<llm::ModelFile> stt_files(const SttSources& s, const SttPins& pins) {
  std::vector<llm::ModelFile> files;
  files.push_back({.urls = {hub_url(s.hub_mirror, s, "model.int8.onnx"), hub_url(s.hub, s, "model.int8.onnx")},
                   .name = "model.int8.onnx", .min_bytes = kModelMinBytes, .required = true, .sha256 = pins.model});
  files.push_back({.urls = {hub_url(s.hub_mirror, s, "tokens.txt"), hub_url(s.hub, s, "tokens.txt")},
                   .name = "tokens.txt", .min_bytes = kSmallFileMinBytes, .required = true, .sha256 = pins.tokens});
  files.push_back({.urls = {s.code_host + "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx"},
                   .name = "silero_vad.onnx", .min_bytes = kSmallFileMinBytes, .required = true, .sha256 = pins.vad});
  return files;
}

bool allowed_source(std::string_view url) {
  auto parts = net::parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && (parts->host == "127.0.0.1" || parts->host == "::1" || parts->host == "localhost");
}

std::expected<void, std::string> run_stt_download(const DownloadEmit& emit, const SttDownloadOptions& options,
                                                  std::stop_token stop) {
  if (!options.dir) return std::unexpected(std::string("cannot resolve user data dir"));
  std::vector<llm::ModelFile> files = stt_files(options.sources, options.pins);
  // Every source of every file is checked before the directory is made or a transfer starts, so
  // one refused fallback address fails the whole run with nothing written.
  for (const llm::ModelFile& f : files) {
    for (const std::string& url : f.urls) {
      // Model files are loaded into the process: they come over an authenticated channel or not at all.
      if (!allowed_source(url)) return std::unexpected(fmt::format("{} 下载失败: {}: 仅允许 https 来源", f.name, url));
    }
    if (!f.sha256) VLOG_WARN("[stt-dl] no pinned SHA-256 for {}: checked by size only", f.name);
  }
  std::error_code made;
  create_data_dirs(*options.dir, made);
  if (made) return std::unexpected(render(TextCode::SttModelDirNotMade, {made.message()}));
  VLOG_INFO("[stt-dl] downloading STT models into {}", options.dir->string());
  llm::VisionBootstrapOptions run;
  run.models_dir = options.dir;
  run.files = std::move(files);
  run.clock = options.clock;
  run.connect_timeout = options.connect_timeout;
  run.idle_timeout = options.idle_timeout;
  run.stop = std::move(stop);
  run.log_tag = "[stt-dl]";
  // The hubs redirect to their file stores: those must be https too.
  run.https_redirects_only = true;
  Events events(emit);
  return llm::run_download(events, run);
}

SttDownloads::SttDownloads(SttDownloadOptions options, DownloadEmit emit)
    : options_(std::move(options)), emit_(std::move(emit)) {}

SttDownloads::~SttDownloads() {
  // The stop is requested before the join, otherwise this would wait for the whole download. The
  // lock keeps start() from replacing the thread meanwhile.
  std::lock_guard lock(mutex_);
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

std::expected<void, std::string> SttDownloads::start() {
  // The exchange both tests and claims the flag, so of two simultaneous callers just one goes on
  // and the other returns before the mutex.
  if (running_->exchange(true)) return std::unexpected(std::string("stt_download_busy"));
  std::lock_guard lock(mutex_);
  // A finished run has cleared the flag before its last event: what is left of its thread ends now.
  if (worker_.joinable()) worker_.join();
  try {
    // The thread works on copies of the options, the callback and the shared flag pointer, so it
    // reads no member of this object.
    worker_ = std::jthread([options = options_, sink = emit_, running = running_](std::stop_token stop) {
      const auto emit = [&sink](const Json& payload) {
        if (sink) sink(payload);
      };
      std::expected<void, std::string> outcome;
      bool panicked = false;
      try {
        outcome = run_stt_download(sink, options, stop);
      } catch (...) {
        panicked = true;
      }
      // Cleared before the closing event, so a listener that asks for a new download on seeing it
      // is not told busy.
      running->store(false);
      if (panicked) {
        VLOG_WARN("[stt-dl] download worker panicked");
        emit(Json{{"kind", "error"}, {"message", "download worker panicked (see stderr)"}});
      } else if (!outcome) {
        VLOG_WARN("[stt-dl] download failed: {}", outcome.error());
        emit(Json{{"kind", "error"}, {"message", outcome.error()}});
      } else {
        VLOG_INFO("[stt-dl] all model files ready");
        emit(Json{{"kind", "done"}});
      }
    });
    pthread_setname_np(worker_.native_handle(), "stt-download");
  } catch (const std::system_error& e) {
    // No thread exists to clear the flag, so it is released here; left set, it would make later
    // calls report busy.
    running_->store(false);
    return std::unexpected(std::string("failed to spawn stt download worker: ") + e.code().message());
  }
  return {};
}

}  // namespace velkor::speech
