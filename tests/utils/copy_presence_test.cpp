// Copies of the program announcing themselves beside another copy that is a real process holding the lock
// file with util-linux flock(1): alone, beside a present copy, joining once a tidying copy lets go, and
// giving up with Busy when it never does.

#include "utils/copy_presence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/line_child.hpp"
#include "support/temp_env.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Another copy: holds the lock in `mode` ("--exclusive" while it tidies, "--shared" once settled), says
// "held", and lets go when it reads a line.
testing::LineChild other_copy(const std::filesystem::path& file, const char* mode) {
  return testing::LineChild("flock", {mode, file.string(), "sh", "-c", "echo held; read line"});
}

void wait_held(testing::LineChild& copy) {
  ASSERT_TRUE(copy.wait_line([](const std::string& l) { return l == "held"; })) << "flock(1) did not take the lock";
}

TEST(CopyPresence, AloneOrBesideASettledCopy) {
  testing::TempDir dir;
  const auto file = dir / "nested" / "store.copies";
  {
    auto first = CopyPresence::announce(file);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->alone());
  }
  auto settled = other_copy(file, "--shared");
  wait_held(settled);
  auto beside = CopyPresence::announce(file);
  ASSERT_TRUE(beside) << beside.error().to_string();
  EXPECT_FALSE(beside->alone());
}

TEST(CopyPresence, ACopyThatStartsWhileAnotherTidiesJoinsWhenItSettles) {
  testing::TempDir dir;
  const auto file = dir / "store.copies";
  // Tidies with the lock alone, then settles into a shared holder as a real copy does, and stays.
  testing::LineChild tidying("sh", {"-c", "exec 9<>\"$0\"; flock -x 9; echo held; read line; flock -s 9; echo settled; read line",
                                    file.string()});
  wait_held(tidying);
  auto joining = std::async(std::launch::async, [&] { return CopyPresence::announce(file, 60s); });
  EXPECT_NE(joining.wait_for(0s), std::future_status::ready) << "announced while another copy held the lock alone";
  ASSERT_TRUE(tidying.send("done"));
  ASSERT_TRUE(tidying.wait_line([](const std::string& l) { return l == "settled"; }));
  ASSERT_EQ(joining.wait_for(60s), std::future_status::ready);
  auto joined = joining.get();
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_FALSE(joined->alone()) << "another copy is present";
}

TEST(CopyPresence, ACopyThatTidiesPastTheBoundIsReportedBusy) {
  testing::TempDir dir;
  const auto file = dir / "store.copies";
  auto stuck = other_copy(file, "--exclusive");
  wait_held(stuck);
  const auto started = std::chrono::steady_clock::now();
  const auto refused = CopyPresence::announce(file, 300ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, CopyPresenceError::Code::Busy);
  EXPECT_EQ(refused.error().file, file);
  EXPECT_GE(refused.error().waited, 300ms);
  EXPECT_GE(waited, 300ms) << "gave up before its bound";
  const std::string text = refused.error().to_string();
  EXPECT_NE(text.find(file.string()), std::string::npos) << text;
  EXPECT_NE(text.find("end the copy that hangs"), std::string::npos) << text;

  // Once the stuck copy is gone the next start is alone again.
  ASSERT_TRUE(stuck.send("done"));
  stuck.end();
  auto after = CopyPresence::announce(file, 60s);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_TRUE(after->alone());
}

TEST(CopyPresence, ALockFileThatCannotBeOpenedIsAnOpenError) {
  testing::TempDir dir;
  const auto blocker = dir.write("file", "x");
  const auto refused = CopyPresence::announce(blocker / "store.copies");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, CopyPresenceError::Code::Open);
  EXPECT_NE(refused.error().to_string().find("cannot open"), std::string::npos) << refused.error().to_string();
}

}  // namespace
}  // namespace velkor
