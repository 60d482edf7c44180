#include "store/guarded_mapping.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "store/sqlite.hpp"

namespace velkor::store {
namespace {

// The mappings the handler knows; a slot is free while its size is zero. The handler reads them with no
// lock (a signal handler may take none), so each field is an atomic of its own and a slot is filled
// begin-first and emptied size-first.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::size_t> size{0};
  std::atomic<bool> faulted{false};
};
constexpr std::size_t kSlots = 64;
std::array<Slot, kSlots> g_slots;
std::mutex g_slots_mutex;  // between those who take and free slots
struct sigaction g_previous {};
std::uintptr_t g_page = 4096;  // set before the handler is installed: the handler asks the system nothing

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (auto& slot : g_slots) {
    const std::size_t size = slot.size.load(std::memory_order_acquire);
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (size == 0 || addr < begin || addr - begin >= size) continue;
    // The page read again holds zeros: the read that faulted goes on with them.
    void* at = reinterpret_cast<void*>(addr & ~(g_page - 1));
    if (::mmap(at, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    slot.faulted.store(true, std::memory_order_release);
    return;
  }
  // Not ours: as if this handler were not there.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) return g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    return g_previous.sa_handler(sig);
  }
  ::signal(SIGBUS, SIG_DFL);  // the faulting read runs again and ends the process as it would have
}

Status install_handler() {
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) g_page = static_cast<std::uintptr_t>(page);
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_previous) != 0) error = errno;
  });
  if (error != 0) return fail(sqlite_error(std::string("SIGBUS handler not installed: ") + std::strerror(error)));
  return {};
}

}  // namespace

Result<std::unique_ptr<GuardedMapping>> GuardedMapping::map(const std::filesystem::path& file, std::size_t min_size,
                                                            Reads reads) {
  if (auto st = install_handler(); !st) return fail(st.error());
  const auto failed = [&](std::string_view why) { return fail(sqlite_error(file.string() + ": " + std::string(why))); };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) < min_size) {
    ::close(fd);
    return failed("not a file of its kind");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int map_error = errno;
  ::close(fd);
  if (map == MAP_FAILED) return failed(std::strerror(map_error));
  // Only advice: refused, the faults read around as they would.
  if (reads == Reads::scattered) (void)::madvise(map, size, MADV_RANDOM);
  std::unique_ptr<GuardedMapping> out(new GuardedMapping());
  out->data_ = static_cast<const char*>(map);
  out->size_ = size;
  std::lock_guard lock(g_slots_mutex);
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (g_slots[i].size.load(std::memory_order_relaxed) != 0) continue;
    g_slots[i].faulted.store(false, std::memory_order_relaxed);
    g_slots[i].begin.store(reinterpret_cast<std::uintptr_t>(map), std::memory_order_release);
    g_slots[i].size.store(size, std::memory_order_release);
    out->slot_ = i;
    return out;
  }
  out->size_ = 0;  // unguarded: not kept
  ::munmap(map, size);
  return failed("too many files mapped at once");
}

GuardedMapping::~GuardedMapping() {
  if (size_ == 0) return;
  {
    std::lock_guard lock(g_slots_mutex);
    g_slots[slot_].size.store(0, std::memory_order_release);
    g_slots[slot_].begin.store(0, std::memory_order_release);
  }
  ::munmap(const_cast<char*>(data_), size_);
}

bool GuardedMapping::faulted() const { return g_slots[slot_].faulted.load(std::memory_order_acquire); }

}  // namespace velkor::store
