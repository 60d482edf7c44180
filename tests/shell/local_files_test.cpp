#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/command_registry.hpp"
#include "src/commands/desktop_opener.hpp"
#include "src/commands/dropped_files.hpp"
#include "src/commands/external.hpp"
#include "src/commands/file_preview.hpp"
#include "src/commands/local_file_commands.hpp"
#include "src/commands/user_assets.hpp"
#include "src/preview_protocol.hpp"
#include "support/answer_pins.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

namespace velkor::shell {
namespace {

namespace fs = std::filesystem;
using velkor::testing::read_file;
using velkor::testing::TempHome;
using velkor::testing::wait_until;

void sized_file(const fs::path& p, std::uint64_t size, char fill = 'a') {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  const std::string block(1 << 16, fill);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Where the reads may read in these tests: the temporary home, and a program folder inside a hidden one.
local_places::Places places_of(const TempHome& home) {
  return {.home = home.home(), .program_folders = {home.home() / ".velkor/generated"}};
}

TEST(InlineRead, TextAndBase64KeepTheirLimitsAndTheirTexts) {
  TempHome home;
  const auto places = places_of(home);
  const auto dir = home.work();
  sized_file(dir / "two.txt", file_preview::kMaxTextBytes);
  sized_file(dir / "two+1.txt", file_preview::kMaxTextBytes + 1);
  sized_file(dir / "eight.bin", file_preview::kMaxBase64Bytes);
  sized_file(dir / "eight+1.bin", file_preview::kMaxBase64Bytes + 1);
  home.dir().write("work/latin1.txt", "caf\xe9");
  home.dir().write("work/empty.txt", "");
  const std::string folder = dir.string();
  const std::string missing = (dir / "missing.txt").string();

  EXPECT_EQ(file_preview::read_file(folder, places).error(), "不是文件（可能是文件夹）：" + folder);
  EXPECT_EQ(file_preview::read_file_base64(folder, places).error(), "不是文件（可能是文件夹）：" + folder);
  EXPECT_EQ(file_preview::read_file(missing, places).error(), "文件不存在：" + missing);
  EXPECT_EQ(file_preview::read_file((dir / "two.txt").string(), places)->size(), file_preview::kMaxTextBytes);
  EXPECT_EQ(file_preview::read_file((dir / "two+1.txt").string(), places).error(),
            "文件超过 2MB，无法内联预览，请用「系统打开」查看");
  EXPECT_EQ(file_preview::read_file_base64((dir / "eight.bin").string(), places)->size(),
            (file_preview::kMaxBase64Bytes + 2) / 3 * 4);
  EXPECT_EQ(file_preview::read_file_base64((dir / "eight+1.bin").string(), places).error(),
            "文件超过 8MB，无法内联预览，请用「系统打开」查看");
  EXPECT_TRUE(file_preview::read_file((dir / "latin1.txt").string(), places).error().starts_with("读取文件失败："));
  EXPECT_EQ(*file_preview::read_file_base64((dir / "latin1.txt").string(), places), "Y2Fm6Q==");
  EXPECT_EQ(*file_preview::read_file((dir / "empty.txt").string(), places), "");
  EXPECT_EQ(*file_preview::read_file_base64((dir / "empty.txt").string(), places), "");
}

// The reads keep the rule of every local-file door: the name is judged where it really leads, and neither
// a hidden folder of the home nor the system's own trees are read, however the name reaches them. The
// program's own folders are read even inside a hidden one, and a pipe is refused at once.
TEST(InlineRead, SecretsAndSystemFilesAreRefusedWhereverTheNameLeads) {
  TempHome home;
  const auto places = places_of(home);
  home.dir().write("home/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----");
  home.dir().write("home/.velkor/generated/pic.png", "png");
  home.dir().write("home/notes/ok.txt", "fine");
  fs::create_directories(home.work());
  fs::create_symlink(home.home() / ".ssh/id_rsa", home.work() / "innocent.txt");
  fs::create_symlink("/etc/passwd", home.work() / "passwd.txt");
  ASSERT_EQ(::mkfifo((home.work() / "pipe.txt").c_str(), 0600), 0);
  const std::string refused = "出于安全考虑，不能读取隐藏文件夹或系统文件夹中的文件：";
  const std::string via_dots = (home.home() / "notes/../.ssh/id_rsa").string();
  for (const std::string& path : {(home.home() / ".ssh/id_rsa").string(), (home.work() / "innocent.txt").string(),
                                 via_dots, std::string("/proc/self/environ"), std::string("/etc/passwd"),
                                 (home.work() / "passwd.txt").string()}) {
    EXPECT_EQ(file_preview::read_file(path, places).error(), refused + path);
    EXPECT_EQ(file_preview::read_file_base64(path, places).error(), refused + path);
  }
  EXPECT_EQ(*file_preview::read_file_base64((home.home() / ".velkor/generated/pic.png").string(), places), "cG5n");
  EXPECT_EQ(*file_preview::read_file((home.home() / "notes/ok.txt").string(), places), "fine");
  const std::string pipe = (home.work() / "pipe.txt").string();
  EXPECT_EQ(file_preview::read_file(pipe, places).error(), "不是文件（可能是文件夹）：" + pipe);
}

// A stand-in for xdg-open on the search path that records each argument it gets, one per line.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = home_.root() / "bin";
    record_ = home_.root() / "opened.txt";
    home_.dir().write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OPENED\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    home_.env().set("OPENED", record_.string());
    home_.env().set("PATH", bin.string() + ":/usr/bin:/bin");
  }
  std::string opened() const { return read_file(record_); }
  // Waits until every opener child has ended and was reaped.
  bool all_reaped() const {
    return wait_until([this] { return opener_.pending() == 0; });
  }

  TempHome home_;
  fs::path record_;
  local_files::DesktopOpener opener_;
};

TEST_F(Opener, FilesAndFoldersGoToTheOpenerOnceAndRunnableOnesOnlyWhenConfirmed) {
  const auto doc = home_.dir().write("work/docs/report.pdf", "%PDF");
  const auto entry = home_.dir().write("work/app.desktop", "[Desktop Entry]");
  const auto script = home_.dir().write("work/tool", "#!/bin/sh\necho hi\n");
  const auto binary = home_.dir().write("work/run.me", "\x7f" "ELF");
  fs::permissions(binary, fs::perms::owner_all);
  home_.dir().write("work/-rf.txt", "dash");

  EXPECT_TRUE(file_preview::open_path(opener_, doc.string(), false).has_value());
  // A relative name that looks like an option reaches the opener as a path.
  EXPECT_TRUE(file_preview::open_path(opener_, "-rf.txt", false).has_value());
  EXPECT_TRUE(file_preview::reveal_path(opener_, doc.string()).has_value());
  // The root has no folder to show: nothing is started.
  EXPECT_TRUE(file_preview::reveal_path(opener_, "/").has_value());
  // Packages install software when their installer opens them: asked first like scripts.
  const auto deb = home_.dir().write("work/tool_1.0_amd64.deb", "!<arch>");
  const auto flatpak = home_.dir().write("work/App.flatpak", "flatpak");
  for (const auto& runnable : {entry, script, binary, deb, flatpak}) {
    const auto refused = file_preview::open_path(opener_, runnable.string(), false);
    ASSERT_FALSE(refused.has_value()) << runnable;
    EXPECT_EQ(refused.error(), "该文件会运行程序（可执行文件、.desktop 启动项或脚本），确认后才会打开：" + runnable.string());
  }
  EXPECT_TRUE(file_preview::open_path(opener_, entry.string(), true).has_value());
  const auto missing = (home_.work() / "gone.txt").string();
  EXPECT_EQ(file_preview::open_path(opener_, missing, true).error(), "路径不存在，无法打开：" + missing);
  EXPECT_EQ(file_preview::reveal_path(opener_, missing).error(), "路径不存在，无法定位：" + missing);

  ASSERT_TRUE(all_reaped());
  // The children ended in any order; each argument came once.
  auto lines = opened();
  std::vector<std::string> got;
  for (std::size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1) {
    got.push_back(lines.substr(at, nl - at));
  }
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {doc.string(), "./-rf.txt", (home_.work() / "docs").string(), entry.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(Opener, LinksPassTheGateBeforeReachingTheOpener) {
  EXPECT_TRUE(external::open_external(opener_, "  https://example.org/a b  ").has_value());
  EXPECT_EQ(external::open_external(opener_, "file:///etc/passwd").error(),
            "不支持的链接（仅允许 http/https）：file:///etc/passwd");
  ASSERT_TRUE(all_reaped());
  EXPECT_EQ(opened(), "https://example.org/a b\n");
}

TEST_F(Opener, AnOpenerThatCannotStartIsReported) {
  home_.env().set("PATH", (home_.root() / "empty").string());
  const auto doc = home_.dir().write("work/a.txt", "a");
  EXPECT_TRUE(file_preview::open_path(opener_, doc.string(), false).error().starts_with("系统打开失败："));
  EXPECT_TRUE(file_preview::reveal_path(opener_, doc.string()).error().starts_with("在文件夹中显示失败："));
  EXPECT_TRUE(external::open_external(opener_, "http://a.b").error().starts_with("打开链接失败："));
}

// The exact bytes each command answers through the registry: texts as JSON strings, null for what only
// acts, the dropped file's path and name in that order. "{root}" stands for the test's own folder (in the
// preview address too).
TEST_F(Opener, TheCommandsAnswerTheirExactBytes) {
  home_.env().set("VELKOR_DROP_DIR", (home_.root() / "drop").string());
  home_.env().set("VELKOR_DATA_DIR", (home_.root() / "data").string());
  const auto doc = home_.dir().write("home/notes/a.txt", "hello");
  const auto picture = home_.dir().write("home/notes/p.png", "png");
  CommandRegistry registry;
  local_files::register_local_file_commands(
      registry, {.grants = std::make_shared<preview::PreviewGrants>(home_.home(), [] { return std::string("tok"); }),
                 .opener = std::make_shared<local_files::DesktopOpener>(),
                 .places = places_of(home_)});
  struct Case {
    const char* command;
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {"preview_grant", {{"path", doc.string()}}, R"("preview://localhost/tok/{root}/home/notes/a.txt")"},
      {"read_file", {{"path", doc.string()}}, R"("hello")"},
      {"read_file_base64", {{"path", doc.string()}}, R"("aGVsbG8=")"},
      {"open_path", {{"path", doc.string()}}, R"(null)"},
      {"open_path", {{"path", doc.string()}, {"confirmed", true}}, R"(null)"},
      {"reveal_path", {{"path", doc.string()}}, R"(null)"},
      {"open_external", {{"url", "https://example.org/x"}}, R"(null)"},
      {"save_dropped_file", {{"fileName", "a b.txt"}, {"base64Data", "aGk="}}, R"({"path":"{root}/drop/a b.txt","name":"a b.txt"})"},
      {"save_user_image", {{"sourcePath", picture.string()}}, R"("{root}/data/images/p.png")"},
  };
  const std::string root = home_.root().string();
  const std::string encoded_root = "%2F" + root.substr(1);  // as the preview address writes it
  for (const auto& c : cases) {
    auto r = registry.invoke(c.command, c.args);
    if (!r) {
      ADD_FAILURE() << c.command << ": " << r.error();
      continue;
    }
    std::string got = r->dump();
    for (const std::string& seen : {root, encoded_root}) {
      got = velkor::testing::replace_all(got, seen, "{root}");
    }
    EXPECT_EQ(got, c.want) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(all_reaped());
}

// A dropped file is kept in the program's one data folder (in a fresh home too, where no older version's
// folder exists), and the window previews its own copy there although that folder is a hidden one.
TEST_F(Opener, ADroppedFileIsKeptInTheDataFolderAndPreviewed) {
  home_.env().set("VELKOR_DROP_DIR", std::nullopt);
  const fs::path data = home_.data_home() / "velkor";
  CommandRegistry registry;
  local_files::register_local_file_commands(
      registry, {.grants = std::make_shared<preview::PreviewGrants>(home_.home(), [] { return std::string("tok"); }),
                 .opener = std::make_shared<local_files::DesktopOpener>(),
                 .places = {.home = home_.home(), .program_folders = {data}},
                 .data_dir = data});
  const auto saved = registry.invoke("save_dropped_file", Json{{"fileName", "notes.txt"}, {"base64Data", "aGk="}});
  ASSERT_TRUE(saved) << saved.error();
  const std::string path = saved->at("path").get<std::string>();
  EXPECT_EQ(path, (data / "dropped/notes.txt").string());
  const auto read = registry.invoke("read_file", Json{{"path", path}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "hi");
  EXPECT_FALSE(fs::exists(home_.data_home() / "Velkor"));
}

// What the program made for the user lies in its own folder inside a hidden one of the home (the OS data
// folder, ~/.local/share): a generated video clicked in an answer is previewed from there like any file,
// while the other hidden folders of the home stay closed, also through a link from the program's folder.
TEST(PreviewOfOwnFiles, AGeneratedVideoIsPreviewedAndHiddenFoldersStayClosed) {
  TempHome home;
  const fs::path generated = home.data_home() / "velkor" / "generated";
  const std::string mp4 = "....ftypisom";
  const auto video = home.dir().write("home/.local/share/velkor/generated/video_20270104_120000_000.mp4", mp4);
  const auto secret = home.dir().write("home/.ssh/id_rsa", "secret");
  const auto page = home.dir().write("home/.config/app/page.html", "<p>x</p>");
  fs::create_symlink(secret, generated / "key.mp4");
  const local_places::Places places{.home = home.home(), .program_folders = {generated}};
  auto grants = std::make_shared<preview::PreviewGrants>(places, [] { return std::string("tok"); });
  CommandRegistry registry;
  local_files::register_local_file_commands(
      registry, {.grants = grants, .opener = std::make_shared<local_files::DesktopOpener>(), .places = places});

  const auto granted = registry.invoke("preview_grant", Json{{"path", video.string()}});
  ASSERT_TRUE(granted) << granted.error();
  const std::string address = granted->get<std::string>();
  constexpr std::string_view kOrigin = "preview://localhost";
  ASSERT_TRUE(address.starts_with(kOrigin)) << address;
  const auto served = preview::serve(*grants, std::string_view(address).substr(kOrigin.size()));
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, mp4);

  for (const fs::path& closed : {secret, page, generated / "key.mp4"}) {
    const auto refused = registry.invoke("preview_grant", Json{{"path", closed.string()}});
    ASSERT_FALSE(refused) << closed;
    EXPECT_TRUE(refused.error().starts_with("隐藏文件夹中的文件不能预览：")) << closed << ": " << refused.error();
  }
  // The link, asked for under the program folder's own grant, is not served either.
  const auto through_link = preview::serve(*grants, "/tok/%2F" + generated.string().substr(1) + "/key.mp4");
  EXPECT_EQ(through_link.status, 403) << through_link.body;
}

TEST(LinkGate, OnlyWebLinksWithAHostPass) {
  const std::string longest = "https://a.b/" + std::string(external::kMaxLinkBytes - 12, 'x');
  const std::pair<std::string, bool> cases[] = {
      {"https://example.org", true},
      {"  http://example.org/a b  ", true},
      {"HTTPS://EXAMPLE.ORG", true},
      {"HTTP://x", true},
      {"http://exa mple.org", false},
      {"http://", false},
      {"https://", false},
      {"https://?q", false},
      {"https:///path", false},
      {"Https://example.org", false},
      {"hTTp://example.org", false},
      {"ftp://example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://example.org/\ta", false},
      {"https://example.org/\na", false},
      {"https://exa\xc2\x85mple.org", false},
      {"https://a\xe3\x80\x80" "b.org", false},
      {"", false},
      {longest, true},
      {longest + "x", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(external::is_allowed_external_url(url), allowed) << url;
}

TEST(DroppedFiles, NamesAreCleanedAndATakenNameIsNeverWrittenOver) {
  TempHome home;
  const auto drop = home.root() / "drop";
  std::int64_t ms = 1000;
  const auto clock = [&ms] { return ms; };
  const auto save = [&](std::string_view name, std::string_view b64) {
    return dropped_files::save_dropped_file(name, b64, drop, clock);
  };
  const auto first = save("a.txt", "b25l");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->path, (drop / "a.txt").string());
  EXPECT_EQ(first->name, "a.txt");
  // Taken: the time is appended; a file already holding that time-stamped name is left as it was.
  home.dir().write("drop/a-1000.txt", "keep");
  const auto second = save("a.txt", "dHdv\n");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->path, (drop / "a-1001.txt").string());
  EXPECT_EQ(second->name, "a.txt");
  EXPECT_EQ(read_file(drop / "a.txt"), "one");
  EXPECT_EQ(read_file(drop / "a-1000.txt"), "keep");
  EXPECT_EQ(read_file(drop / "a-1001.txt"), "two");
  ASSERT_TRUE(save("README", "").has_value());
  EXPECT_EQ(save("README", "")->path, (drop / "README-1000").string());
  EXPECT_EQ(read_file(drop / "README"), "");

  const std::pair<std::string_view, std::string_view> names[] = {
      {"../../notes.txt", "notes.txt"}, {"C:\\Users\\me\\report.pdf", "report.pdf"}, {".bashrc", "bashrc"},
      {"", "file"},  {"  ..  ", "file"}, {"a\x01\x7f" "b\xc2\x85.txt", "ab.txt"}, {"end..", "end.."},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(dropped_files::sanitize_name(in), out) << in;
}

TEST(DroppedFiles, StrictBase64AndTheSizeCapsAreChecked) {
  TempHome home;
  const auto drop = home.root() / "drop";
  const auto err = [&](std::string_view b64) {
    return dropped_files::save_dropped_file("x.bin", b64, drop).error();
  };
  EXPECT_TRUE(err("b25\nl").starts_with("base64 解码失败: ")) << err("b25\nl");
  EXPECT_TRUE(err("b24").starts_with("base64 解码失败: "));
  EXPECT_TRUE(err("b25=").starts_with("base64 解码失败: "));
  EXPECT_EQ(err(std::string(dropped_files::kMaxBase64Chars + 1, 'A')), "文件超过 50MB 上限");
  // Decoded, one byte over the cap.
  std::string over((dropped_files::kMaxDroppedBytes + 3) / 3 * 4, 'A');
  EXPECT_EQ(err(over), "文件超过 50MB 上限");
  EXPECT_FALSE(fs::exists(drop / "x.bin"));

  home.env().set("VELKOR_DROP_DIR", (home.root() / "straight").string());
  EXPECT_EQ(dropped_files::dropped_dir(home.root() / "data"), home.root() / "straight");
  home.env().set("VELKOR_DROP_DIR", std::nullopt);
  // In the program's one data folder, even in a fresh home where an older version's folder is missing.
  EXPECT_EQ(dropped_files::dropped_dir(home.root() / "data"), home.root() / "data" / "dropped");
}

TEST(UserImages, ACopyIsMadeOnceUnderACleanFreeName) {
  TempHome home;
  const auto images = home.root() / "images";
  const auto pic = home.dir().write("pick/Photo.JPG", "jpeg bytes");
  const auto stored = user_assets::save_user_image(pic.string(), images);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(*stored, (images / "Photo.jpg").string());
  EXPECT_EQ(*user_assets::save_user_image(pic.string(), images), *stored);
  EXPECT_EQ(*user_assets::save_user_image(*stored, images), *stored);
  EXPECT_EQ(std::distance(fs::directory_iterator(images), fs::directory_iterator()), 1);

  EXPECT_EQ(*user_assets::save_user_image(home.dir().write("pick/a:b?.png", "1").string(), images),
            (images / "ab.png").string());
  EXPECT_EQ(*user_assets::save_user_image(home.dir().write("pick/..png", "2").string(), images),
            (images / "image.png").string());
  home.dir().write("images/cat.png", "taken");
  home.dir().write("images/cat-1.png", "taken too");
  EXPECT_EQ(*user_assets::save_user_image(home.dir().write("pick/cat.png", "new cat").string(), images),
            (images / "cat-2.png").string());
  EXPECT_EQ(read_file(images / "cat.png"), "taken");

  EXPECT_EQ(user_assets::save_user_image(home.dir().write("pick/noext", "x").string(), images).error(),
            "文件没有扩展名，无法识别为图片");
  EXPECT_EQ(user_assets::save_user_image(home.dir().write("pick/a.tiff", "x").string(), images).error(),
            "不支持的图片格式：.tiff（仅支持 .png / .jpg / .jpeg / .gif / .webp / .bmp）");
  const auto missing = (home.root() / "pick/none.png").string();
  EXPECT_EQ(user_assets::save_user_image(missing, images).error(), "找不到文件：" + missing);
  sized_file(home.root() / "pick/max.png", user_assets::kMaxImageBytes, 'm');
  EXPECT_TRUE(user_assets::save_user_image((home.root() / "pick/max.png").string(), images).has_value());
  sized_file(home.root() / "pick/over.png", user_assets::kMaxImageBytes + 1);
  EXPECT_EQ(user_assets::save_user_image((home.root() / "pick/over.png").string(), images).error(),
            "图片过大：32.0 MB，上限 32 MB。请先用图片工具缩小再选。");
}

}  // namespace
}  // namespace velkor::shell
