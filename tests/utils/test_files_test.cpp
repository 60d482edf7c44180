// The tests' own whole-file reader (support/temp_env.hpp): what many tests compare their answers with, so
// it must give every byte of any file a test reads, whatever the file tells of its size.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include "support/temp_env.hpp"

namespace velkor::testing {
namespace {

TEST(TestFileReader, EveryByteOfFilesThatTellTheirSizeOrNot) {
  TempDir dir;
  // Sizes around the stream's buffer, NUL and high bytes among them.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192},
                                 std::size_t{3 * 1024 * 1024 + 7}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    const auto path = dir / ("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(read_file(path), bytes) << size << " bytes";
  }
  EXPECT_EQ(read_file(dir / "missing"), "");

  // /proc tells no size: its files read 0 or cannot seek to their end, and still hold text.
  const std::string comm = read_file("/proc/self/comm");
  EXPECT_TRUE(comm.size() > 1 && comm.ends_with('\n')) << comm;
  const std::string status = read_file("/proc/self/status");
  EXPECT_NE(status.find("Pid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << status;

  // A pipe cannot seek at all: what its writer sends up to its close.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sent(100'000, 'p');
  auto writer = std::async(std::launch::async, [&] { std::ofstream(fifo, std::ios::binary) << sent; });
  EXPECT_EQ(read_file(fifo), sent);
  writer.get();
}

}  // namespace
}  // namespace velkor::testing
