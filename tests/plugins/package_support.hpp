#pragma once
// Packages for the plugin tests, made by the real tools: Info-ZIP's zip for ordinary packages, Python's
// zipfile for crafted ones, zipinfo and unzip to look at what the pack wrote.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::plugins::testing {

inline std::string run_sh(const std::string& script) {
  auto out = run_capture("/bin/sh", {"-c", script}, std::chrono::seconds(120));
  EXPECT_TRUE(out.has_value()) << script;
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << script << "\n" << out->out << out->err;
  return out->out;
}

// Runs a Python program with `zipfile` imported and `out` the package path.
inline void python_zip(const std::filesystem::path& out, const std::string& body) {
  const std::string program = "import zipfile, sys\nout = sys.argv[1]\n" + body;
  velkor::testing::TempDir dir;
  const auto script = dir.write("make.py", program);
  run_sh("python3 " + script.string() + " " + out.string());
}

inline std::string manifest_text(const std::string& id, const std::string& version,
                                 const std::string& permissions = "\"kv\"") {
  return "{\"id\":\"" + id + "\",\"name\":\"Demo\",\"version\":\"" + version +
         "\",\"entry\":\"index.html\",\"icon\":\"icon.svg\",\"permissions\":[" + permissions + "]}";
}

// A plugin folder zipped with Info-ZIP (folder entries included).
inline std::filesystem::path zip_folder(const velkor::testing::TempDir& work, const std::string& name,
                                        const std::string& manifest) {
  const auto src = work / (name + "-src");
  work.write(name + "-src/manifest.json", manifest);
  work.write(name + "-src/index.html", "<!doctype html><title>demo</title>");
  work.write(name + "-src/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  work.write(name + "-src/assets/app.js", "console.log(1)");
  const auto pkg = work / (name + ".velk");
  run_sh("cd " + src.string() + " && zip -qr " + pkg.string() + " .");
  return pkg;
}

}  // namespace velkor::plugins::testing
