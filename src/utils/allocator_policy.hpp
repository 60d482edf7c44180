#pragma once
// How the process's allocator hands out large blocks. glibc maps a block above its threshold on its own
// and gives it back when freed, but raises the threshold to the size of every such block freed: after the
// first session snapshot of a few hundred KiB, every later text of that size (request bodies, snapshots,
// backups) comes from the common heap, and what they leave behind stays resident as free memory, turn
// after turn. A fixed threshold keeps large temporary texts mapped and returned.

#include <cstddef>

namespace velkor {

// Blocks of at least this size are mapped on their own (glibc's initial threshold, kept fixed).
inline constexpr std::size_t kAllocatorMapThreshold = std::size_t{128} << 10;

// Fixes the threshold for the process; false where the allocator refuses (the process runs as before).
bool fix_allocator_map_threshold();

}  // namespace velkor
