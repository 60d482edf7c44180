#pragma once
// Real media made by Debian's programs for the cloud media tests, and what ffprobe says of a file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velkor::testing {

// Runs a shell command line of fixed words; its standard output, or nothing when it failed.
inline std::optional<std::string> run_program(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Makes `path` with an ffmpeg input description and output options; fails the test when ffmpeg fails.
inline std::string make_media(const std::filesystem::path& path, const std::string& input, const std::string& options) {
  const auto done = run_program("ffmpeg -nostdin -y -loglevel error " + input + " " + options + " '" + path.string() + "'");
  EXPECT_TRUE(done.has_value()) << "ffmpeg could not make " << path;
  return read_bytes(path);
}

// ffprobe's format_name of a file ("" when it cannot read it).
inline std::string probe_format(const std::filesystem::path& path) {
  const auto out = run_program("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" +
                               path.string() + "'");
  if (!out) return "";
  std::string name = *out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

// ffprobe's codec names of the streams, comma-separated.
inline std::string probe_codecs(const std::filesystem::path& path) {
  const auto out = run_program("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path.string() + "'");
  if (!out) return "";
  std::string names;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (!names.empty()) names += ",";
    names += line;
  }
  return names;
}

}  // namespace velkor::testing
