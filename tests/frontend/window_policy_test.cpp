// What the window shell lets a page do beyond commands: a window that can call commands keeps its own
// pages (links and forms never take it elsewhere), a file-chooser request is checked before any dialog
// opens, and local files are shown only from the asset scope's folders.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "src/window/app_protocol.hpp"
#include "src/window/asset_scope.hpp"
#include "src/window/file_dialog.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::window {
namespace {

TEST(NavigationPolicy, LinksAndFormsStayOnTheAppOrigin) {
  struct Case {
    const char* uri;
    NavigationCause cause;
    bool allowed;
  };
  const Case cases[] = {
      {"velkor://app/index.html", NavigationCause::LinkClicked, true},
      {"velkor://app/hud.html", NavigationCause::FormSubmitted, true},
      {"https://example.com/", NavigationCause::LinkClicked, false},
      {"javascript:alert(1)", NavigationCause::LinkClicked, false},
      {"file:///etc/passwd", NavigationCause::LinkClicked, false},
      {"velkor://app.evil/index.html", NavigationCause::LinkClicked, false},
      {"velkor://appx/index.html", NavigationCause::FormSubmitted, false},
      {"http://127.0.0.1:9/", NavigationCause::FormSubmitted, false},
      // The program itself (and a test driver acting for it) may load any page.
      {"http://127.0.0.1:9/", NavigationCause::Program, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allows_navigation(c.uri, c.cause), c.allowed) << c.uri;
  }
}

// Only a file an app page made is saved as a download, and its name cannot leave the downloads folder or
// hide itself there.
TEST(Downloads, OnlyTheAppsOwnFilesUnderANameThatStaysInTheFolder) {
  EXPECT_TRUE(is_app_blob("blob:velkor://app/0c1e7a52-9d1b-4f2e-8a1c-3f0d9b1e2a44"));
  for (const char* other : {"blob:https://example.com/0c1e", "blob:velkor://app.evil/x", "blob:velkor://appx/x",
                            "velkor://app/index.html", "blob:", "data:application/json,{}", "blob:null/x"}) {
    EXPECT_FALSE(is_app_blob(other)) << other;
  }
  const std::pair<const char*, const char*> names[] = {
      {"未命名主题.json", "未命名主题.json"},
      {"../../.bashrc", "bashrc"},
      {"..\\..\\evil.json", "evil.json"},
      {"/etc/passwd", "passwd"},
      {".hidden.json", "hidden.json"},
      {"  . theme.json", "theme.json"},
      {"a\nb\tc\x7f.json", "abc.json"},
      {"", "download"},
      {"..", "download"},
      {"dir/", "download"},
  };
  for (const auto& [suggested, saved] : names) EXPECT_EQ(download_file_name(suggested), saved) << suggested;
}

TEST(OpenDialogRequest, ReadsWhatThePageAsksAndRefusesPatternsThatWidenAFilter) {
  auto empty = parse_open_dialog_request(Json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->multiple);
  EXPECT_FALSE(empty->directory);

  auto full = parse_open_dialog_request(Json::parse(
      R"({"multiple":true,"title":"附件","filters":[{"name":"图片","extensions":["png","JPG","webp"]}]})"));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_TRUE(full->multiple);
  EXPECT_EQ(full->title, "附件");
  ASSERT_EQ(full->filters.size(), 1u);
  EXPECT_EQ(full->filters[0].extensions, (std::vector<std::string>{"png", "JPG", "webp"}));

  for (const char* refused : {
           R"({"multiple":"yes"})",
           R"({"filters":[{"name":"all","extensions":["*"]}]})",
           R"({"filters":[{"name":"x","extensions":["png","[a-z]*"]}]})",
           R"({"filters":[{"name":"x","extensions":[]}]})",
           R"({"filters":"png"})",
           R"([])",
       }) {
    EXPECT_FALSE(parse_open_dialog_request(Json::parse(refused)).has_value()) << refused;
  }
}

TEST(SaveDialogRequest, SplitsTheProposedPathAndRefusesWhatIsNoPath) {
  struct Case {
    const char* args;
    const char* folder;
    const char* name;
  };
  for (const Case& c : {Case{R"({})", "", ""}, Case{R"({"defaultPath":"/home/u/视频/clip-out.gif"})", "/home/u/视频", "clip-out.gif"},
                        Case{R"({"defaultPath":"out.pdf"})", "", "out.pdf"}, Case{R"({"defaultPath":"/a.txt"})", "/", "a.txt"},
                        Case{R"({"defaultPath":null,"title":"保存"})", "", ""}}) {
    auto read = parse_save_dialog_request(Json::parse(c.args));
    ASSERT_TRUE(read.has_value()) << c.args << ": " << read.error().to_string();
    EXPECT_EQ(read->folder, c.folder) << c.args;
    EXPECT_EQ(read->name, c.name) << c.args;
  }
  auto filtered = parse_save_dialog_request(Json::parse(R"({"filters":[{"name":"GIF","extensions":["gif"]}]})"));
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->filters.at(0).extensions, std::vector<std::string>{"gif"});
  for (const std::string& refused : {std::string(R"({"defaultPath":7})"), std::string(R"({"filters":[{"name":"x","extensions":["*"]}]})"),
                                     std::string(R"({"title":[]})"), std::string("[]"),
                                     R"({"defaultPath":")" + std::string(5000, 'a') + R"("})",
                                     std::string(R"({"defaultPath":"/tmp/a\u0000b"})")}) {
    auto read = parse_save_dialog_request(Json::parse(refused));
    EXPECT_FALSE(read.has_value()) << refused.substr(0, 80);
    if (!read) {
      EXPECT_NE(read.error().to_string().find("dialog_save"), std::string::npos);
    }
  }
  EXPECT_TRUE(save_dialog_answer({}).is_null());
  EXPECT_EQ(save_dialog_answer({"/tmp/a b.gif"}), Json("/tmp/a b.gif"));
}

// A chooser opens in the page's folder, else where the user last chose, else the home folder: never in
// the program's working folder (what GTK does when told nothing), nor in a folder that is gone.
TEST(ChooserStartFolder, ThePagesFolderThenTheLastChoiceThenHome) {
  velkor::testing::TempDir dir;
  const std::string asked = (dir / "asked").string();
  const std::string last = (dir / "last").string();
  const std::string home = (dir / "home").string();
  std::filesystem::create_directories(asked);
  std::filesystem::create_directories(last);
  const std::string file = dir.write("a.txt", "x").string();
  struct Case {
    std::string asked, last, want;
  };
  for (const Case& c : {Case{asked, last, asked}, Case{"", last, last}, Case{(dir / "gone").string(), last, last},
                        Case{file, last, last}, Case{"relative", last, last}, Case{"", (dir / "gone").string(), home},
                        Case{"", "", home}}) {
    EXPECT_EQ(chooser_start_folder(c.asked, c.last, home), c.want) << c.asked << " | " << c.last;
  }
  EXPECT_EQ(folder_of_choice({}, false), "");
  EXPECT_EQ(folder_of_choice({"/home/u/图片/a.png", "/tmp/b.png"}, false), "/home/u/图片");
  EXPECT_EQ(folder_of_choice({"/home/u/导出"}, true), "/home/u/导出");
}

TEST(OpenDialogRequest, ACancelledChooserAnswersNull) {
  EXPECT_TRUE(open_dialog_answer({}).is_null());
  EXPECT_EQ(open_dialog_answer({"/tmp/a b.png"}), Json::parse(R"(["/tmp/a b.png"])"));
}

// A local file as a page names it: asset://localhost/ and the percent-encoded path.
std::string asset_url(const std::filesystem::path& p) {
  std::string out = "asset://localhost/";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Pages show local files through asset://localhost/<path> only inside the scope's folders.
TEST(AssetScope, ServesFilesInsideItsFoldersAndNothingElse) {
  namespace fs = std::filesystem;
  velkor::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "allowed";
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  fs::create_directories(root / ".hidden");
  fs::create_directories(root / "pics");
  fs::create_directories(outside);
  std::ofstream(root / "pics" / "截图 1.png") << "PNG";
  std::ofstream(root / ".hidden" / "secret.png") << "no";
  std::ofstream(outside / "key.txt") << "no";
  fs::create_symlink(outside / "key.txt", root / "pics" / "link.txt");
  const AssetScope scope{{root}};
  const auto url = asset_url;

  const AppResponse ok = serve_asset_request(scope, url(root / "pics" / "截图 1.png"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.mime, "image/png");
  EXPECT_EQ(ok.body, "PNG");

  struct Case {
    std::string uri;
    int status;
  };
  const Case refused[] = {
      {url(root / ".hidden" / "secret.png"), 403},                  // a hidden folder below the root
      {url(outside / "key.txt"), 403},                              // outside every folder
      {url(root / "pics" / "link.txt"), 403},                       // a link that leaves the folder
      {url(root / "pics" / ".." / ".." / "outside" / "key.txt"), 403},  // climbing out
      {url(root / "pics"), 403},                                    // a folder, not a file
      {url(root / "pics" / "missing.png"), 404},
      {"asset://elsewhere/" + root.string(), 403},
      {"asset://localhost/relative.png", 404},  // read from the filesystem root: not there
      {"asset://localhost/%zz", 403},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(serve_asset_request(scope, c.uri).status, c.status) << c.uri;
  }
}

// The program's folders as the window has them: one made after start-up (the generation tools make theirs
// with their first picture) is served from then on, as strictly as the others.
TEST(AssetScope, AFolderOfTheProgramMadeAfterStartUpIsServedFromThenOn) {
  namespace fs = std::filesystem;
  velkor::testing::TempHome home;
  const AssetScope scope = AssetScope::for_application();
  const fs::path generated = home.data_home() / "velkor" / "generated";
  ASSERT_FALSE(fs::exists(generated));
  fs::create_directories(generated / ".hidden");
  std::ofstream(generated / "image_1_0.png") << "PNG";
  std::ofstream(generated / ".hidden" / "secret.png") << "no";
  // (The home is in the temporary folder, which the scope allows: the link leads into a hidden folder.)
  fs::create_directories(home.home() / ".ssh");
  std::ofstream(home.home() / ".ssh" / "key.png") << "no";
  fs::create_symlink(home.home() / ".ssh" / "key.png", generated / "link.png");
  const auto status = [&](const fs::path& p) {
    return serve_asset_request(scope, asset_url(fs::canonical(p.parent_path()) / p.filename())).status;
  };
  EXPECT_EQ(status(generated / "image_1_0.png"), 200);
  EXPECT_EQ(status(generated / ".hidden" / "secret.png"), 403) << "a hidden folder below it";
  EXPECT_EQ(status(generated / "link.png"), 403) << "a link that leaves it";
}

}  // namespace
}  // namespace velkor::shell::window
