#pragma once
// Background reading that no search waits for (an index read into memory while searches use its saved
// file) runs below the priority of the threads that search, so on a machine with few cores it takes the
// processor only when they leave it.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace velkor::store {

// How far below the searches' priority the reading runs (a nice value).
inline constexpr int kBackgroundNice = 10;

// Runs `work` on a thread of its own at that priority and waits for it. A thread of its own, since a thread
// cannot take its priority back up without privileges; when none can be started, `work` runs here.
template <typename Work>
std::invoke_result_t<Work> at_background_priority(Work&& work) {
  using Value = std::invoke_result_t<Work>;
  std::optional<Value> value;
  std::exception_ptr error;
  try {
    std::thread reader([&] {
      const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, tid);
      if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, nice + kBackgroundNice);
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
    });
    reader.join();
  } catch (const std::system_error&) {
    return work();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace velkor::store
