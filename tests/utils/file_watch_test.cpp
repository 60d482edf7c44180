// The file watch against a real folder tree: every way a watched file changes wakes the wait, changes to
// other files do not, a folder that does not exist yet is followed as it is made, and a stop ends a wait.
// The system queues a change as the call that made it returns, so "nothing came" is a wait of no time.

#include "utils/file_watch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "../support/temp_env.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::testing::TempDir;
using Wake = FileWatch::Wake;

constexpr auto kBound = 10s;

std::unique_ptr<FileWatch> open_watch() {
  auto watch = FileWatch::open();
  EXPECT_TRUE(watch) << watch.error().to_string();
  return std::move(*watch);
}

void append(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::app);
  out << text;
}

// `quiet` touches nothing watched and wakes nothing; `watched` changes a watched file and wakes the wait.
void expect_only_the_watched_change_wakes(FileWatch& watch, const std::function<void()>& quiet,
                                          const std::function<void()>& watched) {
  quiet();
  EXPECT_EQ(watch.wait(0ms), Wake::TimedOut);
  watched();
  EXPECT_EQ(watch.wait(kBound), Wake::Changed);
}

struct Change {
  const char* what;
  std::function<void(const TempDir&)> make;
  Wake expected;
};

TEST(FileWatch, EachChangeOfAWatchedFileWakesTheWaitAndOthersDoNot) {
  const Change changes[] = {
      {"written in place", [](const TempDir& d) { append(d / "conf/settings.json", "more"); }, Wake::Changed},
      {"replaced by a rename", [](const TempDir& d) { fs::rename(d.write("conf/next.tmp", "{}"), d / "conf/settings.json"); },
       Wake::Changed},
      {"removed", [](const TempDir& d) { fs::remove(d / "conf/settings.json"); }, Wake::Changed},
      {"made where it was missing", [](const TempDir& d) { d.write("conf/missing.json", "{}"); }, Wake::Changed},
      {"its mode changed", [](const TempDir& d) { fs::permissions(d / "conf/settings.json", fs::perms::owner_read); },
       Wake::Changed},
      {"its folder renamed", [](const TempDir& d) { fs::rename(d / "conf", d / "conf-old"); }, Wake::Changed},
      {"another file in the folder written", [](const TempDir& d) { d.write("conf/other.json", "{}"); }, Wake::TimedOut},
      {"another file in the folder removed", [](const TempDir& d) { fs::remove(d / "conf/unwatched.db"); }, Wake::TimedOut},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    TempDir dir;
    dir.write("conf/settings.json", "{}");
    dir.write("conf/unwatched.db", "x");
    auto watch = open_watch();
    ASSERT_TRUE(watch->watch({dir / "conf/settings.json", dir / "conf/missing.json"}));
    EXPECT_EQ(watch->wait(0ms), Wake::TimedOut);
    change.make(dir);
    EXPECT_EQ(watch->wait(change.expected == Wake::Changed ? std::chrono::milliseconds(kBound) : 0ms), change.expected);
  }
}

TEST(FileWatch, AFolderMadeOnTheWayIsFollowedOnceWatchedAgain) {
  TempDir dir;
  const fs::path file = dir / "home/.config/velkor/config.toml";
  auto watch = open_watch();
  ASSERT_TRUE(watch->watch({file}));
  // Each folder made on the way wakes the wait; watched again, the next one down is waited for.
  for (const fs::path& step : {dir / "home", dir / "home/.config", dir / "home/.config/velkor"}) {
    SCOPED_TRACE(step.string());
    fs::create_directory(step);
    EXPECT_EQ(watch->wait(kBound), Wake::Changed);
    ASSERT_TRUE(watch->watch({file}));
    EXPECT_EQ(watch->wait(0ms), Wake::TimedOut);
  }
  dir.write("home/.config/velkor/config.toml", "model = \"m\"\n");
  EXPECT_EQ(watch->wait(kBound), Wake::Changed);
}

TEST(FileWatch, AFileReachedThroughALinkIsWatchedWhereTheLinkPoints) {
  TempDir dir;
  dir.write("elsewhere/real.toml", "a");
  fs::create_directories(dir / "conf");
  fs::create_symlink(dir / "elsewhere/real.toml", dir / "conf/config.toml");
  auto watch = open_watch();
  ASSERT_TRUE(watch->watch({dir / "conf/config.toml"}));
  expect_only_the_watched_change_wakes(
      *watch, [&] { dir.write("elsewhere/neighbour.toml", "b"); }, [&] { append(dir / "elsewhere/real.toml", "more"); });
}

TEST(FileWatch, AFileNoLongerWatchedWakesNothing) {
  TempDir dir;
  dir.write("one/a.json", "{}");
  dir.write("two/b.json", "{}");
  auto watch = open_watch();
  ASSERT_TRUE(watch->watch({dir / "one/a.json", dir / "two/b.json"}));
  ASSERT_TRUE(watch->watch({dir / "one/a.json"}));
  // The dropped folder's own end of watch is not a change either.
  EXPECT_EQ(watch->wait(0ms), Wake::TimedOut);
  expect_only_the_watched_change_wakes(
      *watch,
      [&] {
        append(dir / "two/b.json", "x");
        fs::remove_all(dir / "two");
      },
      [&] { append(dir / "one/a.json", "x"); });
}

TEST(FileWatch, AStopEndsAWaitUnderWayAndEveryLaterOne) {
  TempDir dir;
  dir.write("conf/settings.json", "{}");
  auto watch = open_watch();
  ASSERT_TRUE(watch->watch({dir / "conf/settings.json"}));
  std::promise<void> waiting;
  auto waited = std::async(std::launch::async, [&] {
    waiting.set_value();
    return watch->wait();
  });
  waiting.get_future().wait();
  watch->stop();
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(waited.get(), Wake::Stopped);
  // A change that came with the stop does not hide it.
  append(dir / "conf/settings.json", "x");
  EXPECT_EQ(watch->wait(), Wake::Stopped);
}

TEST(FileWatch, AFolderThatCannotBeWatchedIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every folder";
  TempDir dir;
  dir.write("locked/inner/settings.json", "{}");
  fs::permissions(dir / "locked", fs::perms::none);
  auto watch = open_watch();
  const auto armed = watch->watch({dir / "locked/inner/settings.json"});
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_FALSE(armed);
  EXPECT_NE(armed.error().to_string().find("locked"), std::string::npos) << armed.error().to_string();
}

}  // namespace
}  // namespace velkor
