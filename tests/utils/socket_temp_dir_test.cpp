// The temporary folder a child that makes sockets below it is given: the inherited one while a socket's path
// fits below it, else a private folder of a short name that goes with its holder.

#include "utils/socket_temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "../support/file_mode.hpp"
#include "../support/temp_env.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using velkor::testing::file_mode;
using velkor::testing::TempDir;

TEST(SocketTempDir, AFolderTooDeepForTheSocketIsReplacedByAShortPrivateOneThatGoesWithItsHolder) {
  TempDir root;
  // A temporary folder whose path and the socket's tail fill the address exactly is kept; one byte more is not.
  const std::size_t room = kSocketPathMax - kChromiumSocketTail.size();
  const fs::path fits = "/" + std::string(room - 1, 'a');
  const fs::path deep = "/" + std::string(room, 'a');
  {
    auto kept = SocketTempDir::make(fits, kChromiumSocketTail);
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_FALSE(kept->own());
    EXPECT_EQ(kept->path(), fits);
  }
  fs::path made;
  {
    auto own = SocketTempDir::make(deep, kChromiumSocketTail);
    ASSERT_TRUE(own) << own.error().to_string();
    EXPECT_TRUE(own->own());
    made = own->path();
    EXPECT_EQ(made.parent_path(), "/tmp");
    EXPECT_LE(made.native().size() + kChromiumSocketTail.size(), kSocketPathMax);
    EXPECT_EQ(file_mode(made), 0700);
    // The child's leftovers go with it; a moved-from holder removes nothing.
    fs::create_directories(made / "org.chromium.Chromium.abcdef");
    std::ofstream(made / "org.chromium.Chromium.abcdef" / "SingletonCookie") << "x";
    std::optional<SocketTempDir> moved(std::move(*own));
    { const auto dropped = std::move(own); }
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(moved->path(), made);
    moved.reset();
    EXPECT_FALSE(fs::exists(made));
  }

  // A short root that is itself too deep, or cannot be written, is told, never given.
  EXPECT_FALSE(SocketTempDir::make(deep, kChromiumSocketTail, deep));
  EXPECT_FALSE(SocketTempDir::make(deep, kChromiumSocketTail, root.path() / "missing"));
}

}  // namespace
}  // namespace velkor
