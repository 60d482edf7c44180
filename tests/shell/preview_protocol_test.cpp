/*
 * Drives the preview scheme's `serve` against a temporary home and checks the status, body and
 * headers of each answer, then tests the pieces it is built from. The fixture lays out files,
 * links and a pipe, and grants the site folder before each test, since a request is answered only
 * under a granted token. Request paths carry the token first and then the absolute file path with
 * its leading slash escaped. The later tests cover overlay insertion into HTML, the type chosen
 * from a name, how grants are issued and refused, and percent decoding.
 */
#include "src/preview_protocol.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "src/preview_overlay.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::preview {
namespace {

namespace fs = std::filesystem;

// Compares names exactly, case included, and returns the first match. A missing header gives an
// empty string, so this cannot tell absent from empty; `header_names` is what proves presence.
std::string header(const PreviewResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

// Keeps the order of the answer, so comparing with a fixed list also fails on an extra, repeated
// or moved header.
std::vector<std::string> header_names(const PreviewResponse& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) out.push_back(k);
  return out;
}

// A home with a site folder and a hidden folder; the site's folder is granted under "tok".
class PreviewScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = home() / "site";
    dir_.write("home/site/index.html", "<html><body><p>hi</p></body></html>");
    dir_.write("home/site/page.HTML", "<p>a</p></BODY>tail</BODY>end");
    dir_.write("home/site/bare.htm", "<p>no closing tag</p>");
    dir_.write("home/site/notes.md", "# notes");
    dir_.write("home/site/report.tar.gz", "gz");
    dir_.write("home/site/README", "read me");
    // The percent sign is part of the name on disk. It is requested as a%2541.txt, which decodes
    // once to a%41.txt; a second decoding would look for aA.txt, which does not exist.
    dir_.write("home/site/a%41.txt", "percent");
    dir_.write("home/site/a%4", "short escape");
    dir_.write("home/site/%zz", "not hex");
    dir_.write("home/site/sp ace.txt", "blank");
    dir_.write("home/site/sub/deep.css", "p{}");
    dir_.write("home/.ssh/id_rsa", "secret");
    dir_.write("home/site/.env", "TOKEN=1");
    dir_.write("home/other/x.txt", "outside");
    // This link stays inside the granted folder and must be served. The next two lead out of it,
    // so a check on the written path alone would let them through.
    fs::create_symlink(site_ / "notes.md", site_ / "link.md");
    fs::create_symlink(home() / ".ssh/id_rsa", site_ / "key.txt");
    fs::create_symlink(home() / "other", site_ / "out");
    ::mkfifo((site_ / "pipe").c_str(), 0600);
    // The first call gives "tok", the token the request paths are written with. A second would
    // give "tok2", because n has already been raised when the number is appended.
    grants_.emplace(home(), [n = 0]() mutable { return n++ == 0 ? std::string("tok") : "tok" + std::to_string(n); });
    // The grant names one file but covers its folder. A failure here is fatal in SetUp, so the
    // test body does not run against an empty grant.
    ASSERT_TRUE(grants_->grant((site_ / "index.html").string()).has_value());
  }
  fs::path home() const { return dir_.path() / "home"; }
  std::string site() const { return site_.string(); }
  // The request path for `file` under the granted token, its first slash written as %2F.
  std::string under(std::string_view file) const { return "/tok/%2F" + site().substr(1) + "/" + std::string(file); }

  // Declared first and so destroyed last: the folder on disk outlives the grants that refer to it.
  velkor::testing::TempDir dir_;
  fs::path site_;
  std::optional<PreviewGrants> grants_;
};

TEST_F(PreviewScheme, ServesGrantedFilesAndAnswersEveryProblemWithItsStatus) {
  struct Case {
    std::string path;
    int status;
    std::string body_prefix;  // of the answer's body
    std::string type;         // Content-Type, for a success
  };
  // Every slash is escaped here, so the whole file path arrives as a single segment and must still
  // reach the same file as the form with plain slashes.
  const std::string encoded_all = "/tok/" + [&] {
    std::string s;
    for (char c : site() + "/notes.md") s += c == '/' ? std::string("%2F") : std::string(1, c);
    return s;
  }();
  const Case cases[] = {
      {"/", 400, "缺少文件路径", ""},
      {"///", 400, "缺少文件路径", ""},
      {"/tok", 400, "缺少文件路径", ""},
      {"/tok/", 400, "缺少文件路径", ""},
      {under("notes.md"), 200, "# notes", "text/plain; charset=utf-8"},
      {encoded_all, 200, "# notes", "text/plain; charset=utf-8"},
      {under("notes.md") + "?v=2", 200, "# notes", "text/plain; charset=utf-8"},
      {under("a%2541.txt"), 200, "percent", "text/plain; charset=utf-8"},
      {under("a%4"), 200, "short escape", "application/octet-stream"},
      {under("%zz"), 200, "not hex", "application/octet-stream"},
      {under("sp%20ace.txt"), 200, "blank", "text/plain; charset=utf-8"},
      {under("sub/deep.css"), 200, "p{}", "text/css; charset=utf-8"},
      {under("report.tar.gz"), 200, "gz", "application/octet-stream"},
      {under("README"), 200, "read me", "application/octet-stream"},
      {under("link.md"), 200, "# notes", "text/plain; charset=utf-8"},
      {under("missing.txt"), 404, "无法读取文件: No such file or directory (os error 2)", ""},
      {under("sub"), 400, "路径不是文件", ""},
      {under("pipe"), 400, "路径不是文件", ""},
      // Outside the granted folder, by climbing, by a link or by another token; a hidden entry of the home.
      {under("../other/x.txt"), 403, "路径不在预览授权的文件夹内", ""},
      {under("out/x.txt"), 403, "路径不在预览授权的文件夹内", ""},
      {under("key.txt"), 403, "路径不在预览授权的文件夹内", ""},
      {under(".env"), 403, "路径不在预览授权的文件夹内", ""},
      {"/nope/%2F" + site().substr(1) + "/notes.md", 403, "路径不在预览授权的文件夹内", ""},
      {"/tok/%2F" + home().string().substr(1) + "/.ssh/id_rsa", 403, "路径不在预览授权的文件夹内", ""},
      {"/tok/..%2F..%2F" + home().string().substr(1) + "%2Fother%2Fx.txt", 403, "路径不在预览授权的文件夹内", ""},
      // A NUL would have the system open "notes.md" while the type is read from after it.
      {under("notes.md%00.html"), 400, "路径含有空字符", ""},
  };
  for (const auto& c : cases) {
    // The pipe has no writer, so an ordinary blocking open for reading would hang the test instead
    // of giving the 400.
    const auto r = serve(*grants_, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << c.path << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(header_names(r), (std::vector<std::string>{"Content-Type", "Content-Security-Policy", "Cache-Control",
                                                           "Access-Control-Allow-Origin"}))
          << c.path;
      // The window's own pages may read the answer; no other origin may, a previewed page ("null") least.
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "velkor://app");
      EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
      EXPECT_EQ(header(r, "Cache-Control"), "no-store");
      // An opaque origin that may not make requests of its own: it reads nothing beyond what it loads.
      const auto policy = header(r, "Content-Security-Policy");
      EXPECT_TRUE(policy.starts_with("sandbox allow-scripts allow-pointer-lock allow-modals allow-forms;")) << policy;
      EXPECT_EQ(policy.find("allow-same-origin"), std::string::npos);
      EXPECT_TRUE(policy.ends_with("connect-src 'none'")) << policy;
    } else {
      // The full list is compared, so an error must carry neither the policy nor the header that
      // lets the window's pages read it.
      EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}}))
          << c.path;
    }
  }
}

TEST_F(PreviewScheme, AFileAtTheCapIsServedAndOneByteMoreIsRefused) {
  for (const auto size : {kMaxPreviewBytes, kMaxPreviewBytes + 1}) {
    {
      // Truncating makes the second round start from an empty file. The enclosing block closes the
      // stream before the request; otherwise the last byte could still sit in the buffer and the
      // file would look too short.
      std::ofstream out(site_ / "big.bin", std::ios::binary | std::ios::trunc);
      // Seeking to size - 1 and writing one byte gives a file of exactly `size` bytes without
      // writing the rest; the gap reads as zeros.
      out.seekp(static_cast<std::streamoff>(size - 1));
      out.put('x');
    }
    const auto r = serve(*grants_, under("big.bin"));
    if (size == kMaxPreviewBytes) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), size);
    } else {
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(r.body, "文件超过预览大小上限（64 MB）");
    }
  }
}

TEST_F(PreviewScheme, HtmlPagesCarryTheOverlayBeforeTheirLastClosingBodyTag) {
  const std::string script(annotation_overlay_script());
  ASSERT_TRUE(script.starts_with("<script>") && script.ends_with("</script>"));
  const auto page = serve(*grants_, under("page.HTML"));
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  // The page has two closing tags in capitals. The script goes before the second, and the text
  // between them and after them is left untouched.
  EXPECT_EQ(page.body, "<p>a</p></BODY>tail" + script + "</BODY>end");
  const auto index = serve(*grants_, under("index.html"));
  EXPECT_EQ(index.body, "<html><body><p>hi</p>" + script + "</body></html>");
  // With no closing tag to go before, the script is appended at the end.
  EXPECT_EQ(serve(*grants_, under("bare.htm")).body, "<p>no closing tag</p>" + script);
  // Inputs shorter than the tag are the edge of a backward search: an unsigned size minus the
  // tag's length would wrap round.
  EXPECT_EQ(inject_annotation_overlay("</bod"), "</bod" + script);
  EXPECT_EQ(inject_annotation_overlay(""), script);
  EXPECT_EQ(inject_annotation_overlay("</Body>"), script + "</Body>");
  // Other types are served as they are.
  EXPECT_EQ(serve(*grants_, under("sub/deep.css")).body, "p{}");
}

TEST(PreviewTypes, ExtensionsMapToTheirTypesWhateverTheirCase) {
  // The last names have no usable extension: a leading dot alone, a dot only in the folder's name,
  // a byte outside ASCII, and nothing after the dot.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.html", "text/html; charset=utf-8"}, {"a.HTM", "text/html; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"}, {"a.log", "text/plain; charset=utf-8"},
      {"a.json", "application/json"},     {"a.pdf", "application/pdf"},
      {"a.JPEG", "image/jpeg"},           {"a.svg", "image/svg+xml"},
      {"a.ico", "image/x-icon"},          {"a.mp3", "audio/mpeg"},
      {"a.flac", "audio/flac"},           {"a.mov", "video/quicktime"},
      {"a.webm", "video/webm"},           {"a.woff2", "font/woff2"},
      {"a.wasm", "application/wasm"},     {".bashrc", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"}, {"a.\xff", "application/octet-stream"},
      {"a.", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(PreviewGrantsTest, AGrantNamesTheFilesFolderAndRefusesHiddenFoldersOfTheHome) {
  velkor::testing::TempDir dir;
  const auto home = dir / "home";
  dir.write("home/site/a b/index.html", "x");
  dir.write("home/.config/app/page.html", "x");
  // Counts how often a token is asked for, which shows below whether a grant was new or reused.
  int made = 0;
  PreviewGrants grants(home, [&made] { return "t" + std::to_string(made++); });
  const auto first = grants.grant((home / "site/a b/index.html").string());
  ASSERT_TRUE(first.has_value()) << first.error();
  // Resolved first, because the temporary folder may itself be reached through a link.
  const std::string folder = fs::canonical(home / "site/a b").string();
  EXPECT_TRUE(first->starts_with("preview://localhost/t0/%2F")) << *first;
  EXPECT_TRUE(first->ends_with("/site/a%20b/index.html")) << *first;
  EXPECT_EQ(grants.folder("t0"), fs::path(folder));
  // The same folder keeps its token; the page's neighbours are served under it.
  EXPECT_TRUE(grants.grant((home / "site/a b/other.html").string())->starts_with("preview://localhost/t0/"));
  // Still one call, although other.html was not written: the token belongs to the folder.
  EXPECT_EQ(made, 1);
  // The hidden part is the parent, .config, not the file's own folder, so checking just the last
  // folder name would miss it.
  const auto hidden = grants.grant((home / ".config/app/page.html").string());
  ASSERT_FALSE(hidden.has_value());
  EXPECT_TRUE(hidden.error().starts_with("隐藏文件夹中的文件不能预览："));
  for (const char* system : {"/etc/passwd", "/proc/self/environ"}) {
    const auto refused = grants.grant(system);
    ASSERT_FALSE(refused.has_value()) << system;
    EXPECT_EQ(refused.error(), std::string("系统文件夹中的文件不能预览：") + system);
  }
  EXPECT_FALSE(grants.grant("").has_value());
  // A file of the root folder would grant the whole disk.
  EXPECT_EQ(grants.grant("/page.html").error(), "无法预览此路径：/page.html");
  // t1 is the next token the maker would hand out, so its absence shows that none of the refusals
  // above left a grant behind.
  EXPECT_FALSE(grants.folder("t1").has_value());
  // An unescaped # or ? would end the path of the address. The ä becomes its two UTF-8 bytes, C3
  // and A4.
  EXPECT_EQ(preview_address("k", "/x/ä#?.html"), "preview://localhost/k/%2Fx/%C3%A4%23%3F.html");
}

TEST(PreviewDecoding, EscapesDecodeOnceAndMalformedOnesStay) {
  // Decoding is a single pass: in %2541 the %25 gives a percent sign and the 41 after it is copied
  // as it stands. Hex digits may be in either case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%2Fa", "/a"}, {"%2fa", "/a"}, {"%2541", "%41"}, {"a%4", "a%4"}, {"%zz", "%zz"}, {"%", "%"}, {"a%", "a%"},
      {"%e4%B8%AD", "中"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

}  // namespace
}  // namespace velkor::shell::preview
