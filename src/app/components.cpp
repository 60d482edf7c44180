#include "app/components.hpp"

#include <utility>

#include "utils/log.hpp"

namespace velkor::app {

std::string StartFailure::to_string() const { return component + ": " + error.to_string(); }

Components::~Components() { stop(); }

void Components::add(std::string name, std::function<Status()> start, std::function<void()> stop) {
  entries_.push_back(Entry{std::move(name), std::move(start), std::move(stop)});
}

std::expected<void, StartFailure> Components::start() {
  for (; started_ < entries_.size(); ++started_) {
    const Entry& entry = entries_[started_];
    if (!entry.start) continue;
    if (auto started = entry.start(); !started) {
      StartFailure failure{.component = entry.name, .error = std::move(started.error())};
      VLOG_ERROR("[STARTUP] {} did not start: {}", failure.component, failure.error.to_string());
      stop();
      return std::unexpected(std::move(failure));
    }
  }
  return {};
}

void Components::stop() {
  if (started_ == 0) return;
  // One line for the whole order: the log folds repeated lines of one place, so a line per component
  // would show only the first.
  std::string order;
  for (std::size_t i = started_; i > 0; --i) order += (order.empty() ? "" : ", ") + entries_[i - 1].name;
  VLOG_INFO("[Exit] stopping, in this order: {}", order);
  while (started_ > 0) {
    const Entry& entry = entries_[--started_];
    if (entry.stop) entry.stop();
  }
  VLOG_INFO("[Exit] every component stopped");
}

std::vector<std::string> Components::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.name);
  return out;
}

}  // namespace velkor::app
