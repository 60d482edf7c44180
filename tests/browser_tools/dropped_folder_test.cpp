// The rule a folder dropped on a page is held to: the page reads everything below it, so the folder goes
// only when each thing it holds would go alone; a table of folders made in a fresh home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "browser_tools/page_ops.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"

namespace velkor::browser_tools {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, std::string_view text = "x") {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(write_file_atomic(file, std::string(text)));
}

TEST(DroppedFolders, AFolderGoesOnlyWhenAllItHoldsWouldGoAlone) {
  testing::TempHome home;
  const fs::path h = home.home();
  // The program's data in a plain folder of the home, as VELKOR_DATA_DIR may put it.
  home.env().set("VELKOR_DATA_DIR", (h / "work" / "velkor-data").string());
  put(h / "work" / "velkor-data" / "sessions.db");
  put(h / ".ssh" / "id_rsa", "secret");

  struct Case {
    const char* folder;  // below the home
    std::function<void(const fs::path&)> make;
    const char* refusal;  // nullptr: handed over
  };
  const std::vector<Case> cases{
      {"photos", [](const fs::path& d) { put(d / "a.png"); put(d / "trip" / "b.jpg"); }, nullptr},
      {"linked", [](const fs::path& d) { put(d / "a.png"); fs::create_symlink(d / "a.png", d / "same.png"); }, nullptr},
      {".", [](const fs::path&) {}, "it is the home folder"},
      {"project", [](const fs::path& d) { put(d / "main.c"); put(d / ".env", "TOKEN=1"); }, "hidden entry '.env'"},
      {"deep", [](const fs::path& d) { put(d / "src" / ".git" / "config"); }, "hidden entry 'src/.git'"},
      {"backup", [](const fs::path& d) { put(d / "keys" / "id_ed25519"); }, "'keys/id_ed25519', which looks like a key"},
      {"certs", [](const fs::path& d) { put(d / "server.PEM"); }, "'server.PEM', which looks like a key"},
      {"out", [&](const fs::path& d) { put(d / "a.png"); fs::create_directory_symlink(h / ".ssh", d / "ssh"); },
       "its link 'ssh' leads out of the folder"},
      {"dangling", [](const fs::path& d) { fs::create_directories(d); fs::create_symlink(d / "gone", d / "x"); },
       "its link 'x' leads out of the folder"},
      {"work", [](const fs::path& d) { put(d / "notes.txt"); }, "it holds the program's own files"},
      {"pipe", [](const fs::path& d) { fs::create_directories(d); ASSERT_EQ(::mkfifo((d / "p").c_str(), 0600), 0); },
       "'p' is neither a file nor a folder"},
      {"nested", [](const fs::path& d) {
         fs::path at = d;
         for (int i = 0; i < 20; ++i) at /= "n";
         put(at / "leaf.txt");
       }, "deeper than 16 folders"},
      {"many", [](const fs::path& d) {
         fs::create_directories(d);
         for (int i = 0; i < 5001; ++i) std::ofstream(d / ("f" + std::to_string(i))) << "x";
       }, "more than 5000 entries"},
  };
  for (const Case& c : cases) {
    const fs::path dir = h / c.folder;
    c.make(dir);
    const auto refused = check_local_read(dir.string(), true);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refused.has_value()) << c.folder << ": " << refused.value_or("");
    } else {
      ASSERT_TRUE(refused.has_value()) << c.folder;
      EXPECT_NE(refused->find(c.refusal), std::string::npos) << c.folder << ": " << *refused;
      EXPECT_NE(refused->find("Drop the files themselves"), std::string::npos) << *refused;
    }
  }
  // A file is judged as before, and a folder inside the program's data is refused as well.
  EXPECT_FALSE(check_local_read((h / "photos" / "a.png").string(), false).has_value());
  EXPECT_TRUE(check_local_read((h / "work" / "velkor-data").string(), true).has_value());
}

}  // namespace
}  // namespace velkor::browser_tools
