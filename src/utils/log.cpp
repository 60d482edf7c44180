#include "utils/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "utils/log_redact.hpp"
#include "utils/log_setup.hpp"

namespace velkor::log {
namespace {

std::atomic<LogPipeline*> g_active{nullptr};

// A pipeline routed to for a while (a test's capture) is retired while threads of the process (a shared
// runtime's tasks) may be in the middle of an event through it: users hold this shared, the switch back
// takes it whole, so no event still runs through a pipeline once its scope has ended. An event may log
// again from inside the pipeline on the same thread; only the outermost use takes the lock.
std::shared_mutex g_switch;
thread_local int t_uses = 0;

class PipelineUse {
 public:
  PipelineUse() {
    if (t_uses++ == 0) g_switch.lock_shared();
  }
  ~PipelineUse() {
    if (--t_uses == 0) g_switch.unlock_shared();
  }
  PipelineUse(const PipelineUse&) = delete;
  PipelineUse& operator=(const PipelineUse&) = delete;
  LogPipeline* get() const { return g_active.load(std::memory_order_acquire); }
};

// Spans entered on this thread, outermost first.
std::vector<std::shared_ptr<const SpanData>>& span_stack() {
  thread_local std::vector<std::shared_ptr<const SpanData>> stack;
  return stack;
}

Field::Value redacted(std::string_view name, const Field::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return redact_field(name, *text);
  return value;
}

// Until init_logging(): events at INFO and above to standard error, one plain line each.
void write_minimal(Level level, const Location& where, std::string_view message, std::span<const Field> fields) {
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = fmt::format("{} {}:{} {}", names[static_cast<int>(level)], where.file ? where.file : "?",
                                 where.line, redact_secrets(message));
  for (const auto& f : fields) {
    auto value = redacted(f.name, f.value);
    line += fmt::format(" {}=", f.name);
    std::visit([&](const auto& v) { line += fmt::format("{}", v); }, value);
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool enabled(Level level, const char* target) noexcept {
  const PipelineUse use;
  LogPipeline* pipeline = use.get();
  if (pipeline == nullptr) return level >= Level::Info;
  return pipeline->enabled(level, target == nullptr ? std::string_view() : std::string_view(target));
}

void write(Level level, const Location& where, std::string message) noexcept {
  write(level, where, std::move(message), std::span<const Field>());
}

void write(Level level, const Location& where, std::string message, std::span<const Field> fields) noexcept {
  try {
    const PipelineUse use;
    LogPipeline* pipeline = use.get();
    if (pipeline == nullptr) {
      write_minimal(level, where, message, fields);
      return;
    }
    pipeline->write(level, where, message, fields, span_stack());
  } catch (...) {
    // Logging never fails its caller.
  }
}

Span::Span(Level level, const Location& where, std::string_view name, std::initializer_list<Field> fields) {
  if (!enabled(level, where.target)) return;
  try {
    auto data = std::make_shared<SpanData>();
    data->level = level;
    data->where = where;
    data->name = std::string(name);
    for (const auto& f : fields) data->fields.emplace_back(std::string(f.name), redacted(f.name, f.value));
    const PipelineUse use;
    LogPipeline* pipeline = use.get();
    data->visible_in = pipeline == nullptr ? 0 : pipeline->span_visibility(where);
    span_stack().push_back(data);
    data_ = std::move(data);
  } catch (...) {
    data_.reset();
  }
}

Span::Span(Span&& other) noexcept : data_(std::move(other.data_)) {}

Span::~Span() { exit(); }

void Span::exit() noexcept {
  if (!data_) return;
  auto& stack = span_stack();
  // Usually the top; searching tolerates spans left out of order.
  auto it = std::find(stack.rbegin(), stack.rend(), data_);
  if (it != stack.rend()) stack.erase(std::next(it).base());
  data_.reset();
}

[[nodiscard]] Status init_logging(const std::filesystem::path& log_dir) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return fail(VelkorError::agent(kAlreadyInstalled));
  // Lives until the process ends: any thread may log up to the last moment.
  auto* pipeline = new LogPipeline(LoggingOptions{.log_dir = log_dir});
  pipeline->start_summaries();
  g_active.store(pipeline, std::memory_order_release);
  return {};
}

ScopedLogPipeline::ScopedLogPipeline(LogPipeline& pipeline)
    : previous_(g_active.exchange(&pipeline, std::memory_order_acq_rel)) {}

ScopedLogPipeline::~ScopedLogPipeline() {
  // Waits out the events already running through this pipeline; later ones see the previous one.
  const std::unique_lock retire(g_switch);
  g_active.store(previous_, std::memory_order_release);
}

}  // namespace velkor::log
