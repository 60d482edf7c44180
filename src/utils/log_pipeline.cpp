#define VLOG_TARGET "velkor::log"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log_filter.hpp"
#include "utils/log_redact.hpp"
#include "utils/log_setup.hpp"
#include "utils/paths.hpp"

namespace velkor::log {
namespace fs = std::filesystem;

const char* output_label(Output output) { return output == Output::File ? "file" : "stderr"; }

fs::path log_dir_in(const fs::path& data_dir) { return data_dir / "logs"; }

namespace {

// spdlog's message carries only the text; the formatters find the event's fields and spans here, set for
// the duration of the synchronous call into the logger.
struct EventContext {
  std::span<const Field> fields;
  std::span<const std::shared_ptr<const SpanData>> spans;
};
thread_local const EventContext* t_event = nullptr;

// A skipped rotation is reported after the event that hit it, outside the output's lock; t_depth keeps the
// report itself (which hits the same rotation failure) from reporting again.
thread_local std::optional<std::string> t_rotation_error;
thread_local int t_depth = 0;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

std::string rfc3339_micros(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(t).time_since_epoch().count();
  auto secs = static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
  auto frac = micros - static_cast<std::int64_t>(secs) * 1000000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

Json json_value(const Field::Value& value) {
  return std::visit([](const auto& v) { return Json(v); }, value);
}

std::string text_value(const Field::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return dump_compact(Json(*s));
  return std::visit([](const auto& v) { return fmt::format("{}", v); }, value);
}

bool visible(const SpanData& span, Output output) { return (span.visible_in & (1u << static_cast<int>(output))) != 0; }

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    Json line = Json::object();
    line["timestamp"] = rfc3339_micros(msg.time);
    line["level"] = level_name(msg.level);
    Json fields = Json::object();
    fields["message"] = std::string(msg.payload.data(), msg.payload.size());
    if (t_event != nullptr)
      for (const auto& f : t_event->fields) fields[std::string(f.name)] = json_value(f.value);
    line["fields"] = std::move(fields);
    Json spans = Json::array();
    if (t_event != nullptr) {
      for (const auto& span : t_event->spans) {
        if (!visible(*span, Output::File)) continue;
        Json s = Json::object();
        s["name"] = span->name;
        for (const auto& [name, value] : span->fields) s[name] = json_value(value);
        spans.push_back(std::move(s));
      }
    }
    if (!spans.empty()) {
      line["span"] = spans.back();
      line["spans"] = std::move(spans);
    }
    std::string text = dump_compact(line);
    dest.append(text.data(), text.data() + text.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

// "2024-05-01T08:00:00.000000Z  WARN outer{a=1}:inner: message key=value"
class TextFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = fmt::format("{} {:>5} ", rfc3339_micros(msg.time), level_name(msg.level));
    if (t_event != nullptr) {
      bool any = false;
      for (const auto& span : t_event->spans) {
        if (!visible(*span, Output::Stderr)) continue;
        if (any) line.push_back(':');
        line += span->name;
        if (!span->fields.empty()) {
          line.push_back('{');
          for (std::size_t i = 0; i < span->fields.size(); ++i) {
            if (i > 0) line.push_back(' ');
            line += fmt::format("{}={}", span->fields[i].first, text_value(span->fields[i].second));
          }
          line.push_back('}');
        }
        any = true;
      }
      if (any) line += ": ";
    }
    line.append(msg.payload.data(), msg.payload.size());
    if (t_event != nullptr)
      for (const auto& f : t_event->fields) line += fmt::format(" {}={}", f.name, text_value(f.value));
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<TextFormatter>(); }
};

void write_stream(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

// The debug log, kept open between events. Before each line one fstat tells whether the file grew past the
// rotation size (then it is moved aside and a fresh one opened) or was deleted (then it is created again).
class DebugLogFile {
 public:
  explicit DebugLogFile(fs::path dir)
      : dir_(std::move(dir)), log_(dir_ / kDebugLogName), rotated_(dir_ / kRotatedLogName) {}
  DebugLogFile(const DebugLogFile&) = delete;
  DebugLogFile& operator=(const DebugLogFile&) = delete;
  ~DebugLogFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(std::string_view line) {
    if (fd_ >= 0 && !still_linked()) close();
    if (fd_ < 0) open();
    if (fd_ >= 0 && size() > kRotateAboveBytes && rotate()) {
      close();
      open();
    }
    if (fd_ < 0) return;
    // One write call per line keeps concurrent appenders from interleaving inside a line.
    (void)write_all(fd_, line);
  }

 private:
  void open() {
    // What the log says is the user's business: the folder and the file are the owner's only, an older
    // file's bits tightened too. A failure to make the folder shows as a failed open.
    (void)create_private_dir(dir_);
    fd_ = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) (void)::fchmod(fd_, 0600);
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  bool still_linked() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
  }
  std::uintmax_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  }
  // Moves the file aside; on failure (another instance may hold it) the caller keeps appending to it.
  bool rotate() {
    std::error_code ec;
    fs::remove(rotated_, ec);
    fs::rename(log_, rotated_, ec);
    if (ec) t_rotation_error = ec.message();
    return !ec;
  }

  fs::path dir_;
  fs::path log_;
  fs::path rotated_;
  int fd_ = -1;
};

class DebugFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DebugFileSink(fs::path dir) : file_(std::move(dir)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    file_.write(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  DebugLogFile file_;
};

class TextSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit TextSink(std::FILE* err) : err_(err) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    write_stream(err_, std::string_view(buf.data(), buf.size()));
  }
  void flush_() override { std::fflush(err_); }

 private:
  std::FILE* err_;
};

// Folds repetitions before the output's own sink sees them.
class CollapsingSink final : public spdlog::sinks::sink {
 public:
  CollapsingSink(CollapseFilter filter, std::shared_ptr<spdlog::sinks::sink> inner)
      : filter_(std::move(filter)), inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (filter_.enabled(msg.source.filename, msg.source.line)) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  CollapseFilter filter_;
  std::shared_ptr<spdlog::sinks::sink> inner_;
};

}  // namespace

struct LogPipeline::Impl {
  const Clock* clock;
  LevelFilter filter;
  std::array<std::shared_ptr<CollapseCounter>, 2> counters{std::make_shared<CollapseCounter>(),
                                                           std::make_shared<CollapseCounter>()};
  std::shared_ptr<spdlog::logger> logger;
  CancelFlag stop;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
};

LogPipeline::LogPipeline(LoggingOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->clock = options.clock != nullptr ? options.clock : &system_clock();
  impl_->filter = options.filter ? LevelFilter::from_directives(*options.filter) : LevelFilter::from_env();
  std::FILE* err = options.err != nullptr ? options.err : stderr;

  auto json = std::make_shared<DebugFileSink>(options.log_dir);
  json->set_formatter(std::make_unique<JsonFormatter>());
  auto text = std::make_shared<TextSink>(err);
  text->set_formatter(std::make_unique<TextFormatter>());
  std::vector<spdlog::sink_ptr> sinks{
      std::make_shared<CollapsingSink>(CollapseFilter(impl_->counters[0], *impl_->clock), json),
      std::make_shared<CollapsingSink>(CollapseFilter(impl_->counters[1], *impl_->clock), text)};
  impl_->logger = std::make_shared<spdlog::logger>("velkor", sinks.begin(), sinks.end());
  impl_->logger->set_level(spdlog::level::trace);
}

LogPipeline::~LogPipeline() { stop_summaries(); }

bool LogPipeline::enabled(Level level, std::string_view target) const noexcept {
  return impl_->filter.enabled(level, target);
}

void LogPipeline::write(Level level, const Location& where, std::string_view message, std::span<const Field> fields,
                        std::span<const std::shared_ptr<const SpanData>> spans) noexcept {
  static const Location kRotationNoteAt{__FILE__, __LINE__, kLoggingTarget};
  try {
    std::string text = redact_secrets(message);
    std::vector<Field> clean(fields.begin(), fields.end());
    for (auto& f : clean)
      if (auto* s = std::get_if<std::string>(&f.value)) *s = redact_field(f.name, *s);

    EventContext context{clean, spans};
    const EventContext* outer = t_event;
    t_event = &context;
    ++t_depth;
    impl_->logger->log(impl_->clock->wall_now(), spdlog::source_loc{where.file, where.line, ""}, to_spdlog(level),
                       spdlog::string_view_t(text.data(), text.size()));
    t_event = outer;
    if (t_depth == 1 && t_rotation_error) {
      std::string error = std::move(*t_rotation_error);
      t_rotation_error.reset();
      if (enabled(Level::Debug, kLoggingTarget)) {
        const Field note[] = {{"error", error}};
        write(Level::Debug, kRotationNoteAt, kRotationSkipped, note, spans);
      }
      t_rotation_error.reset();
    }
    --t_depth;
  } catch (...) {
    t_event = nullptr;
    t_depth = 0;
  }
}

unsigned LogPipeline::span_visibility(const Location& where) noexcept {
  unsigned bits = 0;
  try {
    auto key = source_key(where.file, where.line);
    for (Output o : kOutputs)
      if (impl_->counters[static_cast<int>(o)]->admit(key, impl_->clock->now())) bits |= 1u << static_cast<int>(o);
  } catch (...) {
  }
  return bits;
}

CollapseCounter& LogPipeline::counter(Output output) { return *impl_->counters[static_cast<int>(output)]; }

const Clock& LogPipeline::clock() const { return *impl_->clock; }

void LogPipeline::report_folded(Output output, const Location& where) noexcept {
  try {
    auto folded = counter(output).take_folded();
    if (folded.empty() || !enabled(Level::Warn, where.target ? where.target : "")) return;
    std::uint64_t total = 0;
    for (const auto& entry : folded) total += entry.second;
    const Field fields[] = {{"sink", output_label(output)},
                            {"window_s", static_cast<std::uint64_t>(kFoldWindow.count())},
                            {"sources", static_cast<std::uint64_t>(folded.size())},
                            {"folded", total}};
    write(Level::Warn, where, kCollapseWarning, fields, {});
  } catch (...) {
  }
}

const Location& summary_location(Output output) {
  // Each output reports from its own source location: were both summaries written from one line at the same
  // moment, the first would fold the second in both outputs, and that folded summary would in turn be
  // reported in the next period, and so on forever.
  static const Location file_at = VLOG_HERE;
  static const Location stderr_at = VLOG_HERE;
  return output == Output::File ? file_at : stderr_at;
}

void collapse_summary_loop(LogPipeline& pipeline, Output output, const CancelFlag& stop) {
  while (pipeline.clock().sleep_for(kSummaryPeriod, stop.token()) && !stop.is_cancelled())
    pipeline.report_folded(output, summary_location(output));
}

void LogPipeline::start_summaries() {
  std::lock_guard lock(impl_->threads_mutex);
  if (!impl_->threads.empty()) return;
  impl_->stop.reset();
  for (Output output : kOutputs) {
    impl_->threads.emplace_back([this, output] {
      ::pthread_setname_np(::pthread_self(), "log-collapse");
      collapse_summary_loop(*this, output, impl_->stop);
    });
  }
}

void LogPipeline::stop_summaries() {
  std::lock_guard lock(impl_->threads_mutex);
  impl_->stop.cancel();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

}  // namespace velkor::log
