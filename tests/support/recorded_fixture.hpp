#pragma once
// Streams the page's tests replay, kept equal to what the native side emits. With VELKOR_RECORD_EVENTS=1 the
// stream a test recorded is written over its committed fixture; otherwise the test gets the committed one back
// to compare with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::testing {

enum class FixtureMode { Recorded, Committed, Missing };

struct KeptFixture {
  FixtureMode mode = FixtureMode::Missing;
  Json committed;  // for FixtureMode::Committed
};

inline KeptFixture keep_recorded_fixture(const std::filesystem::path& path, const Json& recorded) {
  const char* record = std::getenv("VELKOR_RECORD_EVENTS");
  if (record != nullptr && std::string_view(record) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << recorded.dump(2) << "\n";
    return {FixtureMode::Recorded, {}};
  }
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return {FixtureMode::Committed, Json::parse(text.str())};
}

// Records `recorded` as the fixture at `path`, or expects it equal to the committed one; `changed` tells what
// a difference means for the page's tests.
inline void expect_recorded_fixture(const std::filesystem::path& path, const Json& recorded, std::string_view changed) {
  const auto kept = keep_recorded_fixture(path, recorded);
  if (kept.mode == FixtureMode::Recorded) return;
  ASSERT_EQ(kept.mode, FixtureMode::Committed) << "no fixture " << path << "; run with VELKOR_RECORD_EVENTS=1 to record it";
  EXPECT_EQ(recorded, kept.committed) << changed;
}

}  // namespace velkor::testing
