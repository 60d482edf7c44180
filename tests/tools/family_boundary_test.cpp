// The registry keeps no family's tools: the desktop, semantic desktop and browser families declare and
// define theirs in their own areas, so adding one of their tools touches nothing under src/tools/.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_env.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
namespace {

// The first literal of `text` that is a whole family tool name ("browser_navigate"); the bare namespaces
// ("desktop_") the registry routes guessed names by are no tool. Empty when there is none.
std::string first_tool_literal(const std::string& text) {
  for (const std::string_view prefix : {"\"desktop_", "\"browser_"}) {
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      std::size_t end = at + prefix.size();
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_')) ++end;
      if (end > at + prefix.size() && end < text.size() && text[end] == '"') return text.substr(at, end + 1 - at);
    }
  }
  return {};
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FamilyBoundary, TheRegistryFolderNamesNoBrowserOrDesktopTool) {
  EXPECT_EQ(first_tool_literal(R"(f("x", "browser_navigate");)"), R"("browser_navigate")");
  EXPECT_EQ(first_tool_literal(R"(ns = "desktop_"; s = "desktop_ x";)"), "");
  const auto root = velkor::testing::source_dir() / "src" / "tools";
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  std::size_t sources = 0;
  std::size_t specs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto& path = entry.path();
    const std::string relative = std::filesystem::relative(path, root).string();
    const std::string ext = path.extension().string();
    if (ext == ".cpp" || ext == ".hpp") {
      ++sources;
      EXPECT_EQ(first_tool_literal(read_whole(path)), "") << relative;
    } else if (ext == ".json") {
      ++specs;
      const Json file = Json::parse(read_whole(path));
      ASSERT_TRUE(file.is_array()) << relative;
      for (const Json& spec : file) {
        const std::string name = spec.value("name", std::string());
        EXPECT_FALSE(name.starts_with("desktop_") || name.starts_with("browser_")) << relative << " defines " << name;
      }
    }
  }
  // The walk saw the registry's code and its spec files, so a moved folder cannot pass it empty.
  EXPECT_GT(sources, 20u);
  EXPECT_GT(specs, 5u);
}

}  // namespace
}  // namespace velkor::tools
