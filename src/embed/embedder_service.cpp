/*
 * Keeps one embedder loaded in the background, downloading the model files when they are missing
 * or too small. A single loader thread repeats init with growing waits until it succeeds or is
 * stopped; init checks the files, downloads what is lacking and loads the folder. Callers take the
 * result through get, which does not wait for the load, or block in the wait methods. The
 * embedder, the attempt state and the once-only flags are shared under mutex_, and changed_ is
 * notified after each attempt.
 */
#include "embed/embedder_service.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "embed/bert.hpp"
#include "embed/checkpoint.hpp"
#include "net/http_client.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::embed {
namespace {

// Bytes that must arrive between two progress reports, so that small chunks do not each cause a
// call.
constexpr std::uint64_t kProgressEvery = 1024 * 1024;

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, where localtime would share one static buffer
  // between threads.
  localtime_r(&now, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
}

bool allowed_source(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with("https://")) return true;
  // The colon or slash ends the host part, so a longer host name that merely begins with the same
  // digits does not match.
  return allow_loopback_http && (url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/"));
}

// A downloaded file is read as what it must be before it may take its final name.
std::expected<void, std::string> check_download(std::size_t index, const std::filesystem::path& file) {
  // The index follows the order of kModelFiles: weights, tokenizer, config. Reordering that table
  // without this function would check files as the wrong kind.
  if (index == 0) {
    auto weights = read_checkpoint(file);
    if (!weights) return std::unexpected(weights.error().to_string());
    return {};
  }
  auto text = read_text_file(file);
  if (!text) return std::unexpected(text.error().to_string());
  if (index == 1) {
    auto tok = WordPieceTokenizer::from_json_text(*text);
    if (!tok) return std::unexpected(tok.error().to_string());
    return {};
  }
  auto config = parse_bert_config(*text);
  if (!config) return std::unexpected(config.error().to_string());
  return {};
}

// Returns true when the whole time passed and false when a stop cut it short. The predicate stays
// false, so a spurious wakeup goes back to waiting; nobody notifies the local condition variable,
// and only the stop token or the timeout ends the wait.
bool wait_or_stop(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

std::filesystem::path error_log_path(const std::filesystem::path& model_dir) {
  const auto parent = model_dir.parent_path();
  // The log lies beside the model folder, not in it. A bare relative folder name has an empty
  // parent, which becomes the current directory.
  return (parent.empty() ? std::filesystem::path(".") : parent) / "embed_error.log";
}

void write_embed_error(const std::filesystem::path& model_dir, std::string_view message) {
  const auto path = error_log_path(model_dir);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A log past the limit is started afresh, otherwise the line is appended. A missing file sets
  // ec, and append mode then creates it.
  std::ofstream out(path, !ec && size > kErrorLogLimit ? std::ios::trunc : std::ios::app);
  if (!out) return;
  out << message << '\n';
}

EmbedderService::EmbedderService(EmbedderServiceOptions options) : options_(std::move(options)) {}

EmbedderService::~EmbedderService() { stop(); }

void EmbedderService::start() {
  std::lock_guard lock(mutex_);
  // A loader that has finished stays joinable until stop takes it, so repeated calls start no
  // second thread.
  if (loader_.joinable() || embedder_) return;
  // Set before the thread runs; otherwise wait_attempt could look first, see no attempt under way
  // and return at once.
  attempting_ = true;
  loader_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void EmbedderService::stop() {
  std::jthread loader;
  {
    std::lock_guard lock(mutex_);
    // The thread is moved out under the lock but joined outside it, because run takes the same
    // mutex and a join while holding it would deadlock.
    loader = std::move(loader_);
  }
  if (loader.joinable()) {
    loader.request_stop();
    loader.join();
  }
}

std::shared_ptr<Embedder> EmbedderService::get() {
  {
    std::lock_guard lock(mutex_);
    if (embedder_) return embedder_;
  }
  // Called after the lock is released, since start locks the same non-recursive mutex. The caller
  // gets null for now and has to ask again later.
  start();
  return nullptr;
}

bool EmbedderService::wait_ready(std::chrono::milliseconds bound) {
  start();
  std::unique_lock lock(mutex_);
  // Waits on through failed attempts until the embedder exists or the time is up, whereas
  // wait_attempt also returns once an attempt has failed.
  return changed_.wait_for(lock, bound, [&] { return embedder_ != nullptr; });
}

bool EmbedderService::wait_attempt(std::chrono::milliseconds bound) {
  start();
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bound, [&] { return embedder_ != nullptr || !attempting_; });
  return embedder_ != nullptr;
}

int EmbedderService::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

std::function<std::shared_ptr<store::SentenceEmbedder>()> EmbedderService::store_hook() {
  // The hook captures this, so the service must outlive every copy of it.
  return [this]() -> std::shared_ptr<store::SentenceEmbedder> { return get(); };
}

void EmbedderService::run(std::stop_token stop) {
  // However the loader ends, nobody may go on waiting for an attempt.
  struct AttemptsOver {
    EmbedderService& self;
    // Covers the exits the loop does not: a stop that arrives before the first round would leave
    // attempting_ as start set it. The lock is released before notifying so that woken waiters can
    // take it.
    ~AttemptsOver() {
      {
        std::lock_guard lock(self.mutex_);
        self.attempting_ = false;
      }
      self.changed_.notify_all();
    }
  } over{*this};
  // The wait doubles after each failure up to the cap: a first wait of 10 s with a cap of 30 s
  // gives 10, 20, 30, 30.
  auto wait = options_.retry_first;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mutex_);
      attempting_ = true;
    }
    auto loaded = init(stop);
    {
      // Count, flag and embedder change under one lock, so a waiter cannot see the attempt ended
      // without its result.
      std::lock_guard lock(mutex_);
      ++attempts_;
      attempting_ = false;
      if (loaded) {
        embedder_ = std::move(*loaded);
        error_logged_ = false;
      }
    }
    changed_.notify_all();
    if (loaded) return;
    bool first_report = false;
    {
      std::lock_guard lock(mutex_);
      // Only the first failure is reported here; later rounds find the flag already set, which
      // keeps retries from filling the log.
      first_report = !std::exchange(error_logged_, true);
    }
    if (first_report) {
      VLOG_ERROR("[Embed] 模型初始化失败: {}，语义搜索将不可用", loaded.error());
      write_embed_error(options_.model_dir, fmt::format("{} [Embed] init failed: {}", local_time_text(), loaded.error()));
    }
    if (!wait_or_stop(stop, wait)) return;
    wait = std::min(wait * 2, options_.retry_cap);
  }
}

bool EmbedderService::file_present(std::size_t index) const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(options_.model_dir / kModelFiles[index].name, ec);
  // On error file_size returns the largest possible value, which would pass the size test, so ec
  // has to be checked first.
  return !ec && size >= options_.min_sizes.at(index);
}

bool EmbedderService::files_ready() const {
  for (std::size_t i = 0; i < std::size(kModelFiles); ++i) {
    if (!file_present(i)) return false;
  }
  return true;
}

std::expected<std::shared_ptr<Embedder>, std::string> EmbedderService::init(std::stop_token stop) {
  const auto& dir = options_.model_dir;
  if (!files_ready()) {
    VLOG_INFO("[Embed] 模型文件不完整，尝试自动下载: {}", dir.string());
    if (auto d = download_model(stop); !d) return std::unexpected(d.error());
  }
  auto loaded = Embedder::load_from_dir(dir);
  if (loaded) return loaded;
  {
    std::lock_guard lock(mutex_);
    // The flag is set by the first failed load and not cleared again, so a model that keeps
    // failing is not downloaded anew on each retry.
    if (std::exchange(self_heal_attempted_, true)) {
      std::string message = "模型加载失败且毒化自愈已尝试过，不再重下: " + loaded.error();
      // Written directly, because run has by now used up its single report.
      write_embed_error(dir, message);
      return std::unexpected(std::move(message));
    }
  }
  VLOG_WARN("[Embed] 模型加载失败（{}），删除权重后重新下载", loaded.error());
  std::error_code ec;
  std::filesystem::remove(dir / kModelFiles[0].name, ec);
  // With the weights gone, download_model fetches them again and skips the other files that are
  // present.
  if (auto d = download_model(stop); !d) return std::unexpected(fmt::format("{}；重新下载失败: {}", loaded.error(), d.error()));
  return Embedder::load_from_dir(dir);
}

std::expected<void, std::string> EmbedderService::download_model(std::stop_token stop) {
  std::error_code ec;
  create_data_dirs(options_.model_dir, ec);
  if (ec) return std::unexpected("创建模型目录失败: " + ec.message());
  VLOG_INFO("[Embed] 正在下载模型到: {}", options_.model_dir.string());
  for (std::size_t i = 0; i < std::size(kModelFiles); ++i) {
    if (file_present(i)) {
      VLOG_INFO("[Embed]  跳过已存在的: {}", kModelFiles[i].name);
      continue;
    }
    if (auto d = download_file(i, stop); !d) return d;
  }
  VLOG_INFO("[Embed] 模型下载完成");
  return {};
}

std::expected<void, std::string> EmbedderService::download_file(std::size_t index, std::stop_token stop) {
  const std::string_view name = kModelFiles[index].name;
  const auto target = options_.model_dir / name;
  // The partial file sits in the same folder as the target, so the final rename stays within one
  // file system and needs no copy.
  const auto partial = options_.model_dir / (std::string(name) + ".part");
  net::HttpClient client;
  std::string last_error;
  for (const auto& base : options_.sources) {
    const std::string url = fmt::format("{}/{}/resolve/main/{}", base, options_.repo, name);
    if (!allowed_source(url, options_.allow_loopback_http)) {
      last_error = fmt::format("{}: refused a source that is not https", base);
      continue;
    }
    // One try more than there are waits: two waits give three tries, the second after
    // attempt_waits[0], the third after attempt_waits[1].
    for (std::size_t attempt = 1; attempt <= options_.attempt_waits.size() + 1; ++attempt) {
      if (stop.stop_requested()) return std::unexpected(std::string("download stopped"));
      if (attempt > 1 && !wait_or_stop(stop, options_.attempt_waits[attempt - 2])) {
        return std::unexpected(std::string("download stopped"));
      }
      VLOG_INFO("[Embed]  下载 {} ← {} (第 {} 次)", name, net::display_url(url), attempt);
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      if (!out) {
        last_error = fmt::format("{}: 创建文件失败: {}", base, partial.string());
        break;
      }
      std::uint64_t written = 0;
      std::uint64_t reported = 0;
      // Zero means the length is not known; a Content-Length that is not a number also parses to
      // zero.
      std::uint64_t total = 0;
      bool write_failed = false;
      net::HttpOptions http;
      http.connect_timeout = kConnectTimeout;
      http.total_timeout = kDownloadTimeout;
      http.follow_redirects = true;
      // The hub is reached the way the user's proxy variables say, as any plain HTTP client would.
      http.proxy_from_environment = true;
      // The stop must reach a running transfer too, or the join in stop could last as long as the
      // download.
      http.stop = stop;
      auto outcome = client.stream(
          net::HttpRequest{.method = "GET", .url = url},
          http,
          [&](std::string_view chunk) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            if (!out) {
              write_failed = true;
              return false;
            }
            written += chunk.size();
            // Reports after each further MiB and once more at the known end: a 2.5 MiB file is
            // reported near 1 and 2 MiB and at 2.5.
            if (options_.progress && ((total != 0 && written == total) || written - reported >= kProgressEvery)) {
              options_.progress(written, total, name);
              reported = written;
            }
            return true;
          },
          [&](int, const net::HttpHeaders& headers) {
            if (auto len = net::find_header(headers, "Content-Length")) total = std::strtoull(std::string(*len).c_str(), nullptr, 10);
          });
      // Closing flushes the last buffered bytes, so a full disk may show only now in the stream
      // state tested below. The later check also needs the complete file.
      out.close();
      std::string error;
      if (!outcome) {
        error = "请求失败: " + outcome.error().to_string();
      } else if (write_failed || !out) {
        error = "写入文件失败: " + partial.string();
      } else if (outcome->status < 200 || outcome->status > 299) {
        error = fmt::format("HTTP {}", outcome->status);
      } else if (written < options_.min_sizes.at(index)) {
        last_error = fmt::format("{}: {} 体积异常 ({} bytes < 期望至少 {} bytes)", base, name, written, options_.min_sizes.at(index));
        VLOG_WARN("[Embed]  {}", last_error);
        std::error_code ec;
        std::filesystem::remove(partial, ec);
        break;  // this source serves a wrong file: try the next one at once
      } else if (auto checked = check_download(index, partial); !checked) {
        last_error = fmt::format("{}: {} 无法读取: {}", base, name, checked.error());
        VLOG_WARN("[Embed]  {}", last_error);
        std::error_code ec;
        std::filesystem::remove(partial, ec);
        // Leaves only the loop of tries; the next source follows without a wait.
        break;
      } else {
        std::error_code ec;
        // The target name appears only after every check has passed, so file_present does not
        // mistake an unfinished download for a model file.
        std::filesystem::rename(partial, target, ec);
        if (ec) {
          error = "写入文件失败: " + ec.message();
        } else {
          VLOG_INFO("[Embed]  完成: {} ({} bytes)", name, written);
          return {};
        }
      }
      // Failed requests, writes, statuses and renames arrive here and are tried again with the
      // same source.
      last_error = fmt::format("{}: {}", base, error);
      VLOG_WARN("[Embed]  镜像 {} 第 {} 次下载失败: {}", base, attempt, error);
      std::error_code ec;
      std::filesystem::remove(partial, ec);
    }
  }
  std::error_code ec;
  std::filesystem::remove(partial, ec);
  // Carries only the latest failure; earlier ones were at most logged.
  return std::unexpected(fmt::format("所有镜像下载 {} 均失败: {}", name, last_error));
}

}  // namespace velkor::embed
