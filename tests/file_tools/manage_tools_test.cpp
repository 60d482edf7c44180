#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "file_tools_fixture.hpp"

namespace velkor::file_tools::testing {
namespace {

class ManageTools : public FileToolsTest {};

TEST_F(ManageTools, OneCallEach) {
  write("a.txt", "0123456789");
  EXPECT_EQ(ok(copy_tool, {{"from", "a.txt"}, {"to", "b.txt"}}), "Copied: a.txt -> b.txt (10 bytes)");
  EXPECT_EQ(slurp(root() / "b.txt"), "0123456789");
  EXPECT_EQ(ok(rename_tool, {{"from", "b.txt"}, {"to", "c.txt"}}), "Renamed: b.txt -> c.txt");
  EXPECT_TRUE(fs::exists(root() / "c.txt") && !fs::exists(root() / "b.txt"));
  EXPECT_EQ(ok(create_dir_tool, {{"path", "x/y/z"}}), "Created directory: " + (root() / "x/y/z").string());
  EXPECT_EQ(ok(create_dir_tool, {{"path", "x/y/z"}}), "Created directory: " + (root() / "x/y/z").string());
  write("x/y/z/f.txt", "f");
  EXPECT_EQ(ok(rename_tool, {{"from", "x"}, {"to", "moved"}}), "Renamed: x -> moved");
  EXPECT_EQ(slurp(root() / "moved/y/z/f.txt"), "f");
  EXPECT_TRUE(refused(remove_dir_tool, {{"path", "moved"}}).starts_with("Remove dir failed (dir not empty?): "));
  EXPECT_EQ(refused(remove_dir_tool, {{"path", "moved"}, {"recursive", "true"}}).substr(0, 17), "Remove dir failed");
  EXPECT_EQ(ok(remove_dir_tool, {{"path", "moved"}, {"recursive", true}}), "Removed directory (recursive): moved");
  EXPECT_FALSE(fs::exists(root() / "moved"));
  fs::create_directory(root() / "empty");
  EXPECT_EQ(ok(remove_dir_tool, {{"path", "empty"}}), "Removed directory: empty");
  EXPECT_EQ(ok(delete_tool, {{"path", "c.txt"}}), "Deleted: c.txt");
  EXPECT_FALSE(fs::exists(root() / "c.txt"));
}

TEST_F(ManageTools, Refusals) {
  write("file.txt", "x");
  fs::create_directory(root() / "dir");
  EXPECT_EQ(refused(rename_tool, {{"from", "file.txt"}}), "both 'from' and 'to' are required");
  EXPECT_EQ(refused(copy_tool, {{"from", ""}, {"to", "x"}}), "both 'from' and 'to' are required");
  for (Handler h : {delete_tool, create_dir_tool, remove_dir_tool}) EXPECT_EQ(refused(h, {{"path", 1}}), "path is required");
  EXPECT_TRUE(refused(delete_tool, {{"path", "dir"}}).starts_with("Delete failed: "));
  EXPECT_TRUE(refused(copy_tool, {{"from", "dir"}, {"to", "d2"}}).starts_with("Copy failed: "));
  EXPECT_EQ(refused(remove_dir_tool, {{"path", "missing"}}), "directory not found: missing");
  EXPECT_EQ(refused(remove_dir_tool, {{"path", "file.txt"}}), "not a directory: file.txt");
  EXPECT_TRUE(refused(create_dir_tool, {{"path", "file.txt/sub"}}).starts_with("Mkdir failed: "));
}

TEST_F(ManageTools, DeleteWorksInTheWorkRootAndRemovesALinkNotItsTarget) {
  write(fs::current_path() / "victim.txt", "working directory");
  write("victim.txt", "work root");
  EXPECT_EQ(ok(delete_tool, {{"path", "victim.txt"}}), "Deleted: victim.txt");
  EXPECT_FALSE(fs::exists(root() / "victim.txt"));
  EXPECT_TRUE(fs::exists(fs::current_path() / "victim.txt"));
  const fs::path target = write(home_.root() / "target.txt", "keep me");
  fs::create_symlink(target, root() / "link.txt");
  EXPECT_EQ(ok(delete_tool, {{"path", "link.txt"}}), "Deleted: link.txt");
  EXPECT_EQ(slurp(target), "keep me");
}

TEST_F(ManageTools, TheGuardSeesBothEndsOfARename) {
  write("a.txt", "a");
  services_.guard = [](const fs::path& p, PathAccess access) -> std::expected<void, std::string> {
    if (access == PathAccess::Write && p.filename() == "blocked") return std::unexpected("not here");
    return {};
  };
  EXPECT_EQ(refused(rename_tool, {{"from", "a.txt"}, {"to", "blocked"}}), "not here");
  EXPECT_EQ(refused(copy_tool, {{"from", "a.txt"}, {"to", "blocked"}}), "not here");
  EXPECT_TRUE(fs::exists(root() / "a.txt"));
}

class Listing : public FileToolsTest {};

TEST_F(Listing, ListDirCountsAndLimits) {
  fs::create_directory(root() / "d");
  EXPECT_EQ(ok(list_dir_tool, {{"path", "d"}}),
            "{\n  \"path\": \"" + (root() / "d").string() + "\",\n  \"count\": 0,\n  \"total\": 0,\n  \"skipped\": 0,\n"
            "  \"truncated\": false,\n  \"entries\": []\n}");
  write("h/.a", "");
  write("h/.b", "");
  EXPECT_EQ(ok(list_dir_tool, {{"path", "h"}}),
            "{\"path\":\"" + (root() / "h").string() +
                "\",\"count\":0,\"total\":2,\"skipped\":2,\"truncated\":false,\"entries\":[],\"note\":\"All entries are hidden. Set include_hidden=true to see them.\"}");
  for (int i = 0; i < 250; ++i) write("many/f" + std::to_string(i), "x");
  const Json many = Json::parse(ok(list_dir_tool, {{"path", "many"}}));
  EXPECT_EQ(many["count"], 200);
  EXPECT_EQ(many["total"], 250);
  EXPECT_EQ(many["truncated"], true);
  const Json none = Json::parse(ok(list_dir_tool, {{"path", "many"}, {"limit", 0}}));
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["truncated"], true);
  EXPECT_EQ(refused(list_dir_tool, {{"path", "a..b"}}), "path traversal not allowed");
  EXPECT_EQ(refused(list_dir_tool, {{"path", " "}}), "path is required");
  EXPECT_EQ(refused(list_dir_tool, {{"path", "many/f1"}}), "not a directory: many/f1");
  EXPECT_EQ(refused(list_dir_tool, {{"path", "nope"}}), "directory not found: nope (基准目录: " + root().string() + ")");
}

TEST_F(Listing, ListDirEntriesThroughLinks) {
  write("real/file.txt", "12345");
  fs::create_directory(root() / "real/sub");
  fs::create_directory_symlink(root() / "real/sub", root() / "real/to_sub");
  fs::create_symlink(root() / "real/gone", root() / "real/broken");
  fs::create_directory_symlink(root() / "real", root() / "via");
  const Json listed = Json::parse(ok(list_dir_tool, {{"path", "via"}}));
  EXPECT_EQ(listed["path"], (root() / "real").string());
  std::map<std::string, Json> by_name;
  for (const Json& e : listed["entries"]) by_name[e["name"]] = e;
  EXPECT_EQ(by_name["file.txt"]["type"], "file");
  EXPECT_EQ(by_name["file.txt"]["size"], 5);
  EXPECT_EQ(by_name["file.txt"]["path"], (root() / "real/file.txt").string());
  EXPECT_EQ(by_name["to_sub"]["type"], "dir");
  EXPECT_EQ(by_name["to_sub"]["size"], 0);
  EXPECT_EQ(by_name["broken"]["type"], "file");
  const std::vector<std::string> keys = {"name", "path", "type", "size", "mtime"};
  std::vector<std::string> order;
  for (auto it = listed["entries"][0].begin(); it != listed["entries"][0].end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, keys);
}

TEST_F(Listing, FilesInfo) {
  const fs::path f = write("sub/f.txt", "abc");
  fs::permissions(f, fs::perms(0444));
  const Json info = Json::parse(ok(files_info_tool, {{"path", "sub/f.txt"}}));
  EXPECT_EQ(info["exists"], true);
  EXPECT_EQ(info["type"], "file");
  EXPECT_EQ(info["size"], 3);
  EXPECT_EQ(info["readonly"], true);
  EXPECT_EQ(info["path"], "sub/f.txt");
  EXPECT_EQ(info["absolute"], f.string());
  EXPECT_EQ(info["parent"], (root() / "sub").string());
  fs::permissions(f, fs::perms(0644));
  EXPECT_EQ(Json::parse(ok(files_info_tool, {{"path", "sub/f.txt"}}))["readonly"], false);
  struct utimbuf old_time{-100, -100};
  ASSERT_EQ(::utime(f.c_str(), &old_time), 0);
  EXPECT_EQ(Json::parse(ok(files_info_tool, {{"path", "sub/f.txt"}}))["mtime"], "");
  EXPECT_EQ(ok(files_info_tool, {{"path", "nope/x"}}),
            "{\n  \"exists\": false,\n  \"path\": \"nope/x\",\n  \"absolute\": \"" + (root() / "nope/x").string() +
                "\",\n  \"parent\": \"" + (root() / "nope").string() + "\"\n}");
  EXPECT_EQ(refused(files_info_tool, {{"path", "  "}}), "path is required");
  // The parent is read by components: a trailing slash names the folder itself, and "/" has none.
  const struct {
    std::string path, parent;
  } parents[] = {{"sub/", root().string()}, {"sub//", root().string()}, {"/", ""}, {"//", ""}};
  for (const auto& c : parents) {
    EXPECT_EQ(Json::parse(ok(files_info_tool, {{"path", c.path}}))["parent"], c.parent) << c.path;
  }
}

TEST_F(Listing, ArgumentsOfAnotherTypeTakeTheirDefaults) {
  write("d/.hidden", "");
  for (int i = 0; i < 3; ++i) write("d/f" + std::to_string(i), "x");
  const struct {
    Json args;
    int count;
  } cases[] = {
      {{{"path", "d"}, {"limit", -1}}, 3},
      {{{"path", "d"}, {"limit", "1"}}, 3},
      {{{"path", "d"}, {"limit", 1.0}}, 3},
      {{{"path", "d"}, {"limit", 1}}, 1},
      {{{"path", "d"}, {"include_hidden", "true"}}, 3},
      {{{"path", "d"}, {"include_hidden", 1}}, 3},
      {{{"path", "d"}, {"include_hidden", true}}, 4},
  };
  for (const auto& c : cases) {
    const Json listed = Json::parse(ok(list_dir_tool, c.args));
    EXPECT_EQ(listed["count"], c.count) << c.args.dump();
    EXPECT_EQ(listed["total"], 4) << c.args.dump();
  }
  // limit 0 with a hidden entry skipped answers the one-line note, its truncated false.
  const Json note = Json::parse(ok(list_dir_tool, {{"path", "d"}, {"limit", 0}}));
  EXPECT_EQ(note["truncated"], false);
  EXPECT_TRUE(note.contains("note"));
}

}  // namespace
}  // namespace velkor::file_tools::testing
