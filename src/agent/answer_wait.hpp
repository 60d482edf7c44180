#pragma once
// The runs waiting for the user's answer on one prompt desk (prompt_desk.hpp), and the wake that an answer
// recorded there gives them.

#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace velkor {
class SharedSignals;
}  // namespace velkor

namespace velkor::agent {

class AnswerWait;

class AnswerWaits {
 public:
  // Wakes every run waiting for an answer; each looks for its own at once. Called by whoever records an
  // answer, after the desk's lock is released.
  void wake();

 private:
  friend class AnswerWait;
  std::mutex mutex_;
  std::vector<AnswerWait*> waiting_;
};

// The waits of the run's prompt desk (all copies of the handle share them).
std::shared_ptr<AnswerWaits> answer_waits(const SharedSignals& signals);

// One look-and-sleep of a run waiting for the user's answer (a security prompt, a request for input, a
// pause decision). Made before the look, so an answer recorded between the look and the sleep is not
// missed: its token is stopped by the next AnswerWaits::wake() or by the run's own stop, whichever comes
// first, and the sleep on it ends at once.
class AnswerWait {
 public:
  AnswerWait(std::shared_ptr<AnswerWaits> waits, std::stop_token run_stop);
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;
  ~AnswerWait();
  std::stop_token token() const { return source_.get_token(); }
  // Whether an answer (not the run's stop) ended the wait.
  bool woken() const;

 private:
  struct ForwardStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::shared_ptr<AnswerWaits> waits_;
  std::stop_source source_;
  bool woken_ = false;  // under the waits' mutex
  std::stop_callback<ForwardStop> forward_;
  friend class AnswerWaits;
};

}  // namespace velkor::agent
