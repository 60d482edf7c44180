#pragma once
// Requests a stop when the scope ends, however the test leaves it: declared after the future of a waiting
// thread, it is destroyed first, so the thread is told to stop before the future's destructor joins it.
#include <stop_token>

namespace velkor::testing {

struct StopOnExit {
  std::stop_source& source;
  ~StopOnExit() { source.request_stop(); }
};

}  // namespace velkor::testing
