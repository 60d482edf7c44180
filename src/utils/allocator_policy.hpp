#pragma once
// How the process's allocator hands out large blocks and gives memory back. glibc maps a block above its
// threshold on its own and gives it back when freed, but raises the threshold to the size of every such
// block freed: after the first session snapshot of a few hundred KiB, every later text of that size
// (request bodies, snapshots, backups) comes from the common heap, and what they leave behind stays
// resident as free memory, turn after turn. A fixed threshold keeps large temporary texts mapped and
// returned.
//
// Fixing that threshold also fixes the one at which the free top of the heap is given back (128 KiB
// unless set). Every model call and every stored snapshot frees a few hundred KiB at the top (the HTTP
// transfer's buffers, SQLite's page cache after a write), so at that size the heap was shrunk and grown
// again several times an iteration, each time faulting its pages in afresh. The top is kept up to a
// bound of its own, a constant the process holds whatever the conversation's length.

#include <cstddef>

namespace velkor {

// Blocks of at least this size are mapped on their own (glibc's initial threshold, kept fixed).
inline constexpr std::size_t kAllocatorMapThreshold = std::size_t{128} << 10;
// Free memory at the top of the heap is given back once it exceeds this.
inline constexpr std::size_t kAllocatorTrimThreshold = std::size_t{1} << 20;

// Fixes both thresholds for the process; false where the allocator refuses one (the process runs as
// before for that one).
bool fix_allocator_thresholds();

}  // namespace velkor
