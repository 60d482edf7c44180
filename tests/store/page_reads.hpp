#pragma once
// Counts the database pages SQLite takes from its files on the calling thread: each read (of the database or
// its write-ahead log) and each page taken from the file's memory map is one. Pages SQLite holds in its own
// cache cost nothing, so the count is the work a statement does in the b-trees beyond what it already had:
// what grows when a statement reads a whole table instead of looking a row up.
//
// The counting layer wraps the default file layer and becomes the default itself, once per process, before
// the test opens its database; every call goes on to the wrapped layer unchanged.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>

namespace velkor::store::testing {

namespace page_reads_detail {

inline thread_local std::int64_t t_reads = 0;
inline sqlite3_vfs* g_real = nullptr;

struct File {
  sqlite3_file base;
  sqlite3_file* real;  // right after this struct, in the room SQLite gives for the file
};

inline sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

inline int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
inline int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  ++t_reads;
  return real_of(f)->pMethods->xRead(real_of(f), out, n, at);
}
inline int x_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xWrite(real_of(f), in, n, at);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
inline int x_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
inline int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
inline int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
inline int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
inline int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
inline int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
inline int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
inline int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
inline int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
inline int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
inline void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
inline int x_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
inline int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  ++t_reads;
  return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}
inline int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
}

inline const sqlite3_io_methods kMethods = {
    3,           x_close,        x_read,       x_write,       x_truncate,    x_sync,      x_file_size,
    x_lock,      x_unlock,       x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
    x_shm_lock,  x_shm_barrier,  x_shm_unmap,  x_fetch,       x_unfetch};

inline int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->base.pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // Only a file the wrapped layer opened is closed through these methods; they all need its version 3.
  if (file->real->pMethods != nullptr) {
    if (file->real->pMethods->iVersion < 3) {
      file->real->pMethods->xClose(file->real);
      return SQLITE_CANTOPEN;
    }
    file->base.pMethods = &kMethods;
  }
  return rc;
}

inline sqlite3_vfs g_counting{};

}  // namespace page_reads_detail

// Makes the counting layer the default one (once); call before the database is first opened.
inline void count_page_reads() {
  using namespace page_reads_detail;
  static std::once_flag once;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr) return;
    g_counting = *g_real;  // every other call passes through as it is
    g_counting.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_counting.zName = "velkor-counting";
    g_counting.pNext = nullptr;
    g_counting.xOpen = x_open;
    sqlite3_vfs_register(&g_counting, 1);
  });
}

// Pages read on this thread so far.
inline std::int64_t page_reads_here() { return page_reads_detail::t_reads; }

}  // namespace velkor::store::testing
