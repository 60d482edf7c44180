/*
 * Reaches the desk in a run's signals cell and keeps the list of waits to wake. An AnswerWait is
 * listed from construction to destruction, and wake() flags and stops every listed one under the
 * shared mutex.
 */
#include "agent/prompt_desk.hpp"

#include <algorithm>

namespace velkor::agent {

namespace {

std::shared_ptr<PromptDesk> make_desk() { return std::make_shared<PromptDesk>(); }

}  // namespace

PromptDesk& prompt_desk(const SharedSignals& signals) { return signals.prompt_desk(&make_desk); }

std::shared_ptr<AnswerWaits> answer_waits(const SharedSignals& signals) { return prompt_desk(signals).waits; }

void AnswerWaits::wake() {
  std::lock_guard lock(mutex_);
  for (AnswerWait* wait : waiting_) {
    wait->woken_ = true;
    wait->source_.request_stop();
  }
}

AnswerWait::AnswerWait(std::shared_ptr<AnswerWaits> waits, std::stop_token run_stop)
    : waits_(std::move(waits)), forward_(std::move(run_stop), ForwardStop{&source_}) {
  std::lock_guard lock(waits_->mutex_);
  waits_->waiting_.push_back(this);
}

AnswerWait::~AnswerWait() {
  // Waits for a wake() in progress, so the list never hands it a destroyed wait.
  std::lock_guard lock(waits_->mutex_);
  std::erase(waits_->waiting_, this);
}

bool AnswerWait::woken() const {
  std::lock_guard lock(waits_->mutex_);
  return woken_;
}

}  // namespace velkor::agent
