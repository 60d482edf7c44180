#pragma once
// A work root of its own per test (apart from the working directory, so a path that missed the work
// root shows), the services over it, and short ways to call a handler and read its answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "file_tools/file_tools.hpp"
#include "file_tools/handlers.hpp"
#include "file_tools/tool_support.hpp"
#include "support/temp_env.hpp"
#include "tools/background_ledger.hpp"

namespace velkor::file_tools::testing {

namespace fs = std::filesystem;
using Handler = ToolOutcome (*)(const FileToolServices&, const Json&);

class FileToolsTest : public ::testing::Test {
 protected:
  FileToolsTest() {
    root_ = home_.root() / "project";
    fs::create_directories(root_);
    services_.project_dir = [r = root_.string()] { return r; };
    services_.ledger = std::make_shared<tools::BackgroundTaskRegistry>(std::make_unique<tools::SystemProcessControl>(),
                                                                       home_.root() / "data" / "background_tasks");
  }

  const fs::path& root() const { return root_; }
  fs::path write(const fs::path& rel, std::string_view content) const {
    const fs::path p = rel.is_absolute() ? rel : root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  ToolOutcome call(Handler handler, const Json& args) const { return handler(services_, args); }
  // The output of a successful result.
  std::string ok(Handler handler, const Json& args) const {
    auto r = call(handler, args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_TRUE(r->success) << r->error.value_or("");
    EXPECT_EQ(r->exit_code, 0);
    return r->output.value_or("");
  }
  // The text of a failed result.
  std::string refused(Handler handler, const Json& args) const {
    auto r = call(handler, args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_FALSE(r->success) << r->output.value_or("");
    return r->error.value_or("");
  }
  // The error text answered in place of a result.
  std::string error(Handler handler, const Json& args) const {
    auto r = call(handler, args);
    EXPECT_FALSE(r.has_value()) << (r ? r->output.value_or("") + r->error.value_or("") : "");
    return r ? std::string() : r.error();
  }

  velkor::testing::TempHome home_;
  fs::path root_;
  FileToolServices services_;
};

}  // namespace velkor::file_tools::testing
