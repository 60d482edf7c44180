#pragma once
// Runs a step on a thread of its own on which the named system calls fail with a chosen error (a seccomp
// filter, which the kernel applies to that thread alone and drops with it), the way a process out of
// descriptors or threads sees them fail. Unlike taking every descriptor, this fails one call and leaves the
// others working: the undefined-behaviour sanitizer's pipe among them (see DescriptorFill in
// hostile_peer.hpp), which a path that runs only on such a failure needs for its first type checks.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkor::testing {

// `fn`'s result, or why the calls could not be refused; an exception `fn` throws comes out here.
template <typename Fn>
std::expected<std::invoke_result_t<Fn>, std::string> run_refusing(const std::vector<long>& calls, int error, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      // A call of another architecture's table is let through: its numbers mean other calls.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};

  std::optional<R> result;
  std::exception_ptr thrown;
  std::string refused;
  std::thread runner([&] {
    // Both are the thread's own; no_new_privs only keeps an exec from it from gaining privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      refused = "seccomp filter refused: errno " + std::to_string(errno);
      return;
    }
    try {
      result.emplace(fn());
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  runner.join();
  if (thrown) std::rethrow_exception(thrown);
  if (!result) return std::unexpected(refused);
  return std::expected<R, std::string>(std::in_place, std::move(*result));
}

}  // namespace velkor::testing
