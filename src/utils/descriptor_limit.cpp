/*
 * Raises the soft descriptor limit once per call and reports the values before and after.
 */
#include "utils/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velkor {

std::expected<DescriptorLimit, std::string> raise_descriptor_limit(std::uint64_t cap) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::string("getrlimit(RLIMIT_NOFILE): ") + std::strerror(errno));
  }
  DescriptorLimit out{.before = limit.rlim_cur, .now = limit.rlim_cur, .hard = limit.rlim_max};
  // An unlimited hard limit counts as the cap. With a cap of 65536, a hard limit of 4096 gives
  // 4096 and one of 524288 gives 65536.
  const std::uint64_t hard = limit.rlim_max == RLIM_INFINITY ? cap : static_cast<std::uint64_t>(limit.rlim_max);
  const std::uint64_t wanted = std::min(hard, cap);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return out;
  if (limit.rlim_cur == RLIM_INFINITY) return out;
  // Only the soft value changes; the hard one goes back as read.
  limit.rlim_cur = static_cast<rlim_t>(wanted);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::string("setrlimit(RLIMIT_NOFILE): ") + std::strerror(errno));
  }
  out.now = wanted;
  return out;
}

}  // namespace velkor
