#pragma once
// A second reader for the files the configuration writers produce: Python's tomllib parses the file in a
// child process, and its tree (as JSON) is compared with the tree the test expects.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::config::testing {

// Key order plays no part in a TOML table: trees compare unordered.
using Tree = nlohmann::json;

// The file as tomllib reads it; a test failure and null when it does not read.
inline Tree tomllib_tree(const std::filesystem::path& file) {
  constexpr std::string_view kScript =
      "import json, sys, tomllib\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    print(json.dumps(tomllib.load(f)))\n";
  auto run = run_capture("python3", {"-c", std::string(kScript), file.string()}, std::chrono::seconds(60));
  if (!run) {
    ADD_FAILURE() << "python3 did not run: " << run.error().to_string();
    return nullptr;
  }
  if (run->timed_out || !run->status.success()) {
    ADD_FAILURE() << "tomllib refused " << file << ": " << run->err;
    return nullptr;
  }
  return Tree::parse(run->out);
}

// The file as toml++ reads it, in the same JSON form.
inline Tree tomlplusplus_tree(const std::filesystem::path& file) {
  try {
    const toml::table table = toml::parse_file(file.string());
    std::ostringstream out;
    out << toml::json_formatter{table};
    return Tree::parse(out.str());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "toml++ refused " << file << ": " << e.what();
    return nullptr;
  }
}

// Both readers agree on the file; answers the tree.
inline Tree checked_tree(const std::filesystem::path& file) {
  Tree ours = tomlplusplus_tree(file);
  EXPECT_EQ(tomllib_tree(file), ours) << file;
  return ours;
}

}  // namespace velkor::config::testing
