#pragma once
// The local OCR and icon-detector model files the screen perception runs on: where they live, which are
// missing, and bringing them in (copied from a bundled folder when there is one, else downloaded with
// retries, progress events and splash lines). Downloads land under "<name>.part" and are renamed into
// place only after their size (and checksum, when known) is right, so a file in the models folder is
// never a partial one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <vector>

#include "llm/providers/file_digests.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::llm {

struct ModelFile {
  std::vector<std::string> urls;  // tried in order
  std::string name;               // file name in the models folder
  std::uint64_t min_bytes = 0;    // smaller counts as missing; also the file's weight in the progress
  bool required = true;           // false: a failure is skipped
  std::optional<std::string> sha256;  // lower-case hex; checked after download when set
  // The exact size of the published file, when pinned: a body or a file in place of another size is a
  // truncated or substituted one, fetched again rather than kept.
  std::optional<std::uint64_t> exact_bytes;
};

// Base addresses of the download sources (no trailing slash). Tests point them at a loopback server.
struct VisionSources {
  std::string hub_mirror = "https://hf-mirror.com";
  std::string hub = "https://huggingface.co";
  std::string ocr_repository = "SWHL/RapidOCR";
  std::string code_host = "https://gitee.com";
  std::string raw_host = "https://raw.githubusercontent.com";
};

inline constexpr const char* kIconDetectorFile = "icon_detect.onnx";
inline constexpr const char* kModelsDirEnv = "VELKOR_MODELS_DIR";

// The fixed list: text detector, text recogniser, character list (required), icon detector (optional).
// From the program's own sources the three OCR files are pinned to the size and SHA-256 of the published
// files; other sources (another repository, a mirror of one's own) are taken by their minimum sizes.
std::vector<ModelFile> vision_files(const VisionSources& sources = {});

// A listed file counts when it exists (links followed) with at least its min_bytes and, where pinned, the
// published size and SHA-256, as a download would keep it; any other name when the path exists.
bool file_present(const std::filesystem::path& dir, std::string_view name);

struct VisionModelsStatus {
  bool ocr_ready = false;
  bool yolo_ready = false;
  std::vector<std::string> missing;
  std::optional<std::string> dir;
  bool downloading = false;
};
void to_json(Json& j, const VisionModelsStatus& s);  // ocrReady, yoloReady, missing, dir, downloading

struct SplashBootstrapStatus {
  bool needs_download = false;
  std::vector<std::string> missing;
  std::string text;
};
void to_json(Json& j, const SplashBootstrapStatus& s);  // needsDownload, missing, text

// Whether a download run is going, and the digests of the files in place. The copies of the options
// holding one share it, so among them one run goes at a time; the application holds one for all its
// windows, so asking for the status again reads no unchanged file again.
class VisionDownloads {
 public:
  bool running() const { return running_.load(); }
  // True when no run was going: the caller's run starts and must end().
  bool try_begin() { return !running_.exchange(true); }
  void end() { running_.store(false); }
  FileDigests& digests() const { return digests_; }

 private:
  std::atomic<bool> running_{false};
  mutable FileDigests digests_;
};

// The files in `models_dir` (the data folder's models(); nothing: unknown, and every file missing).
// `downloads`: the runs whose state `downloading` reports (none: not downloading), and whose digests of
// unchanged files are taken as they are (none: every pinned file is read). `files`: the list the
// files are held to, as the download run that fetches them holds them (vision_files() when empty): a file
// cut short or replaced by other bytes of a pinned file counts as missing.
VisionModelsStatus scan_status(const std::optional<std::filesystem::path>& models_dir,
                               const VisionDownloads* downloads = nullptr, const std::vector<ModelFile>& files = {});
// `embedder_ready`: whether the local embedding model's files are in place.
SplashBootstrapStatus splash_bootstrap_status(const std::optional<std::filesystem::path>& models_dir, bool embedder_ready,
                                              const VisionDownloads* downloads = nullptr,
                                              const std::vector<ModelFile>& files = {});

// Where the run reports to: the window event "models:download" and the splash progress line.
class BootstrapEvents {
 public:
  virtual ~BootstrapEvents() = default;
  virtual void models_download(const Json& payload) = 0;
  virtual void splash_progress(std::optional<std::uint8_t> percent, std::string_view text) = 0;
};

inline constexpr std::chrono::milliseconds kDownloadConnectTimeout{15'000};
// A download that receives nothing for this long is given up (and retried).
inline constexpr std::chrono::milliseconds kDownloadIdleTimeout{60'000};
inline constexpr int kDownloadAttemptsPerUrl = 3;

struct VisionBootstrapOptions {
  VisionSources sources;
  // The models folder (the data folder's models()); nothing: unknown, and a run fails.
  std::optional<std::filesystem::path> models_dir;
  // The bundled folder to copy from (the data folder's bundled_models()); empty: none.
  std::function<std::optional<std::filesystem::path>()> source_dir;
  const Clock* clock = &system_clock();  // the pauses between attempts
  std::chrono::milliseconds connect_timeout = kDownloadConnectTimeout;
  std::chrono::milliseconds idle_timeout = kDownloadIdleTimeout;
  // The file list; vision_files(sources) when empty.
  std::vector<ModelFile> files;
  // The runs this one must not overlap (one run at a time among the holders).
  std::shared_ptr<VisionDownloads> downloads = std::make_shared<VisionDownloads>();
  // Ends a run at its next wait (a transfer or the pause between attempts).
  std::stop_token stop;
  // The tag of the per-file log lines (another model family's downloads reuse the run).
  std::string log_tag = "[vision-dl]";
  // Redirects may not leave https (the sources' own scheme is the caller's to check).
  bool https_redirects_only = false;
};

// The files a run with these options fetches: `files`, else vision_files(sources).
std::vector<ModelFile> files_of(const VisionBootstrapOptions& options);

// Copies and downloads what is missing into the models folder. Error texts are for the user.
[[nodiscard]] std::expected<void, std::string> run_download(BootstrapEvents& events, const VisionBootstrapOptions& options = {});

// Makes sure the files are in place, one run at a time among the holders of `options.downloads`: a caller
// that finds a run going returns at once (that run's events reach every window). Blocks; run it on the blocking pool.
[[nodiscard]] std::expected<void, std::string> ensure_vision_models_blocking(BootstrapEvents& events,
                                                               const VisionBootstrapOptions& options = {});

// The frontend commands vision_models_status and splash_bootstrap_status over `models_dir`, holding the
// files to `files` (the download's list, files_of(options); vision_files() when empty).
void register_vision_model_commands(CommandRegistry& registry, std::optional<std::filesystem::path> models_dir,
                                    std::shared_ptr<const VisionDownloads> downloads, std::function<bool()> embedder_ready,
                                    std::vector<ModelFile> files = {});

}  // namespace velkor::llm
