#pragma once
// Work run where the thread limit binds. Root is not held to RLIMIT_NPROC, so the work runs in a child
// process of the test (fork) that takes a user of its own, as which no other process runs; there it can
// leave room for only so many more tasks (processes and threads count alike) and see what outlived a call.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velkor::testing {

// The answer of `work`, run in a child as a fresh user; "setup failed: ..." when the child could not
// become it, "did not finish" past `bound`. The child holds one thread when `work` starts.
std::string as_fresh_user(const std::function<std::string()>& work, std::chrono::milliseconds bound);

// Limits this user to the tasks this process has now and `room` more; false when the limit cannot be set.
bool leave_room_for_tasks(int room);

// The processes of this process's real user other than this one, by id.
std::vector<std::string> others_of_this_user();

}  // namespace velkor::testing
