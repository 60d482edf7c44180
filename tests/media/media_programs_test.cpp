/*
 * Checks how media programs are found, run and reported, using small shell scripts and the
 * system's own tools in place of ffmpeg. Lookup tests build folders under a temporary home and
 * point the environment at them before asking. Run tests start real processes and compare the
 * exact error text, the amount of output read and what is left running after a stop.
 */
#include "media/media_programs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::media {
namespace {

namespace fs = std::filesystem;
using velkor::testing::TempHome;

// Writes an executable shell script, making its folder first. The inner block closes the stream
// before the path is returned: buffered text would otherwise not be on disk yet, and Linux refuses
// to execute a file still open for writing.
fs::path script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

// Each case: what the override folder, PATH and the tools folder hold, and where ffmpeg is found.
TEST(MediaProgramsTest, LocatesProgramsInOverrideThenPathThenToolsFolder) {
  struct Case {
    const char* name;
    bool in_override;
    const char* path_probe;  // nullptr: not on PATH; else the probe's exit code
    bool in_tools;
    const char* found;  // "override", "bare", "tools" or "missing"
  };
  // In the third case the PATH script exits with 1, so being present there is not enough: the
  // probe must succeed, or the search moves on to the tools folder.
  const Case cases[] = {
      {"override wins", true, "0", true, "override"},
      {"override folder without it falls to PATH", false, "0", true, "bare"},
      {"failing probe on PATH falls to the tools folder", false, "1", true, "tools"},
      {"nowhere", false, nullptr, false, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path override_dir = home.root() / "override";
    fs::create_directories(override_dir);
    if (c.in_override) script(override_dir / "ffmpeg", "exit 0");
    const fs::path bin = home.root() / "bin";
    fs::create_directories(bin);
    if (c.path_probe) script(bin / "ffmpeg", std::string("exit ") + c.path_probe);
    const fs::path tools = home.data_home() / "velkor" / "tools";
    if (c.in_tools) script(tools / "ffmpeg", "exit 0");
    home.env().set("VELKOR_TOOLS_DIR", override_dir.string());
    // PATH is replaced, not extended, so an ffmpeg installed on the machine cannot answer for the
    // case.
    home.env().set("PATH", bin.string());

    auto found = ensure(MediaTool::Ffmpeg);
    const std::string expect = c.found;
    if (expect == "missing") {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(),
                "未找到 ffmpeg，自动下载失败：当前平台不支持自动下载。可手动下载 ffmpeg 后通过以下任一方式提供：① 放入 "
                "PATH；② 放置到 " + tools.string() + "；③ 设置环境变量 VELKOR_TOOLS_DIR 指向其所在目录");
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    // A program found on PATH is answered by its bare name, while the two folders give a full
    // path.
    const std::string where = expect == "override" ? (override_dir / "ffmpeg").string()
                              : expect == "bare"   ? std::string("ffmpeg")
                                                   : (tools / "ffmpeg").string();
    EXPECT_EQ(*found, where);
  }
}

TEST(MediaProgramsTest, SuiteReportsOnlyTheMissingFfmpeg) {
  TempHome home;
  home.env().set("VELKOR_TOOLS_DIR", std::nullopt);
  // The folder named here is not created, so neither program can be found; the error must still
  // speak of ffmpeg alone.
  home.env().set("PATH", (home.root() / "empty").string());
  auto suite = ensure_ffmpeg_suite();
  ASSERT_FALSE(suite);
  EXPECT_TRUE(suite.error().starts_with("未找到 ffmpeg，")) << suite.error();
  EXPECT_EQ(suite.error().find("ffprobe"), std::string::npos);
}

TEST(MediaProgramsTest, FailureTextCarriesExitCodeAndFiveLastNonBlankLines) {
  TempHome home;
  // The script writes twelve lines: 1 to 9 have text, 10 to 12 are blanks. Dropping the blank ones
  // first and then keeping five leaves 5 to 9; cutting first would leave just 8 and 9.
  const auto prog = script(home.root() / "noisy",
                           "i=1; while [ $i -le 12 ]; do if [ $i -le 9 ]; then echo \"line $i\" >&2; else echo '  ' >&2; fi; "
                           "i=$((i+1)); done; exit 2");
  auto ran = run_program({.program = prog.string(), .args = {}, .label = "步骤"});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "步骤 失败（Some(2)）：\nline 5\nline 6\nline 7\nline 8\nline 9");
}

TEST(MediaProgramsTest, TailOfOddStandardError) {
  struct Case {
    const char* err;
    const char* tail;
  };
  // Carriage returns go, a byte that is not valid UTF-8 becomes the replacement character U+FFFD,
  // blank-only text gives an empty tail, and seven lines keep their last five.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb"},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
      {"\n  \n\t\n", ""},
      {"1\n2\n3\n4\n5\n6\n7", "3\n4\n5\n6\n7"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_tail(c.err), c.tail) << c.err;
  EXPECT_EQ(failure_text("x", std::nullopt, ""), "x 失败（None）：\n");
}

TEST(MediaProgramsTest, SignalEndedRunReadsNoneAndStartFailureNamesTheLabel) {
  // The shell kills itself by signal, so there is no exit code to show and the text reads None.
  auto killed = run_program({.program = "sh", .args = {"-c", "echo going >&2; kill -9 $$"}, .label = "自杀"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "自杀 失败（None）：\ngoing");
  auto missing = run_program({.program = "/nonexistent/prog", .args = {}, .label = "缺失"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("缺失 启动失败: ")) << missing.error();
}

TEST(MediaProgramsTest, LargeOutputOnBothPipesIsReadToTheEnd) {
  // Each stream is far larger than a pipe's buffer. A runner that read one pipe to its end before
  // turning to the other would hang here, with the shell blocked on the unread one.
  auto ran = run_program({.program = "sh",
                          .args = {"-c", "head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2"},
                          .label = "大量输出"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out.size(), 3000000u);
  EXPECT_EQ(ran->err.size(), 3000000u);
}

TEST(MediaProgramsTest, StopKillsTheWholeProcessGroup) {
  TempHome home;
  const fs::path pidfile = home.root() / "grandchild.pid";
  std::stop_source stop;
  // The shell creates the file before it writes the number into it: the stop waits for the whole line.
  const auto written_pid = [&]() -> pid_t {
    std::ifstream in(pidfile);
    std::string line;
    // Reaching the end of the file while reading the line means its newline is not there yet, so
    // the number may be cut short; 0 stands for "not ready".
    if (!std::getline(in, line) || in.eof()) return 0;
    return static_cast<pid_t>(std::atol(line.c_str()));
  };
  std::thread stopper([&] {
    // The wait is bounded at 20000 rounds of 1 ms or more, and the stop is sent even when no
    // number appeared, so the test does not sit out the 600 s sleep.
    for (int i = 0; i < 20000 && written_pid() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  // The shell waits on a background child. Killing the shell alone would leave that sleep running,
  // which is what the check on the recorded number would show.
  auto ran = run_program({.program = "sh",
                          .args = {"-c", "sleep 600 & echo $! > " + pidfile.string() + "; wait"},
                          .label = "长任务"},
                         stop.get_token());
  stopper.join();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().starts_with("长任务 已中止")) << ran.error();
  const pid_t grandchild = written_pid();
  ASSERT_GT(grandchild, 0);
  // The sleeping grandchild went with the group (it may linger as a zombie of init for a moment).
  bool gone = false;
  for (int i = 0; i < 5000 && !gone; ++i) {
    // The third field of this Linux file is the process state. A file that cannot be read means
    // the process is gone.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(gone);
}

TEST(MediaProgramsTest, PathsThatLookLikeOptionsArePassedAsRelativePaths) {
  // Just a leading dash brings the "./" prefix; a dash after a folder name cannot be taken for an
  // option and is left as it is.
  EXPECT_EQ(path_arg("-i.mp4"), "./-i.mp4");
  EXPECT_EQ(path_arg("--exec=x"), "./--exec=x");
  EXPECT_EQ(path_arg("a/-b.mp4"), "a/-b.mp4");
  EXPECT_EQ(path_arg("/abs/x.mp4"), "/abs/x.mp4");
}

}  // namespace
}  // namespace velkor::media
