#pragma once
// A temporary home whose configuration override is providers.toml in its configuration folder, for the
// tests of the configuration file's readers and writers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "temp_env.hpp"
#include "config/config_loader.hpp"
#include "utils/fs.hpp"

namespace velkor::config::testing {

class ConfigHomeTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.config_home() / "velkor" / "providers.toml"; }
  std::filesystem::path write(std::string_view text) const {
    return home_.dir().write(std::filesystem::relative(file(), home_.root()), text);
  }
  // The file's text, or a marker that no configuration text equals.
  std::string read() const { return read_text_file(file()).value_or("<unreadable>"); }

  velkor::testing::TempHome home_;
  ConfigLocation where_{file()};
};

}  // namespace velkor::config::testing
