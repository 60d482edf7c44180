#include "browser/browser_process.hpp"

#include <csignal>

namespace velkor::browser {

BrowserProcess::~BrowserProcess() {
  if (auto r = running(); r && *r) kill_and_wait();
}

Result<bool> BrowserProcess::running() {
  auto status = child_.try_wait();
  if (!status) return std::unexpected(status.error());
  return !status->has_value();
}

void BrowserProcess::kill_and_wait(std::chrono::milliseconds wait) {
  (void)child_.kill_group(SIGKILL);
  (void)child_.wait_for(wait);
}

}  // namespace velkor::browser
