#pragma once
// `velkor task <ready|progress|done|blocked|cancel> --id <agent::task> ...`: how an external agent reports
// to the doorbell from its shell. One POST, no window; one result line; exit status 0 or 1.

#include <optional>
#include <string>
#include <vector>

namespace velkor::handoff {

struct TaskCliOutput {
  int exit_code = 1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// `args` start with "task". `env_token` is VELKOR_HANDOFF_TOKEN, taken when --token is not given.
TaskCliOutput run_task_cli(const std::vector<std::string>& args, const std::optional<std::string>& env_token);

std::string task_usage_text();

}  // namespace velkor::handoff
