#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "dict_ocr/commands.hpp"
#include "utils/locked.hpp"
#include "utils/process.hpp"

namespace velkor::dict_ocr::testing {

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto ran = run_capture(program, args, std::chrono::seconds(60));
  if (!ran) {
    ADD_FAILURE() << program << " could not start: " << ran.error().to_string();
    return {};
  }
  EXPECT_TRUE(ran->status.success() && !ran->timed_out) << program << " failed: " << ran->err;
  return ran->out;
}

void draw_text(const std::filesystem::path& out, const std::string& text, const std::string& fill,
               const std::string& background, int width, int height, int pointsize) {
  run_tool(kConvert, {"-size", std::to_string(width) + "x" + std::to_string(height), "xc:" + background, "+antialias",
                      "-font", kMonoFont, "-pointsize", std::to_string(pointsize), "-kerning", "4", "-fill", fill, "-annotate",
                      "+4+" + std::to_string(pointsize), text, "-type", "TrueColor", "PNG24:" + out.string()});
}

namespace {

Locked<std::filesystem::path>& dict_folder() {
  static Locked<std::filesystem::path> folder{std::filesystem::path("dicts")};
  return folder;
}

}  // namespace

void use_dict_folder(const std::filesystem::path& dir) { *dict_folder().lock() = dir; }

const CommandRegistry& commands() {
  static const CommandRegistry registry = [] {
    CommandRegistry r;
    register_dict_ocr_commands(r, [] { return *dict_folder().lock(); });
    register_main_window_dict_ocr_commands(r);
    return r;
  }();
  return registry;
}

CommandResult call(const std::string& name, const Json& args) { return commands().invoke(name, args); }

Json ok(const std::string& name, const Json& args) {
  auto r = call(name, args);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
  return r ? *r : Json();
}

std::string err(const std::string& name, const Json& args) {
  auto r = call(name, args);
  EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
  return r ? std::string() : r.error();
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace velkor::dict_ocr::testing
