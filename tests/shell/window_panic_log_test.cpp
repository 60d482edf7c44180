// The panic log: where it goes, its two-line form, and that a real crash in a child process writes it.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "src/window/panic_log.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PanicLogPath, UserProfileThenHomeThenWorkingFolder) {
  using P = std::filesystem::path;
  EXPECT_EQ(panic_log_path("C:/Users/u", "/home/u"), P("C:/Users/u/.velkor/panic.log"));
  EXPECT_EQ(panic_log_path(std::nullopt, "/home/u"), P("/home/u/.velkor/panic.log"));
  EXPECT_EQ(panic_log_path(std::nullopt, std::nullopt), P("./.velkor/panic.log"));
  // Set but empty counts as set; text that is not UTF-8 does not.
  EXPECT_EQ(panic_log_path("", "/home/u"), P(".velkor/panic.log"));
  EXPECT_EQ(panic_log_path(std::string_view("\xff\xfe", 2), "/home/u"), P("/home/u/.velkor/panic.log"));
}

TEST(PanicLogRecord, TwoLinesWithMillisecondTimeAndLocation) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'042));
  const auto record = format_panic_record(when, "src/x.cpp", 42, "boom");
  const std::regex form(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.042\] PANIC at src/x\.cpp:42\n  payload: boom\n)");
  EXPECT_TRUE(std::regex_match(record, form)) << record;
}

// Death tests run the crash in a child process, so the handlers never touch the test runner itself.
class PanicLogDeath : public ::testing::Test {
 protected:
  // Forked, so the child writes into this fixture's folder.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  velkor::testing::TempDir dir;
  std::filesystem::path log = dir / "home" / ".velkor" / "panic.log";
};

TEST_F(PanicLogDeath, APanicReplacesTheFileWithItsRecordAndExits101) {
  dir.write("home/.velkor/panic.log", "[old] PANIC at a:1\n  payload: older\n");
  EXPECT_EXIT(
      {
        install_panic_handlers(log);
        // Escapes a thread of its own, as a panic on any thread of the program does.
        std::thread([] { panic("the context could not be built"); }).join();
      },
      ::testing::ExitedWithCode(101), "");
  const auto record = read(log);
  EXPECT_NE(record.find("] PANIC at "), std::string::npos) << record;
  EXPECT_NE(record.find("window_panic_log_test.cpp:"), std::string::npos) << record;
  EXPECT_TRUE(record.ends_with("\n  payload: the context could not be built\n")) << record;
  EXPECT_EQ(record.find("older"), std::string::npos);
}

TEST_F(PanicLogDeath, ANonTextPayloadIsWrittenAsUnknown) {
  EXPECT_EXIT(
      {
        install_panic_handlers(log);
        std::thread([] { throw 42; }).join();
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_TRUE(read(log).ends_with("\n  payload: unknown panic payload\n")) << read(log);
}

TEST_F(PanicLogDeath, AFatalSignalIsRecordedAndStillEndsTheProcessWithIt) {
  EXPECT_EXIT(
      {
        install_panic_handlers(log);
        std::raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "");
  const std::regex form(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] PANIC at signal handler:\d+\n  payload: SIGBUS \(bus error\)\n)");
  const auto record = read(log);
  EXPECT_TRUE(std::regex_match(record, form)) << record;
}

}  // namespace
}  // namespace velkor::shell
