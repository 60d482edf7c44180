#pragma once
// How a workflow run reaches tools, the window's runs and an agent's alike.

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "utils/json.hpp"

namespace velkor::workflow {

// How a run reaches tools: the tool's name and its resolved parameters; the output text, or the error
// text ("__EXIT_CODE:{code}__ {text}" when a process exit code is known). It must return soon after
// `stop` is requested (cancellation, time-out). A step may also hand the parameters as the run shows
// them (its secrets masked; null: as they are), for what a tool lists of its call (a background command);
// a runner made of a plain callable drops them.
class ToolRunner {
 public:
  using Answer = std::expected<std::string, std::string>;
  using Shown = std::function<Answer(const std::string& tool, const Json& params, const Json& shown, std::stop_token stop)>;

  ToolRunner() = default;
  ToolRunner(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "no runner"
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, ToolRunner> &&
             std::is_invocable_r_v<Answer, const std::decay_t<F>&, const std::string&, const Json&, std::stop_token>)
  ToolRunner(F call)  // NOLINT(google-explicit-constructor): any plain callable is a runner
      : call_([plain = std::move(call)](const std::string& tool, const Json& params, const Json&, std::stop_token stop) {
          return plain(tool, params, std::move(stop));
        }) {}
  static ToolRunner showing(Shown call) {
    ToolRunner runner;
    runner.call_ = std::move(call);
    return runner;
  }

  Answer operator()(const std::string& tool, const Json& params, std::stop_token stop) const {
    return call_(tool, params, Json(), std::move(stop));
  }
  Answer operator()(const std::string& tool, const Json& params, const Json& shown, std::stop_token stop) const {
    return call_(tool, params, shown, std::move(stop));
  }
  explicit operator bool() const { return static_cast<bool>(call_); }

 private:
  Shown call_;
};

}  // namespace velkor::workflow
