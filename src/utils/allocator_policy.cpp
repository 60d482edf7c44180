#include "utils/allocator_policy.hpp"

#include <malloc.h>

namespace velkor {

bool fix_allocator_thresholds() {
  // Setting either at all stops glibc from moving them.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMapThreshold)) == 1;
  const bool trimmed = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThreshold)) == 1;
  return mapped && trimmed;
}

}  // namespace velkor
