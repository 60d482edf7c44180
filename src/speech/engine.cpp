/*
 * Finds a directory that holds all three speech model files and loads the process's recognizer
 * from it. SttLookup gathers the candidate places, resolve_stt_paths() tests them against the
 * disk, and RecognizerCache turns the result into a recognizer kept behind a lock. Failures come
 * back as std::expected errors, which get_or_load() hands on as text.
 */
#include "speech/engine.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::speech {
namespace fs = std::filesystem;

namespace {

std::string lossy(const fs::path& p) { return sanitize_utf8(p.native()); }

// The error_code form makes an unreadable path count as absent instead of throwing, so the search
// moves on.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path stt_under(const fs::path& base) { return base / "models" / "stt"; }

}  // namespace

std::string SttUnavailable::to_string() const {
  return fmt::format("model_missing: {} not found in {}", missing, lossy(dir));
}

// A place that cannot be determined stays empty. A variable that is not valid UTF-8 is treated as
// unset.
SttLookup SttLookup::from_process() {
  SttLookup out;
  if (const char* env = std::getenv(kSttModelsDirEnv); env != nullptr && is_valid_utf8(env)) out.env_dir = env;
  if (auto data = os_data_dir()) out.data_dir = *data;
  if (auto exe = executable_path()) out.exe_dir = exe->parent_path();
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) out.cwd = cwd;
  return out;
}

std::optional<fs::path> default_stt_models_dir(const SttLookup& lookup) {
  if (!lookup.data_dir) return std::nullopt;
  return settled_dir(*lookup.data_dir / "velkor" / "models" / "stt", *lookup.data_dir / "Velkor" / "models" / "stt");
}

// Incomplete directories do not stop the search; if none is complete, the last one tried is
// reported. When the data directory's folder lacks tokens.txt, the one beside the executable lacks
// model.int8.onnx and the working directory has none, the error names the executable's.
std::expected<SttPaths, SttUnavailable> resolve_stt_paths(const SttLookup& lookup) {
  std::vector<fs::path> candidates;
  if (lookup.env_dir) candidates.emplace_back(*lookup.env_dir);
  if (auto data = default_stt_models_dir(lookup)) candidates.push_back(*data);
  if (lookup.exe_dir) candidates.push_back(stt_under(*lookup.exe_dir));
  if (lookup.cwd) candidates.push_back(stt_under(*lookup.cwd));

  std::optional<SttUnavailable> incomplete;
  for (const fs::path& dir : candidates) {
    if (!is_dir(dir)) continue;
    const char* missing = nullptr;
    for (const char* name : {kModelFile, kTokensFile, kVadFile}) {
      if (!is_file(dir / name)) {
        missing = name;
        break;
      }
    }
    if (missing == nullptr) return SttPaths{dir / kModelFile, dir / kTokensFile, dir / kVadFile, dir};
    incomplete = SttUnavailable{dir, missing};
  }
  if (incomplete) return std::unexpected(*incomplete);
  // Named is the folder a download fills (or the one the variable names), never a folder merely searched.
  const fs::path dir = lookup.env_dir || lookup.data_dir ? candidates.front() : fs::path("models/stt");
  return std::unexpected(SttUnavailable{dir, kModelFile});
}

// A C string ends at its first NUL, so a path holding one would be cut short and name another
// file.
std::expected<std::string, std::string> cstring_path(const fs::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return std::unexpected("non-UTF8 path: " + lossy(path));
  if (text.find('\0') != std::string::npos) return std::unexpected("path contains NUL: " + lossy(path));
  return text;
}

RecognizerCache::RecognizerCache(std::shared_ptr<SpeechBackend> backend, std::function<SttLookup()> lookup)
    : backend_(std::move(backend)), lookup_(std::move(lookup)) {}

// The lock is held from the check to the store, so two callers cannot load twice. use_itn counts
// only in the call that loads; afterwards the kept recognizer is returned whatever is passed.
std::expected<std::shared_ptr<const Recognizer>, std::string> RecognizerCache::get_or_load(bool use_itn) {
  auto slot = loaded_.lock_checked();
  if (!slot) return std::unexpected("recognizer cache lock poisoned: " + slot.error().to_string());
  if (**slot) return **slot;
  auto paths = resolve_paths();
  if (!paths) return std::unexpected(paths.error().to_string());
  auto model = cstring_path(paths->model);
  if (!model) return std::unexpected(std::move(model.error()));
  auto tokens = cstring_path(paths->tokens);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto made = backend_->create_recognizer(*paths, use_itn);
  if (!made) return std::unexpected(std::move(made.error()));
  VLOG_INFO("[stt] recognizer loaded: {} (threads=4, itn={}, lang=zh)", *model, use_itn);
  std::shared_ptr<const Recognizer> shared = std::move(*made);
  **slot = shared;
  return shared;
}

// Unlike the recognizer, a detector is not kept: each call asks the backend anew and the caller
// owns the result.
std::expected<std::unique_ptr<VoiceDetector>, std::string> RecognizerCache::create_detector(const SttPaths& paths) {
  auto vad = cstring_path(paths.vad);
  if (!vad) return std::unexpected(std::move(vad.error()));
  return backend_->create_detector(paths);
}

}  // namespace velkor::speech
