// Every way the reader rejects a file, one fixture per case: the first line of each file under
// fixtures/config/invalid is "# expect: <the whole error text>".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "config/model_registry.hpp"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using velkor::testing::fixture;
using velkor::testing::read_file;

// Directory iteration has no specified order, so the paths are sorted to keep failures in the same
// sequence on every run.
std::vector<fs::path> invalid_fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fixture("config/invalid"))) {
    if (e.path().extension() == ".toml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReaderErrors, EveryInvalidFixtureFailsWithItsExactText) {
  const auto files = invalid_fixtures();
  // Without a lower bound, an empty fixture folder would let the loop below pass without checking
  // anything.
  ASSERT_GE(files.size(), 40u);
  for (const auto& file : files) {
    const std::string text = read_file(file);
    const std::string marker = "# expect: ";
    ASSERT_TRUE(text.starts_with(marker)) << file;
    // The marker is 10 characters long, so a first newline at index 25 gives an expected text of
    // 15 characters. The marker line is itself a TOML comment, which lets the reader take the
    // fixture unchanged.
    const std::string expected = text.substr(marker.size(), text.find('\n') - marker.size());

    auto registry = ModelRegistry::from_toml(file.string());
    ASSERT_FALSE(registry.has_value()) << file.filename();
    EXPECT_EQ(registry.error().kind(), VelkorError::Kind::Config);
    EXPECT_EQ(registry.error().detail(), expected) << file.filename();
    EXPECT_EQ(registry.error().to_string(), "Config error: " + expected);
  }
}

TEST(ReaderErrors, UnreadableFilesFailBeforeParsing) {
  velkor::testing::TempDir dir;
  fs::create_directories(dir / "config.toml");
  // The bytes FF and FE never occur in valid UTF-8. Sharing the "read config failed" prefix with a
  // directory and a missing file shows that such content is turned away before TOML syntax
  // matters.
  const fs::path binary = dir.write("binary.toml", std::string("model = \"\xff\xfe\"\n"));

  for (const fs::path& p : {dir / "config.toml", dir / "missing.toml", binary}) {
    auto registry = ModelRegistry::from_toml(p.string());
    ASSERT_FALSE(registry.has_value()) << p;
    EXPECT_TRUE(registry.error().detail().starts_with("read config failed: ")) << registry.error().detail();
  }
}

}  // namespace
}  // namespace velkor::config
