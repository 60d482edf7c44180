#pragma once
// Captures what the code under test logs, as (level, message) pairs, for the lifetime of one object.
// Events from one source line fold within ten seconds of the pipeline's clock: give the capture the fake
// clock the code under test advances, or check each line in a fresh capture. Threads that log must be
// joined before the capture ends (declare it before the service under test).

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_env.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/log_setup.hpp"

namespace velkor::testing {

class LogCapture {
 public:
  explicit LogCapture(const Clock* clock = nullptr, std::string filter = "velkor=debug") {
    err_ = std::fopen((dir_ / "stderr.txt").c_str(), "w+");
    log::LoggingOptions options;
    options.clock = clock;
    options.log_dir = dir_.path();
    options.err = err_;
    options.filter = std::move(filter);
    pipeline_ = std::make_unique<log::LogPipeline>(options);
    scoped_ = std::make_unique<log::ScopedLogPipeline>(*pipeline_);
  }
  ~LogCapture() {
    scoped_.reset();
    pipeline_.reset();
    if (err_ != nullptr) std::fclose(err_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // (level, message) of every event so far, oldest first; level as "DEBUG", "INFO", "WARN", "ERROR".
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string text = read_file(dir_ / log::kDebugLogName);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto line = Json::parse(text.substr(start, end - start), nullptr, false);
      if (line.is_object()) out.emplace_back(line.value("level", ""), line["fields"].value("message", ""));
      start = end + 1;
    }
    return out;
  }

  // The messages logged at `level`.
  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    for (auto& [l, m] : events()) {
      if (l == level) out.push_back(m);
    }
    return out;
  }

  // "LEVEL message" of every event whose message contains `needle`.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& [l, m] : events()) {
      if (m.find(needle) != std::string::npos) out.push_back(l + " " + m);
    }
    return out;
  }

 private:
  TempDir dir_;
  std::FILE* err_ = nullptr;
  std::unique_ptr<log::LogPipeline> pipeline_;
  std::unique_ptr<log::ScopedLogPipeline> scoped_;
};

}  // namespace velkor::testing
