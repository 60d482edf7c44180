/*
 * Runs a test's work in a child process under a user id of its own, so that a task limit set there
 * counts that child's tasks alone. as_fresh_user switches the ids and checks with
 * others_of_this_user that the id is unshared; the work may then call leave_room_for_tasks.
 */
#include "support/task_limit.hpp"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/child_peak.hpp"

namespace velkor::testing {
namespace {

int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace

std::string as_fresh_user(const std::function<std::string()>& work, std::chrono::milliseconds bound) {
  // A user id far above any the system hands out, one per test process.
  const auto user = static_cast<uid_t>(3'000'000 + ::getpid() % 1'000'000);
  const ChildCost run = cost_in_child(
      [&]() -> std::string {
        // Groups go first and the user id last: giving up root's user id also gives up the right
        // to change groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
          return std::string("setup failed: ") + std::strerror(errno);
        }
        (void)::prctl(PR_SET_DUMPABLE, 1);
        if (!others_of_this_user().empty()) return "setup failed: another process runs as the user";
        return work();
      },
      bound);
  return run.finished ? run.answer : "did not finish";
}

bool leave_room_for_tasks(int room) {
  const int own = threads_of_this_process();
  if (own < 1) return false;
  // The limit counts tasks already running: with one thread and room for 2 it becomes 3.
  const rlimit limit{static_cast<rlim_t>(own + room), static_cast<rlim_t>(own + room)};
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

std::vector<std::string> others_of_this_user() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
    // A process that has ended meanwhile yields no lines here and is passed over.
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The first number after "Uid:" is the real user id.
      if (line.starts_with("Uid:") && std::stoul(line.substr(4)) == ::getuid()) found.push_back(name);
    }
  }
  return found;
}

}  // namespace velkor::testing
