#pragma once
// Routes the process's log events into a pipeline writing under a temp folder and reads back the
// messages. Declare it before any service whose threads log, so those threads are joined first.

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "utils/json.hpp"
#include "utils/log_setup.hpp"

namespace velkor::shell::testing {

class LogCapture {
 public:
  explicit LogCapture(const Clock& clock) {
    err_ = std::fopen((dir_ / "stderr.txt").c_str(), "w+");
    log::LoggingOptions options;
    options.clock = &clock;
    options.log_dir = dir_.path();
    options.err = err_;
    options.filter = "info";
    pipeline_ = std::make_unique<log::LogPipeline>(options);
    scoped_ = std::make_unique<log::ScopedLogPipeline>(*pipeline_);
  }
  ~LogCapture() {
    scoped_.reset();
    pipeline_.reset();
    std::fclose(err_);
  }

  // {"LEVEL", message} of every event written so far.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(velkor::testing::read_file(dir_ / log::kDebugLogName));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const Json j = Json::parse(line);
      out.emplace_back(j.value("level", ""), j["fields"].value("message", ""));
    }
    return out;
  }

  // Messages containing `needle`.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& [level, message] : events()) {
      if (message.find(needle) != std::string::npos) out.push_back(level + " " + message);
    }
    return out;
  }

 private:
  velkor::testing::TempDir dir_;
  std::FILE* err_ = nullptr;
  std::unique_ptr<log::LogPipeline> pipeline_;
  std::unique_ptr<log::ScopedLogPipeline> scoped_;
};

}  // namespace velkor::shell::testing
