#include "media_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "utils/process.hpp"

namespace velkor::testing {

std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto captured = run_capture(program, args, std::chrono::minutes(2));
  if (!captured) {
    ADD_FAILURE() << program << ": " << captured.error().to_string();
    return {};
  }
  // ADD_FAILURE does not stop the test, so the caller still gets whatever output there was.
  if (!captured->status.success()) ADD_FAILURE() << program << " failed: " << captured->err;
  return captured->out;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void make_media(const std::vector<std::string>& inputs_and_options, const std::filesystem::path& output) {
  std::vector<std::string> args{"-v", "error", "-y"};
  args.insert(args.end(), inputs_and_options.begin(), inputs_and_options.end());
  args.push_back(output.string());
  run_ok("ffmpeg", args);
  // A failed assertion leaves just this function; the calling test goes on.
  ASSERT_TRUE(std::filesystem::exists(output)) << output;
}

media::ProgramRunner RecordingRunner::runner() {
  // The closure keeps a pointer to the recorder, which must outlive each copy of the runner.
  return [this](const media::ProgramCall& call, std::stop_token) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    return answer;
  };
}

}  // namespace velkor::testing
