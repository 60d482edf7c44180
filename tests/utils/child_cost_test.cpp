// The tests' measure of a piece of work in a child process (support/child_peak.hpp): what the bombs'
// bounds are checked against, so it must count what the work takes and nothing the child merely touches.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_peak.hpp"
#include "support/temp_env.hpp"

namespace velkor::testing {
namespace {

// Reads every page of a mapping, so none is left for the kernel to skip.
std::uint64_t sum_pages(const volatile unsigned char* bytes, std::size_t size) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < size; i += 4096) sum += bytes[i];
  return sum;
}

TEST(ChildCost, CountsWhatTheWorkTakesNotThePagesItTouches) {
  // A file of the parent's, mapped and read before the fork as a program's own code and data are: the
  // child's reads map its pages again (fork leaves them out; under memory pressure the kernel takes back
  // the parent's too), with nothing allocated.
  TempDir dir;
  constexpr std::size_t kFile = 64 * kMiB;
  const auto path = dir / "pages";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFile)), 0);
    const std::string block(1 << 20, 'p');
    for (std::size_t at = 0; at < kFile; at += block.size()) {
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)), static_cast<ssize_t>(block.size()));
    }
    ::close(fd);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, kFile, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const auto* mapped = static_cast<const unsigned char*>(map);
  const std::uint64_t sum = sum_pages(mapped, kFile);

  const struct {
    const char* name;
    std::function<std::string()> work;
    std::uint64_t memory_bound;
    bool finished;
    std::uint64_t at_least, at_most;
  } cases[] = {
      {"reads the parent's mapped file", [&] { return std::to_string(sum_pages(mapped, kFile) == sum); }, 0, true,
       0, 4 * kMiB},
      {"holds 48 MiB for a moment",
       [] {
         auto held = std::make_unique<unsigned char[]>(48 * kMiB);
         for (std::size_t i = 0; i < 48 * kMiB; i += 4096) held[i] = 1;
         return std::to_string(sum_pages(held.get(), 48 * kMiB) == 48 * kMiB / 4096);
       },
       0, true, 48 * kMiB, 52 * kMiB},
      {"takes 8 MiB after 8 MiB without end",
       [] {
         std::vector<std::unique_ptr<unsigned char[]>> held;
         for (;;) {
           held.push_back(std::make_unique<unsigned char[]>(8 * kMiB));
           for (std::size_t i = 0; i < 8 * kMiB; i += 4096) held.back()[i] = 1;
         }
         return std::string();
       },
       64 * kMiB, false, 64 * kMiB, 72 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cost = cost_in_child(c.work, std::chrono::seconds(60), c.memory_bound);
    EXPECT_EQ(cost.finished, c.finished);
    EXPECT_EQ(cost.over_memory, !c.finished);
    if (c.finished) {
      EXPECT_EQ(cost.answer, "1");
    }
    EXPECT_GE(cost.peak_bytes, c.at_least) << cost.peak_bytes / kMiB << " MiB";
    EXPECT_LE(cost.peak_bytes, c.at_most) << cost.peak_bytes / kMiB << " MiB";
  }
  ::munmap(map, kFile);
}

}  // namespace
}  // namespace velkor::testing
