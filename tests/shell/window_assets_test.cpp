// The embedded frontend as the build produced it, and what the app scheme answers for it.

#include <gtest/gtest.h>
#include <brotli/encode.h>

#include <string>

#include "src/window/app_protocol.hpp"
#include "src/window/asset_table.hpp"
#include "src/window/csp_hash.hpp"

namespace velkor::shell::window {
namespace {

// Returns one directive, name included, up to the next semicolon or the end of the policy, and an
// empty string if it is absent. The space added to the name keeps "script-src" from matching a
// longer name such as "script-src-elem".
std::string directive(const std::string& csp, std::string_view name) {
  const auto at = csp.find(std::string(name) + " ");
  if (at == std::string::npos) return {};
  const auto end = csp.find(';', at);
  return csp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A bundled script's path (the bundler names them by content).
std::string script_path() {
  const auto& table = frontend_assets();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table.at(i).path.ends_with(".js")) return std::string(table.at(i).path);
  }
  // A path outside the table makes the tests that expect a 200 fail plainly instead of reading a
  // row that is not there.
  return "/no-script-in-the-table.js";
}

TEST(FrontendAssets, EveryScriptFileHasItsDigestAndEveryFileDecodes) {
  const auto& table = frontend_assets();
  // Without a lower bound, an empty table would pass the loop below unchecked.
  ASSERT_GE(table.size(), 5u);
  std::size_t scripts = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto asset = table.at(i);
    auto bytes = decompress(asset);
    ASSERT_TRUE(bytes.has_value()) << asset.path;
    EXPECT_EQ(bytes->size(), asset.plain_size);
    if (asset.path.ends_with(".js") || asset.path.ends_with(".mjs")) {
      ++scripts;
      // The digest is taken over the unpacked bytes, because the browser hashes the script text it
      // receives, not the stored Brotli stream.
      const auto digest = csp_sha256_source(*bytes);
      const auto hashes = table.script_hashes();
      EXPECT_NE(std::find(hashes.begin(), hashes.end(), digest), hashes.end()) << asset.path;
    }
  }
  // Every script was matched above; equal counts also catch a digest left in the list with no
  // script file behind it.
  EXPECT_EQ(table.script_hashes().size(), scripts);
}

// Pages that can call commands run no inline script at all: the policy admits the bundled script files
// by their digests and nothing else.
TEST(FrontendAssets, PagesAdmitTheBundledScriptsOnly) {
  for (const char* page : {"/", "/hud.html", "/splash.html", "/capture_overlay.html"}) {
    const auto response = serve_app_request(frontend_assets(), page);
    ASSERT_EQ(response.status, 200) << page;
    EXPECT_EQ(response.mime, "text/html; charset=utf-8");
    ASSERT_TRUE(response.csp.has_value());
    EXPECT_EQ(response.body.find("<script>"), std::string::npos) << page << " has an inline script";
    const auto script_src = directive(*response.csp, "script-src");
    EXPECT_TRUE(script_src.starts_with("script-src 'self' 'sha256-")) << script_src;
    EXPECT_EQ(script_src.find("unsafe-inline"), std::string::npos);
    for (auto h : frontend_assets().script_hashes()) EXPECT_NE(script_src.find(h), std::string::npos);
  }
  // Digests for a page's own inline scripts are kept apart from those of the files, and these
  // pages have none.
  EXPECT_TRUE(frontend_assets().page_hashes("/index.html").empty());
  EXPECT_TRUE(frontend_assets().page_hashes("/hud.html").empty());
}

TEST(FrontendAssets, SplashStyleGetsAFreshNonceThatThePolicyLists) {
  // The counter shows how often a nonce is made. Body and policy must both carry "nonce1"; a
  // second one made for the policy would not match the style tag, and the browser would drop the
  // style.
  int n = 0;
  const auto response = serve_app_request(frontend_assets(), "/splash.html", [&] { return "nonce" + std::to_string(++n); });
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_NE(response.body.find("<style nonce=\"nonce1\">"), std::string::npos);
  EXPECT_NE(directive(*response.csp, "style-src").find("'nonce-nonce1'"), std::string::npos);
  // The HUD page keeps 'unsafe-inline' and gets no nonce, even though a generator is passed.
  // Browsers ignore 'unsafe-inline' once a directive lists a nonce, so adding one here would block
  // its inline styles.
  const auto hud = serve_app_request(frontend_assets(), "/hud.html", [&] { return "never"; });
  EXPECT_EQ(directive(*hud.csp, "style-src"), "style-src 'self' velkor://app 'unsafe-inline'");
}

TEST(AppScheme, PathsAndAnswers) {
  struct Case {
    std::string path;
    int status;
    bool csp;
  };
  // An empty path gives the index page, and a trailing slash or a query is dropped. "%73" decodes
  // to "s", which makes "/splash.html". Names are case-sensitive, and a broken escape is a 400,
  // not a 404. Only pages carry a policy, not scripts or errors.
  const Case cases[] = {
      {"/index.html", 200, true},   {"", 200, true},           {"/hud.html/", 200, true},
      {script_path() + "?v=1", 200, false}, {"/%73plash.html", 200, true}, {"/missing.js", 404, false},
      {"/INDEX.HTML", 404, false},  {"/bad%zzescape", 400, false}, {"/trailing%", 400, false},
  };
  for (const auto& c : cases) {
    const auto r = serve_app_request(frontend_assets(), c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.csp.has_value(), c.csp) << c.path;
  }
  EXPECT_EQ(serve_app_request(frontend_assets(), script_path()).mime, "text/javascript; charset=utf-8");
}

TEST(AppScheme, PolicyKeepsItsDirectivesInOrder) {
  const auto csp = base_content_security_policy();
  EXPECT_TRUE(csp.starts_with("default-src 'self' velkor://app; style-src 'self' velkor://app 'unsafe-inline'; "
                              "img-src 'self' velkor://app asset: "))
      << csp;
  EXPECT_NE(csp.find("; script-src 'self'; connect-src 'self' velkor://app ipc: http://ipc.localhost "
                     "ws://localhost:5174 "),
            std::string::npos);
  EXPECT_TRUE(csp.ends_with("; worker-src 'self' velkor://app; frame-src http://127.0.0.1:18772 preview: "
                            "http://preview.localhost"))
      << csp;
}

TEST(AppScheme, PolicyNamesThePortsThePhoneServerUses) {
  // Port 0 is left out and the repeated 40123 is named once, so four entries give two origins in
  // the order listed.
  const std::vector<std::uint16_t> ports = {18772, 40123, 0, 40123};
  const auto csp = page_content_security_policy({}, {}, {}, ports);
  const std::string origins = "http://127.0.0.1:18772 http://127.0.0.1:40123";
  for (const char* directive : {"img-src", "connect-src", "frame-src"}) {
    const auto at = csp.find(std::string(directive) + " ");
    ASSERT_NE(at, std::string::npos) << directive;
    // frame-src is the last directive, so no semicolon follows and end is npos. The length is then
    // larger than what remains, and substr stops at the end of the policy.
    const auto end = csp.find(';', at);
    EXPECT_NE(csp.substr(at, end - at).find(origins), std::string::npos) << directive << ": " << csp;
  }
  EXPECT_TRUE(csp.ends_with("frame-src " + origins + " preview: http://preview.localhost")) << csp;
  // A page served through the scheme carries the same origins.
  const auto page = serve_app_request(frontend_assets(), "/index.html", [] { return "n"; }, ports);
  ASSERT_TRUE(page.csp);
  EXPECT_NE(page.csp->find("frame-src " + origins), std::string::npos);
}

TEST(AssetTable, DamagedStreamIsAnErrorNotGarbage) {
  const std::string text = "<html>hello</html>";
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // The size goes in as the room available and comes back as the bytes written, hence the resize
  // afterwards.
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  packed.resize(size);
  // The blob is one whole stream followed by the first half of the same stream.
  std::string blob = packed + packed.substr(0, packed.size() / 2);
  // The numbers in a row are offset, packed size and plain size. "/a.html" is right, "/b.html"
  // points at the half stream, and "/c.html" has a good stream but claims 21 bytes where the text
  // has 18.
  const GeneratedAsset rows[] = {
      {"/a.html", 0, packed.size(), text.size(), "text/html; charset=utf-8"},
      {"/b.html", packed.size(), packed.size() / 2, text.size(), "text/html; charset=utf-8"},
      {"/c.html", 0, packed.size(), text.size() + 3, "text/html; charset=utf-8"},
  };
  const AssetTable table(blob.data(), rows, {}, {});
  EXPECT_EQ(decompress(*table.find("/a.html")).value(), text);
  EXPECT_FALSE(decompress(*table.find("/b.html")).has_value());
  EXPECT_FALSE(decompress(*table.find("/c.html")).has_value());
  // The path is in the table but its bytes cannot be unpacked, so the answer is 500 and not the
  // 404 of an unknown path.
  EXPECT_EQ(serve_app_request(table, "/b.html").status, 500);
  EXPECT_FALSE(table.find("/d.html").has_value());
}

}  // namespace
}  // namespace velkor::shell::window
