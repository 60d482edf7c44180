#pragma once
// The process's descriptor budget. Distributions start programs with a soft limit of 1024 under a much
// higher hard one; the phone server, the doorbell, the browser's sockets and the stores share it, so a
// thousand idle connections were enough to run it out.

#include <cstdint>
#include <expected>
#include <string>

namespace velkor {

// More than this is not asked for even when the hard limit allows it: children inherit the soft limit,
// and some close every descriptor up to it.
inline constexpr std::uint64_t kDescriptorLimitCap = 65536;

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit set (the same when there was nothing to raise)
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard one, at most `cap`; never lowers it. The reason when the
// limit could not be read or set.
[[nodiscard]] std::expected<DescriptorLimit, std::string> raise_descriptor_limit(std::uint64_t cap = kDescriptorLimitCap);

}  // namespace velkor
