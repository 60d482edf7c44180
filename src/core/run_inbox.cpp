#include "core/run_inbox.hpp"

#include <utility>

namespace velkor {

void RunInbox::push_notice(std::string notice) const { write()->notices.push_back(std::move(notice)); }

std::vector<std::string> RunInbox::take_notices() const {
  std::vector<std::string> taken;
  taken.swap(write()->notices);
  return taken;
}

void RunInbox::note_custom_card_switch() const { write()->custom_card_switched = true; }

bool RunInbox::take_custom_card_switch() const { return std::exchange(write()->custom_card_switched, false); }

std::vector<std::string> RunInbox::append_queue() const { return read()->append_queue; }

bool RunInbox::append_queue_empty() const { return read()->append_queue.empty(); }

std::vector<std::string> RunInbox::take_append_queue() const {
  std::vector<std::string> taken;
  taken.swap(write()->append_queue);
  return taken;
}

std::size_t RunInbox::clear_append_queue() const {
  auto g = write();
  const std::size_t dropped = g->append_queue.size();
  g->append_queue.clear();
  return dropped;
}

}  // namespace velkor
