#include "app/components.hpp"

#include <utility>

#include "utils/log.hpp"

namespace velkor::app {

Components::~Components() { stop(); }

void Components::add(std::string name, std::function<void()> start, std::function<void()> stop) {
  entries_.push_back(Entry{std::move(name), std::move(start), std::move(stop)});
}

void Components::start() {
  for (; started_ < entries_.size(); ++started_) {
    if (entries_[started_].start) entries_[started_].start();
  }
}

void Components::stop() {
  while (started_ > 0) {
    const Entry& entry = entries_[--started_];
    VLOG_INFO("[Exit] stopping {}", entry.name);
    if (entry.stop) entry.stop();
  }
}

std::vector<std::string> Components::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.name);
  return out;
}

}  // namespace velkor::app
