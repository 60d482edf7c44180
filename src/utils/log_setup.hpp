#pragma once
// The process-wide structured logging setup behind utils/log.hpp: one level filter, then two outputs that
// each fold repetitions on their own:
//   - "file":   one JSON object per line, appended to velkor-debug.log in the log folder (default_log_dir),
//               which stays open between events; above 5 MiB it is moved to velkor-debug.log.1, and a file
//               deleted meanwhile is created again;
//   - "stderr": one line of text on standard error, the only output that writes there.
// Logging never fails its caller: every file and stream failure is ignored.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/log_collapse.hpp"

namespace velkor::log {

inline constexpr std::chrono::seconds kSummaryPeriod{60};
inline constexpr std::uintmax_t kRotateAboveBytes = 5242880;  // a file of exactly this size stays
inline constexpr const char* kDebugLogName = "velkor-debug.log";
inline constexpr const char* kRotatedLogName = "velkor-debug.log.1";
inline constexpr const char* kCollapseWarning =
    "[log-collapse] 高频重复日志已折叠（窗口内同源仅首条输出，详见上方首条）";
inline constexpr const char* kRotationSkipped = "日志轮转跳过（当前文件无法改名，可能被其他实例持有），继续追加";
inline constexpr const char* kLoggingTarget = "velkor::log";
inline constexpr const char* kAlreadyInstalled = "failed to set global default subscriber";

enum class Output : int { File = 0, Stderr = 1 };
inline constexpr Output kOutputs[] = {Output::File, Output::Stderr};
// The label summaries name an output by: "file" or "stderr".
const char* output_label(Output output);

// `logs` in the data directory `data_dir`: the debug log belongs to the user's data, not to whatever folder
// the program was started in. Created when the first line is written.
std::filesystem::path log_dir_in(const std::filesystem::path& data_dir);

struct LoggingOptions {
  const Clock* clock = nullptr;                 // system_clock() when null
  std::filesystem::path log_dir;                // where the debug log goes (the application: log_dir_in)
  std::FILE* err = nullptr;                     // standard error when null
  std::optional<std::string> filter;            // directives; the SPDLOG_LEVEL variable when absent
};

struct SpanData {
  Level level;
  Location where;
  std::string name;
  std::vector<std::pair<std::string, Field::Value>> fields;
  unsigned visible_in = 0;  // bit (1 << output) per output whose folding admitted the span
};

class LogPipeline {
 public:
  explicit LogPipeline(LoggingOptions options = {});
  ~LogPipeline();  // stops and joins the summary threads
  LogPipeline(const LogPipeline&) = delete;
  LogPipeline& operator=(const LogPipeline&) = delete;

  bool enabled(Level level, std::string_view target) const noexcept;
  // Offers one event (already past the level filter) to both outputs. `spans` are the entered spans,
  // outermost first.
  void write(Level level, const Location& where, std::string_view message, std::span<const Field> fields,
             std::span<const std::shared_ptr<const SpanData>> spans) noexcept;
  // Which outputs show a span created now at `where` (spans fold like events).
  unsigned span_visibility(const Location& where) noexcept;

  CollapseCounter& counter(Output output);
  const Clock& clock() const;

  // Takes the output's folded counts and, when any were folded, logs the summary warning at `where`.
  void report_folded(Output output, const Location& where) noexcept;
  // One thread per output running collapse_summary_loop until stop_summaries() or destruction.
  void start_summaries();
  void stop_summaries();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The source location an output's summary is logged at (one per output).
const Location& summary_location(Output output);

// Every 60 s (on the pipeline's clock) reports the output's folded events, until `stop` is set.
void collapse_summary_loop(LogPipeline& pipeline, Output output, const CancelFlag& stop);

// Installs the structured setup as the process's logging, the debug log in `log_dir`, with the summary
// tasks running. Once per process: a second call fails with "failed to set global default subscriber".
[[nodiscard]] Status init_logging(const std::filesystem::path& log_dir);

// Routes the front end to `pipeline` for its lifetime, then back to what was there before (for tests). The
// switch back waits for events other threads are writing through `pipeline`, so it may be destroyed next.
class ScopedLogPipeline {
 public:
  explicit ScopedLogPipeline(LogPipeline& pipeline);
  ~ScopedLogPipeline();
  ScopedLogPipeline(const ScopedLogPipeline&) = delete;
  ScopedLogPipeline& operator=(const ScopedLogPipeline&) = delete;

 private:
  LogPipeline* previous_;
};

}  // namespace velkor::log
