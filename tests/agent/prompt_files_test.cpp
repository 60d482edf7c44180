// The embedded text sets within the agent's reach: the prompt files and the built-in plugin files.
#include "agent/prompt_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "core/plugin_asset_files.hpp"

namespace velkor {
namespace {
namespace fs = std::filesystem;

struct EmbeddedSet {
  const EmbeddedFiles& files;
  const char* folder;  // relative to the source tree
};

const EmbeddedSet kSets[] = {
    {agent::prompt::files::kEmbeddedFiles, "src/agent/prompts"},
    {assets::kEmbeddedFiles, "src/core/plugin_assets"},
};

// Every file of the folder (dot files aside) is in the set under its relative path, with the bytes it has
// on disk; a file the build's pattern misses, or a set built from stale copies, shows here.
TEST(EmbeddedFiles, EverySetHoldsEachFileOfItsFolderByteForByte) {
  for (const auto& set : kSets) {
    SCOPED_TRACE(set.folder);
    const fs::path folder = testing::source_dir() / set.folder;
    ASSERT_TRUE(fs::is_directory(folder)) << folder << " (VELKOR_SOURCE_DIR unset?)";
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
      on_disk.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    std::sort(on_disk.begin(), on_disk.end());

    std::vector<std::string> embedded;
    for (const auto& file : set.files.all()) {
      embedded.emplace_back(file.name);
      EXPECT_FALSE(file.bytes.empty()) << file.name;
      EXPECT_EQ(file.bytes.data()[file.bytes.size()], '\0') << file.name;
      EXPECT_EQ(testing::read_file(folder / file.name), file.bytes) << file.name;
      auto found = set.files.find(file.name);
      ASSERT_TRUE(found.has_value()) << file.name;
      EXPECT_EQ(found->data(), file.bytes.data()) << file.name;
    }
    EXPECT_EQ(embedded, on_disk) << "names in byte order, one per file";
  }
}

TEST(EmbeddedFiles, UnknownNameIsAnErrorNamingSetAndFile) {
  for (const auto& set : kSets) {
    const std::string first(set.files.all().front().name);
    for (const std::string& name : {std::string("missing.md"), std::string(), "/" + first, first + "/",
                                   first.substr(0, first.size() - 1)}) {
      SCOPED_TRACE(std::string(set.folder) + " '" + name + "'");
      auto found = set.files.find(name);
      ASSERT_FALSE(found.has_value());
      const std::string text = found.error().to_string();
      EXPECT_NE(text.find(std::string(set.files.set())), std::string::npos) << text;
      EXPECT_NE(text.find("'" + name + "'"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace velkor
