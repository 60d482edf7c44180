// The registered-applications file read from disk, its warnings, and registration, which this platform
// refuses for every path that passes its first two tests.

#include <gtest/gtest.h>

#include <fstream>

#include "semantic_desktop/registered_apps.hpp"
#include "support/temp_env.hpp"

namespace velkor::semantic_desktop {
namespace {

TEST(RegisteredApps, TheFileGivesItsPathsOrOneWarning) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::vector<std::string> paths;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}, false},
      {"empty array", "[]", {}, false},
      {"two paths", " [\"/opt/a\", \"/opt/a\"]\n", {"/opt/a", "/opt/a"}, false},
      {"object", "{\"paths\": []}", {}, true},
      {"number", "5", {}, true},
      {"number inside", "[\"/opt/a\", 1]", {}, true},
      {"trailing text", "[\"/opt/a\"] x", {}, true},
      {"empty file", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::testing::TempDir dir;
    if (c.content) std::ofstream(dir.path() / kRegisteredFileName) << *c.content;
    const auto read = read_registered_file(dir.path());
    EXPECT_EQ(read.paths, c.paths);
    EXPECT_EQ(read.warning.has_value(), c.warned);
    if (read.warning) {
      EXPECT_TRUE(read.warning->starts_with(kRegisteredReadWarning)) << *read.warning;
    }
    EXPECT_TRUE(registered_applications(dir.path()).empty()) << "this platform turns no path into an application";
  }
}

TEST(RegisteredApps, AnUnreadableFileWarnsWithTheReadError) {
  velkor::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / kRegisteredFileName);
  const auto read = read_registered_file(dir.path());
  ASSERT_TRUE(read.warning);
  EXPECT_FALSE(read.warning->starts_with(kRegisteredReadWarning)) << "a read error is no parser error";
}

TEST(RegisteredApps, RegistrationRefusesRelativeMissingAndEveryExistingPath) {
  velkor::testing::TempDir dir;
  const auto script = dir.path() / "run.sh";
  std::ofstream(script) << "#!/bin/sh\n";
  EXPECT_EQ(register_application("notes.exe").error(), kRegisterNeedsAbsolute);
  EXPECT_EQ(register_application((dir.path() / "none.exe").string()).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(register_application(script.string()).error(), kRegisterNotAnApplication);
  EXPECT_EQ(register_application("/bin/sh").error(), kRegisterNotAnApplication);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kRegisteredFileName));
}

}  // namespace
}  // namespace velkor::semantic_desktop
