#include "utils/allocator_policy.hpp"

#include <malloc.h>

namespace velkor {

bool fix_allocator_map_threshold() {
  // Setting it at all stops glibc from moving it.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMapThreshold)) == 1;
}

}  // namespace velkor
