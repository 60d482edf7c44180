// The browser tools through the registry's browser entry, against Debian's headless Chromium and the
// project's fixture site on two loopback ports: each tool's main path and its refusals, refs that never
// act on another document, the intercepted trusted click, the skipped steps of a script, the truncated map,
// dialogs, files, tabs, and the address guard on every request the browser makes.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "browser/shared.hpp"
#include "browser_tools/backend.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "browser_tools/definitions.hpp"
#include "browser_tools/operations.hpp"
#include "browser_tools/page_ops.hpp"
#include "net/http_client.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "private_keyring.hpp"
#include "profile_store.hpp"
#include "site_tools.hpp"
#include "support/log_capture.hpp"
#include "tools/registry.hpp"
#include "tool_calls.hpp"
#include "tools/tool_services.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace velkor::browser_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(PageTools, SignInThroughRefsAndRefsOfAnEarlierDocumentAreRefused) {
  EXPECT_TRUE(has(go("/login.html"), "Title: Sign in"));
  const std::string map = ok("browser_snapshot");
  EXPECT_TRUE(has(map, "[textbox] \"User name\"")) << map;
  EXPECT_TRUE(has(map, "[textbox] \"Password\" type=password")) << map;
  EXPECT_TRUE(has(map, "# Sign in")) << map;
  EXPECT_FALSE(has(map, "Wrong password")) << "a hidden element was mapped:\n" << map;
  const std::string user = ref_in(map, "\"User name\"");
  const std::string submit = ref_in(map, "[button] \"Sign in\"");

  EXPECT_TRUE(has(ok("browser_type", {{"ref", user}, {"text", "ada"}}), "the field now reads \"ada\""));
  const std::string typed = ok("browser_type", {{"selector", "#pass"}, {"text", "hunter2"}});
  EXPECT_TRUE(has(typed, "the field was filled and holds 7 characters")) << typed;
  EXPECT_FALSE(has(typed, "hunter2")) << typed;
  // A second snapshot keeps the numbers of the elements whose role and name held.
  EXPECT_EQ(ref_in(ok("browser_snapshot"), "\"User name\""), user);
  const std::string clicked = ok("browser_click", {{"ref", submit}});
  EXPECT_TRUE(has(clicked, "The page navigated to " + site_.url("/orders.html?user=ada"))) << clicked;
  EXPECT_TRUE(has(ok("browser_extract"), "Orders of ada Order 1001: green tea, 2 boxes"));

  // The old refs name elements of the sign-in document: refused, even after going back to a page that
  // would hand out the same numbers.
  for (const std::string& ref : {user, submit}) {
    EXPECT_TRUE(has(fails("browser_click", {{"ref", ref}}), "is stale")) << ref;
  }
  EXPECT_TRUE(has(ok("browser_back"), "Went back to " + site_.url("/login.html")));
  const std::string stale = fails("browser_type", {{"ref", user}, {"text", "x"}});
  EXPECT_TRUE(has(stale, "Ref " + user + " is stale")) << stale;
  EXPECT_TRUE(has(stale, "Take a new snapshot with browser_snapshot")) << stale;
  EXPECT_FALSE(has(eval("document.getElementById('user').value"), "x"));
  EXPECT_TRUE(has(ok("browser_forward"), "Went forward to " + site_.url("/orders.html?user=ada")));

  // A missing element and a wrong selector say what to do.
  EXPECT_TRUE(has(fails("browser_click", {{"selector", "#nowhere"}, {"effect_verify_ms", 0}}), "Element not found"));
  EXPECT_TRUE(has(fails("browser_click", {{"selector", "[["}}), "Invalid CSS selector"));
  EXPECT_TRUE(has(fails("browser_click", Json::object()), "needs selector or ref"));
}

TEST_F(PageTools, OnlyWebAddressesAreOpened) {
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "javascript:alert(1)", "chrome://settings", "data:text/html,hi",
                                "view-source:http://127.0.0.1/", "127.0.0.1/login.html"}) {
    const std::string refused = fails("browser_navigate", {{"url", url}});
    EXPECT_TRUE(refused.starts_with("Only http:, https: and about:blank addresses are opened")) << url << ": " << refused;
    EXPECT_TRUE(has(fails("browser_new_tab", {{"url", url}}), "Only http:, https:")) << url;
  }
  EXPECT_TRUE(has(ok("browser_navigate", {{"url", "about:blank"}}), "about:blank"));
  // A challenge page is named as one and left to the user.
  EXPECT_TRUE(has(go("/challenge.html"), "shows a challenge or captcha (\"Just a moment...\"). It is not solved or evaded"));
  EXPECT_FALSE(has(go("/login.html"), "captcha"));
}

// Redirects to private and metadata addresses (in any spelling) and a page's own fetch() are refused by the
// web tools' guard; the answer carries the guard's words.
TEST_F(PageTools, EveryRequestOfThePageIsHeldToTheAddressGuard) {
  for (const char* hop : {"/hop-private", "/hop-metadata-decimal", "/hop-octal"}) {
    const std::string refused = fails("browser_navigate", {{"url", site_.url(std::string(hop))}});
    EXPECT_TRUE(has(refused, "SSRF blocked")) << hop << ": " << refused;
  }
  // The refusal is reported with whichever answer comes after it.
  std::string answers = go("/fetches-metadata.html");
  answers += ok("browser_evaluate", {{"script", "return await window.outcome"}});
  EXPECT_TRUE(has(answers, "blocked"));
  answers += ok("browser_snapshot");
  EXPECT_TRUE(has(answers, "[browser] Request to http://169.254.169.254 refused: SSRF blocked")) << answers;
}

TEST_F(PageTools, ValueInputsControlledInputsAndEditorsTakeTheText) {
  go("/inputs.html");
  struct Case {
    const char* selector;
    const char* text;
    const char* reads;
  };
  const std::vector<Case> cases{
      {"#size", "Large", "\"Large\""},
      {"#date", "2026-12-31", "\"2026-12-31\""},
      {"#controlled", "Ada Lovelace", "\"Ada Lovelace\""},
      {"#editor", "new notes", "\"new notes\""},
  };
  for (const Case& c : cases) {
    const std::string typed = ok("browser_type", {{"selector", c.selector}, {"text", c.text}});
    EXPECT_TRUE(has(typed, c.reads)) << c.selector << ": " << typed;
    EXPECT_FALSE(has(typed, "no change")) << c.selector << ": " << typed;
  }
  EXPECT_EQ(eval("document.getElementById('state').textContent"), "state:Ada Lovelace");
  EXPECT_EQ(eval("document.getElementById('log').textContent"), "size=l;date=2026-12-31;");
  // The same text again changes nothing, and says so.
  EXPECT_TRUE(has(ok("browser_type", {{"selector", "#size"}, {"text", "Large"}}), "no change"));
  EXPECT_TRUE(has(fails("browser_type", {{"selector", "#size"}, {"text", "Huge"}}), "options: Small, Medium, Large"));

  const std::string map = ok("browser_snapshot");
  ok("browser_click", {{"ref", ref_in(map, "\"Gift wrap\"")}});
  ok("browser_click", {{"ref", ref_in(map, "\"Courier\"")}, {"trusted", true}});
  EXPECT_EQ(eval("document.getElementById('log').textContent"), "size=l;date=2026-12-31;gift=true;courier=true;");
  const std::string after = ok("browser_snapshot");
  EXPECT_TRUE(has(after, "[checkbox] \"Gift wrap\" checked")) << after;
  EXPECT_TRUE(has(after, "[textbox] \"Notes\" value=\"new notes\"")) << after;
}

TEST_F(PageTools, ATrustedClickNamesWhatCoversItsTargetAndTheDefaultClickIgnoresOverlays) {
  go("/overlay.html");
  const std::string map = ok("browser_snapshot");
  const std::string buy = ref_in(map, "\"Buy now\"");
  const std::string covered = fails("browser_click", {{"ref", buy}, {"trusted", true}});
  EXPECT_TRUE(has(covered, "Click not sent")) << covered;
  EXPECT_TRUE(has(covered, "<div#banner>")) << covered;
  EXPECT_EQ(eval("document.title"), "Overlay");

  ok("browser_click", {{"ref", ref_in(map, "\"Accept cookies\"")}, {"trusted", true}});
  const std::string clicked = ok("browser_click", {{"ref", buy}, {"trusted", true}, {"snapshot", false}});
  EXPECT_TRUE(has(clicked, "trusted mouse events")) << clicked;
  EXPECT_EQ(eval("document.title"), "clicked under");

  // A click that changes nothing says so, within its window.
  const std::string idle = ok("browser_click", {{"selector", "#spacer"}, {"effect_verify_ms", 300}, {"snapshot", false}});
  EXPECT_TRUE(has(idle, "no change")) << idle;
}

// A trusted press the element never heard (the browser's hit test sent it elsewhere: here the button steps
// away as the pointer arrives) is aimed and sent once more; lost twice, the click is reported as not made.
// One the page stops early was heard, and is not sent again.
TEST_F(PageTools, ATrustedPressTheElementNeverHeardIsSentAgainAndReportedWhenLostTwice) {
  go("/dodge.html?once");
  const std::string clicked = ok("browser_click", {{"ref", ref_in(ok("browser_snapshot"), "\"Dodging button\"")},
                                                   {"trusted", true}, {"snapshot", false}});
  EXPECT_TRUE(has(clicked, "trusted mouse events")) << clicked;
  EXPECT_EQ(eval("clicks.join(',')"), "clicked");

  go("/dodge.html?always");
  const std::string lost = fails("browser_click", {{"ref", ref_in(ok("browser_snapshot"), "\"Dodging button\"")},
                                                   {"trusted", true}, {"snapshot", false}});
  EXPECT_TRUE(has(lost, "heard neither press")) << lost;
  EXPECT_TRUE(has(lost, "trusted=false")) << lost;
  EXPECT_EQ(eval("clicks.join(',')"), "");

  // A page that stops the mouse press early still had it: the click is made once, not sent again.
  go("/dodge.html?stopped");
  ok("browser_click", {{"ref", ref_in(ok("browser_snapshot"), "\"Dodging button\"")}, {"trusted", true}, {"snapshot", false}});
  EXPECT_EQ(eval("clicks.join(',')"), "clicked");
}

TEST_F(PageTools, AScriptStopsAfterTheStepThatNavigatedOrFailed) {
  go("/login.html");
  const Json steps = Json::parse(ok("browser_exec", {{"script",
      "await h.fill('#user', 'ada'); await h.fill('#pass', 'hunter2'); await h.click('#submit'); "
      "await h.fill('#user', 'on the next page');"}}));
  ASSERT_EQ(steps.size(), 4U) << steps.dump();
  EXPECT_EQ(steps[0]["op"], "fill");
  EXPECT_EQ(steps[0]["success"], true);
  EXPECT_EQ(steps[2]["op"], "click");
  EXPECT_TRUE(has(steps[2]["detail"].get<std::string>(), "navigated to")) << steps.dump();
  EXPECT_EQ(steps[3]["op"], "skipped");
  EXPECT_EQ(steps[3]["success"], false);
  ok("browser_wait_for", {{"selector", "#hello"}, {"state", "visible"}});
  EXPECT_TRUE(has(ok("browser_extract"), "Orders of ada"));

  const Json failed = Json::parse(ok("browser_exec", {{"script", "await h.click('@999'); await h.scroll(100);"}}));
  ASSERT_EQ(failed.size(), 2U) << failed.dump();
  EXPECT_EQ(failed[0]["success"], false);
  EXPECT_TRUE(has(failed[0]["detail"].get<std::string>(), "take a new snapshot")) << failed.dump();
  EXPECT_EQ(failed[1]["op"], "skipped");
  EXPECT_TRUE(has(fails("browser_exec", {{"script", "await h.click("}}), "SyntaxError"));
  EXPECT_TRUE(has(fails("browser_wait_for", {{"selector", "#never"}, {"timeout_ms", 200}}), "Timed out after 200 ms"));
}

// A step's click on a link to a file begins a download, and the page stays where it is: the step says so, the
// script goes on with its next steps, and the answer tells what became of the file as a click's does.
TEST_F(PageTools, AScriptGoesOnAfterAStepWhoseClickBeganADownload) {
  go("/upload.html");  // the first page sets the download folder up
  const fs::path dir = browser_downloads_dir();
  fs::remove(dir / "report.csv");
  const std::string answer = ok("browser_exec", {{"script", "await h.click('#report'); await h.extract('#report');"}});
  const Json steps = Json::parse(answer.substr(0, answer.find('\n')));
  ASSERT_EQ(steps.size(), 2U) << answer;
  EXPECT_EQ(steps[0]["op"], "click");
  EXPECT_EQ(steps[0]["success"], true);
  EXPECT_EQ(steps[0]["detail"], "started a download: report.csv") << answer;
  EXPECT_EQ(steps[1]["op"], "extract");
  EXPECT_EQ(steps[1]["success"], true);
  EXPECT_EQ(steps[1]["detail"], "Download report") << answer;
  EXPECT_TRUE(has(answer, fmt::format("\nIt started a download: report.csv, saved as {} (8 bytes; see browser_list_downloads).",
                                      (dir / "report.csv").string())))
      << answer;
  EXPECT_EQ(slurp(dir / "report.csv"), "a,b\n1,2\n");
  EXPECT_EQ(eval("location.pathname"), "/upload.html");
}

TEST_F(PageTools, ALargePageIsMappedWithinItsBudgetAndItsShownRefsWork) {
  // A thousand rows list four times the budget; the first layout of a longer table alone can outlast the
  // call's bound on a loaded machine.
  go("/rows.html?rows=1000");
  const std::string map = ok("browser_snapshot");
  const std::string tail = map.substr(map.size() - std::min<std::size_t>(map.size(), 400));
  EXPECT_LE(map.size(), kSnapshotBudget + 600);
  EXPECT_TRUE(has(map, "… [snapshot truncated at 12000 characters")) << tail;
  EXPECT_TRUE(has(map, "Narrow it with selector=")) << tail;
  ok("browser_click", {{"ref", ref_in(map, "\"Open row 3\"")}, {"snapshot", false}});
  EXPECT_EQ(eval("location.hash"), "#r3");
  const std::string scoped = ok("browser_snapshot", {{"selector", "#rows tr:nth-child(999)"}});
  EXPECT_TRUE(has(scoped, "\"Delete 998\"")) << scoped;
  EXPECT_FALSE(has(scoped, "truncated")) << scoped;
  EXPECT_TRUE(has(ok("browser_scroll", {{"direction", "down"}, {"amount", 700}}), "now at 700px"));
}

TEST_F(PageTools, ShadowTreesSlotsAndSameOriginFramesAreMapped) {
  go("/shadow.html");
  const std::string shadow = ok("browser_snapshot");
  ok("browser_click", {{"ref", ref_in(shadow, "\"Shadow button\"")}, {"snapshot", false}});
  EXPECT_EQ(eval("document.title"), "inner clicked");
  ok("browser_click", {{"ref", ref_in(shadow, "\"Light button\"")}, {"trusted", true}, {"snapshot", false}});
  EXPECT_EQ(eval("document.title"), "slotted clicked");

  go(fmt::format("/frames.html?other={}", other_.port()));
  ok("browser_wait_for", {{"selector", "#same"}, {"state", "visible"}});
  const std::string frames = ok("browser_snapshot");
  EXPECT_TRUE(has(frames, "── 嵌套 frame：/frame_inner.html ──")) << frames;
  ok("browser_click", {{"ref", ref_in(frames, "\"Frame button\"")}, {"trusted", true}, {"snapshot", false}});
  EXPECT_EQ(eval("document.getElementById('same').contentDocument.getElementById('inside').textContent"), "Pressed inside");
}

// Elements an owner names with aria-owns are listed right after it, wherever they sit in the DOM, and only
// there: a loop of owners loses nothing and repeats nothing.
TEST_F(PageTools, OwnedElementsAreListedUnderTheirOwnerOnce) {
  go("/owns.html");
  const std::string map = ok("browser_snapshot");
  std::vector<std::string> names;
  std::istringstream lines(map);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("@")) continue;
    const auto open = line.find('"');
    names.push_back(line.substr(open + 1, line.find('"', open + 1) - open - 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Country", "Countries", "France", "Japan", "Middle", "City", "Cities", "Lyon",
                                             "Inside the loop", "Last"}))
      << map;
  ok("browser_click", {{"ref", ref_in(map, "\"Japan\"")}, {"snapshot", false}});
  EXPECT_EQ(eval("document.title"), "picked Japan");
}

// The ref of the line holding `needle` in the frame under the header of `label`.
std::string frame_ref(const std::string& map, std::string_view label, std::string_view needle) {
  const auto from = map.find(fmt::format("── 嵌套 frame：{} ──", label));
  const auto to = map.find("── frame 结束 ──", from);
  if (from != std::string::npos && to != std::string::npos) {
    std::istringstream lines(map.substr(from, to - from));
    for (std::string line; std::getline(lines, line);) {
      if (has(line, needle) && line.starts_with("@f")) return line.substr(0, line.find(' '));
    }
  }
  ADD_FAILURE() << "no frame ref for " << needle << " under " << label << " in:\n" << map;
  return "@f0:0";
}

// Frames of other origins, in the page's process (another port) or in one of their own (another host), are
// mapped under their iframe with refs of their frame, which click, type and exec act on in that frame; a ref
// taken before its frame navigated is refused, and a script keeps to one frame.
TEST_F(PageTools, FramesOfOtherOriginsAreMappedAndActedOnThroughRefsOfTheirFrame) {
  go(fmt::format("/frames.html?other={}", other_.port()));
  std::string map;
  ASSERT_TRUE(testing::wait_until([&] {
    map = ok("browser_snapshot");
    return has(map, "── 嵌套 frame：partner ──\n@f") && has(map, "── 嵌套 frame：elsewhere ──\n@f");
  }, 30s)) << map;
  EXPECT_FALSE(has(map, "未包含在上方快照中")) << map;
  const std::string partner_button = frame_ref(map, "partner", "\"Frame button\"");
  const std::string partner_note = frame_ref(map, "partner", "\"Note\"");
  const std::string away_button = frame_ref(map, "elsewhere", "\"Frame button\"");
  const std::string away_note = frame_ref(map, "elsewhere", "\"Note\"");
  EXPECT_NE(partner_button.substr(0, partner_button.find(':')), away_button.substr(0, away_button.find(':')));
  const std::string near = fmt::format("http://127.0.0.1:{}", other_.port());
  const std::string far = fmt::format("http://localhost:{}", other_.port());
  const auto heard = [&](const std::string& message) {
    return testing::wait_until([&] { return has(eval("window.messages.join('|')"), message); }, 30s);
  };

  ok("browser_click", {{"ref", partner_button}, {"snapshot", false}});
  EXPECT_TRUE(heard(near + " inside"));
  ok("browser_click", {{"ref", away_button}, {"trusted", true}, {"snapshot", false}});
  EXPECT_TRUE(heard(far + " inside"));
  EXPECT_TRUE(has(ok("browser_type", {{"ref", away_note}, {"text", "from afar"}}), "the field now reads \"from afar\""));
  EXPECT_TRUE(heard(far + " note from afar"));
  EXPECT_TRUE(has(ok("browser_type", {{"ref", partner_note}, {"text", "nearby"}}), "the field now reads \"nearby\""));
  EXPECT_TRUE(heard(near + " note nearby"));
  const std::string steps = ok("browser_exec", {{"script", fmt::format("await h.fill('{}', 'by script');", away_note)}});
  EXPECT_TRUE(has(steps, "\"success\":true")) << steps;
  EXPECT_TRUE(heard(far + " note by script"));
  EXPECT_TRUE(has(fails("browser_exec", {{"script", fmt::format("await h.click('{}'); await h.click('{}');", partner_button,
                                                                away_button)}}),
                  "a script runs in one frame"));

  // The far frame loads another document: its refs of the earlier one are refused; the other frame's hold.
  eval("document.getElementById('away').src = document.getElementById('away').src.replace('?away', '?again'); 1");
  ASSERT_TRUE(heard(far + " loaded ?again"));
  EXPECT_TRUE(has(fails("browser_click", {{"ref", away_button}, {"snapshot", false}}), "is stale")) << away_button;
  EXPECT_TRUE(has(fails("browser_type", {{"ref", away_note}, {"text", "lost"}}), "is stale")) << away_note;
  EXPECT_FALSE(has(eval("window.messages.join('|')"), "lost"));
  EXPECT_TRUE(has(fails("browser_click", {{"ref", "@f9:1"}, {"snapshot", false}}), "is stale"));
  ok("browser_click", {{"ref", partner_button}, {"snapshot", false}});
  const std::string again = ok("browser_snapshot");
  EXPECT_TRUE(has(again, away_button.substr(0, away_button.find(':') + 1))) << again;
}

// Frames inside frames of other sites are mapped three levels deep; the ones below are disclosed as not in
// the map, and only those. A trusted click does not reach into a frame inside another frame's process.
TEST_F(PageTools, NestedFramesOfOtherSitesAreMappedToTheirDepthAndTheRestDisclosed) {
  go(fmt::format("/frames.html?other={}&nest=4", other_.port()));
  std::string map;
  ASSERT_TRUE(testing::wait_until([&] {
    map = ok("browser_snapshot");
    return has(map, "未包含在上方快照中");
  }, 30s)) << map;
  EXPECT_TRUE(has(map, "── 嵌套 frame：level 4 ──")) << map;
  EXPECT_TRUE(has(map, "── 嵌套 frame：level 3 ──")) << map;
  EXPECT_TRUE(has(map, "\n⚠ 1 个 iframe（跨域/跨进程）未包含在上方快照中：level 2")) << map;
  const std::string deep = frame_ref(map, "level 3", "\"Frame button\"");
  EXPECT_TRUE(has(fails("browser_click", {{"ref", deep}, {"trusted", true}, {"snapshot", false}}),
                  "Trusted clicks reach frames the page holds itself"));
  ok("browser_click", {{"ref", deep}, {"snapshot", false}});
  const std::string after = ok("browser_snapshot");
  const std::string pressed = frame_ref(after, "level 3", "\"Pressed inside\"");
  EXPECT_EQ(pressed.substr(0, pressed.find(':')), deep.substr(0, deep.find(':'))) << after;
}

// An alert is accepted; a confirm or a prompt an action raises is dismissed and reported with its words and
// how to accept it, never as an action that may not have landed; the same action with accept_dialog accepts
// it (a prompt with the text given).
TEST_F(PageTools, ConfirmsAndPromptsAreAcceptedOnlyWhenTheActionSaysSo) {
  go("/dialogs.html");
  const auto out = [&] { return eval("document.getElementById('out').textContent"); };
  const std::string saved = ok("browser_click", {{"selector", "#alert"}, {"snapshot", false}});
  EXPECT_TRUE(has(saved, "[browser] A alert dialog was accepted: \"Saved!\"")) << saved;

  const std::string kept = ok("browser_click", {{"selector", "#wipe"}, {"snapshot", false}});
  EXPECT_TRUE(has(kept, "[browser] A confirm dialog was dismissed, so nothing it asked was agreed to: \"Delete "
                        "everything?\". To accept it, repeat this action with accept_dialog: true"))
      << kept;
  EXPECT_FALSE(has(kept, "may not have landed")) << kept;
  EXPECT_EQ(out(), "after alert");
  const std::string wiped = ok("browser_click", {{"selector", "#wipe"}, {"snapshot", false}, {"accept_dialog", true}});
  EXPECT_TRUE(has(wiped, "A confirm dialog was accepted (accept_dialog): \"Delete everything?\"")) << wiped;
  EXPECT_EQ(out(), "all deleted");

  const std::string unnamed = ok("browser_click", {{"selector", "#rename"}, {"snapshot", false}});
  EXPECT_TRUE(has(unnamed, "A prompt dialog was dismissed")) << unnamed;
  EXPECT_TRUE(has(unnamed, "accept_dialog: true and prompt_text")) << unnamed;
  EXPECT_FALSE(has(unnamed, "may not have landed")) << unnamed;
  EXPECT_EQ(out(), "all deleted");
  ok("browser_click", {{"selector", "#rename"}, {"snapshot", false}, {"accept_dialog", true}, {"prompt_text", "Ada"}});
  EXPECT_EQ(out(), "renamed Ada");
  ok("browser_click", {{"selector", "#rename"}, {"snapshot", false}, {"accept_dialog", true}});
  EXPECT_EQ(out(), "renamed untitled");

  // A script's confirm is answered the same way.
  const std::string asked = ok("browser_evaluate", {{"script", "confirm('Send the form?') ? 'sent' : 'not sent'"}});
  EXPECT_TRUE(has(asked, "not sent")) << asked;
  EXPECT_TRUE(has(asked, "A confirm dialog was dismissed")) << asked;
  EXPECT_TRUE(ok("browser_evaluate", {{"script", "confirm('Send the form?') ? 'sent' : 'not sent'"}, {"accept_dialog", true}})
                  .starts_with("sent\n"));
}

// A file the managed browser downloaded is handed to a page as any file of the user's, and so is its
// downloads folder dropped whole; the sign-ins beside it in the browser's profile stay out, also through a
// link there.
TEST_F(PageTools, ADownloadedFileIsUploadedAndTheProfilesSignInsStayOut) {
  const fs::path report = browser_downloads_dir() / "report.pdf";
  fs::create_directories(report.parent_path());
  ASSERT_TRUE(write_file_atomic(report, "%PDF"));
  const fs::path cookies = browser_profile_dir() / "Default" / "Cookies";
  fs::create_directories(cookies.parent_path());
  ASSERT_TRUE(write_file_atomic(cookies, "sqlite"));
  const fs::path link = browser_downloads_dir() / "cookies.pdf";
  fs::create_symlink(cookies, link);

  go("/upload.html");
  const std::string label = ref_in(ok("browser_snapshot"), "\"Choose a photo\"");
  ok("browser_upload_file", {{"selector", label}, {"file_path", report.string()}});
  EXPECT_EQ(eval("document.getElementById('chosen').textContent"), "chosen:report.pdf");
  for (const fs::path& path : {cookies, link}) {
    EXPECT_TRUE(has(fails("browser_upload_file", {{"selector", label}, {"file_path", path.string()}}), "protected location"))
        << path;
  }
  // The downloads folder dropped whole: not while it holds the link, and as any folder once it does not.
  const Json folder = Json::array({browser_downloads_dir().string()});
  EXPECT_TRUE(has(fails("browser_drag_files", {{"selector", "#drop"}, {"file_paths", folder}}), "its link 'cookies.pdf'"));
  fs::remove(link);
  ok("browser_drag_files", {{"selector", "#drop"}, {"file_paths", folder}});
  EXPECT_EQ(eval("document.getElementById('dropped').textContent"), "dropped:downloads");
}

TEST_F(PageTools, FilesGoInThroughALabelOrADropAndSecretsStayOut) {
  const fs::path photo = home_.home() / "photo.png";
  ASSERT_TRUE(write_file_atomic(photo, "png"));
  const fs::path key = home_.home() / ".ssh" / "id_rsa";
  fs::create_directories(key.parent_path());
  ASSERT_TRUE(write_file_atomic(key, "secret"));

  go("/upload.html");
  const std::string map = ok("browser_snapshot");
  const std::string label = ref_in(map, "\"Choose a photo\"");
  EXPECT_TRUE(has(map, label + " [button] \"Choose a photo\" type=file (file input)")) << map;
  ok("browser_upload_file", {{"selector", label}, {"file_path", photo.string()}});
  EXPECT_EQ(eval("document.getElementById('chosen').textContent"), "chosen:photo.png");
  for (const std::string& path : {key.string(), std::string("photo.png"), (home_.home() / "missing.png").string()}) {
    EXPECT_TRUE(has(fails("browser_upload_file", {{"selector", label}, {"file_path", path}}), "File not uploaded")) << path;
  }
  EXPECT_TRUE(has(fails("browser_upload_file", {{"selector", "#drop"}, {"file_path", photo.string()}}), "is not a file input"));

  ok("browser_drag_files", {{"selector", "#drop"}, {"file_paths", Json::array({photo.string()})}});
  EXPECT_EQ(eval("document.getElementById('dropped').textContent"), "dropped:photo.png");
  EXPECT_TRUE(has(fails("browser_drag_files", {{"selector", "#drop"}, {"file_paths", Json::array({key.string()})}}),
                  "protected location"));
  // A folder goes with all it holds: one that holds a hidden file, or the home itself, is not dropped.
  const fs::path project = home_.home() / "project";
  fs::create_directories(project);
  ASSERT_TRUE(write_file_atomic(project / "main.c", "int main;"));
  ASSERT_TRUE(write_file_atomic(project / ".env", "TOKEN=1"));
  for (const fs::path& folder : {project, home_.home()}) {
    const std::string refused = fails("browser_drag_files", {{"selector", "#drop"}, {"file_paths", Json::array({folder.string()})}});
    EXPECT_TRUE(has(refused, "Nothing dragged: '" + folder.string() + "' is not handed to the page")) << refused;
  }
  EXPECT_EQ(eval("document.getElementById('dropped').textContent"), "dropped:photo.png");

  const fs::path shot = home_.home() / "shots" / "page.png";
  EXPECT_TRUE(has(ok("browser_screenshot", {{"path", shot.string()}}), "Screenshot saved to " + shot.string()));
  EXPECT_TRUE(slurp(shot).starts_with("\x89PNG"));
  EXPECT_TRUE(has(fails("browser_screenshot", {{"path", "/etc/page.png"}}), "Screenshot not saved"));
  EXPECT_TRUE(has(fails("browser_screenshot", {{"path", "page.png"}}), "path must be absolute"));
}

TEST_F(PageTools, TabsPopupsHistoryKeysCookiesAndDownloads) {
  go("/upload.html");
  ok("browser_click", {{"selector", "#popup"}, {"snapshot", false}});
  std::string tabs;
  ASSERT_TRUE(testing::wait_until([&] { return has(tabs = ok("browser_list_tabs"), "[1]"); }, 30s)) << tabs;
  EXPECT_TRUE(has(tabs, "/orders.html?user=popup")) << tabs;
  const int popup = has(tabs.substr(0, tabs.find('\n')), "popup") ? 0 : 1;
  EXPECT_TRUE(has(ok("browser_switch_tab", {{"index", popup}}), "Switched to tab"));
  ok("browser_wait_for", {{"selector", "#hello"}, {"state", "visible"}});
  EXPECT_TRUE(has(ok("browser_extract"), "Orders of popup"));
  EXPECT_TRUE(has(fails("browser_switch_tab", {{"index", 7}}), "No tab [7]"));
  EXPECT_TRUE(has(ok("browser_new_tab", {{"url", site_.url("/search.html")}}), "Title: Search"));

  ok("browser_type", {{"selector", "#q"}, {"text", "tea"}});
  ok("browser_press", {{"key", "Enter"}});
  EXPECT_TRUE(has(ok("browser_snapshot"), "[link] \"green tea\""));
  EXPECT_TRUE(has(fails("browser_press", {{"key", "Hyper+x"}}), "unknown modifier"));

  go("/spa.html");
  ok("browser_click", {{"selector", "#to-about"}, {"snapshot", false}});
  EXPECT_EQ(eval("location.pathname"), "/about");
  EXPECT_TRUE(has(ok("browser_back"), "Went back to " + site_.url("/spa.html")));

  ok("browser_cookies_set", {{"name", "basket"}, {"value", "3"}});
  EXPECT_TRUE(has(ok("browser_cookies_get"), "\"name\":\"basket\",\"value\":\"3\""));

  // An address that answers with a file ends as a download into the profile's folder.
  EXPECT_TRUE(has(ok("browser_navigate", {{"url", site_.url("/report.csv")}}), "started a download: report.csv"));
  std::string downloads;
  ASSERT_TRUE(testing::wait_until([&] {
    downloads = ok("browser_list_downloads");
    return has(downloads, "- report.csv (8 bytes)") && !has(downloads, "crdownload");
  }, 30s)) << downloads;
}


// A navigation that ends in a download answers what became of the file, as the browser tells it: saved in the
// download folder (its path and size), or not saved when the browser could not write it there.
TEST_F(PageTools, ANavigationThatEndsInADownloadAnswersWhetherTheFileWasSaved) {
  go("/upload.html");  // the first page sets the download folder up
  const fs::path dir = browser_downloads_dir();
  const std::string url = site_.url("/report.csv");

  EXPECT_EQ(ok("browser_navigate", {{"url", url}}),
            fmt::format("{} started a download: report.csv, saved as {} (8 bytes; see browser_list_downloads)", url,
                        (dir / "report.csv").string()));
  EXPECT_EQ(slurp(dir / "report.csv"), "a,b\n1,2\n");

  // The folder gone and a file in its place: the browser cannot write the download anywhere.
  fs::remove_all(dir);
  std::ofstream(dir) << "not a folder";
  const std::string refused = fails("browser_navigate", {{"url", url}});
  EXPECT_EQ(refused, fmt::format("{} started a download: report.csv, but the browser did not save it (it refused, failed "
                                 "or cancelled the download; the download folder is {})",
                                 url, dir.string()));
  EXPECT_EQ(slurp(dir), "not a folder");
}

// A click on a link to a file, and a script (or a batch script's step) that clicks one or sends the page to
// one, answer what became of the download, as a navigation does: saved (its path and size), or not saved when
// the browser could not write it.
TEST_F(PageTools, AClickOrAScriptThatBeginsADownloadAnswersWhetherTheFileWasSaved) {
  go("/upload.html");  // the first page sets the download folder up
  const fs::path dir = browser_downloads_dir();
  struct Case {
    const char* how;
    const char* tool;
    Json arguments;
  };
  const std::vector<Case> cases = {
      {"a click on the link", "browser_click", {{"selector", "#report"}, {"snapshot", false}}},
      {"a script that clicks the link", "browser_evaluate", {{"script", "document.getElementById('report').click()"}}},
      {"a script that sends the page to the file", "browser_evaluate", {{"script", "location.href = '/report.csv'; 'sent'"}}},
      {"a batch script's click", "browser_exec", {{"script", "await h.click('#report');"}}},
  };
  // A file the page's own script makes: a link that asks to download it, clicked by a script.
  const Case made = {"a script that makes a file", "browser_evaluate", {{"script", "document.getElementById('blob').click()"}}};
  const std::string saved = fmt::format("It started a download: report.csv, saved as {} (8 bytes; see browser_list_downloads).",
                                        (dir / "report.csv").string());
  for (const Case& c : cases) {
    fs::remove(dir / "report.csv");
    EXPECT_TRUE(has(ok(c.tool, c.arguments), saved)) << c.how;
    EXPECT_EQ(slurp(dir / "report.csv"), "a,b\n1,2\n") << c.how;
  }
  const std::string script_made = ok(made.tool, made.arguments);
  EXPECT_TRUE(has(script_made, fmt::format("It started a download: _.._made by script_.csv, saved as {} (4 bytes; see "
                                           "browser_list_downloads).",
                                           (dir / "_.._made by script_.csv").string())))
      << script_made;
  EXPECT_EQ(slurp(dir / "_.._made by script_.csv"), "x,y\n");

  // The folder gone and a file in its place: the browser cannot write the download anywhere.
  fs::remove_all(dir);
  std::ofstream(dir) << "not a folder";
  EXPECT_TRUE(has(ok(made.tool, made.arguments), "made by script_.csv, but the browser did not save it"));
  for (const Case& c : cases) {
    const std::string answer = ok(c.tool, c.arguments);
    EXPECT_TRUE(has(answer, "It started a download: report.csv, but the browser did not save it (it refused, failed or "
                            "cancelled the download; the download folder is " + dir.string() + ")."))
        << c.how << ": " << answer;
  }
  EXPECT_EQ(slurp(dir), "not a folder");
}

// A download begun in a tab other than the one that set the download folder up is told by its file's path and
// size too, whether a click, a script or a navigation began it: in the user's browser, whose agent pages open
// in a browser context of their own, and in the managed one, whose pages share its default context.
template <class Browser>
class SecondTabDownloads : public Browser {
 protected:
  void check_told();
};

template <class Browser>
void SecondTabDownloads<Browser>::check_told() {
  auto ok = [this](std::string_view tool, Json arguments) { return this->ok(tool, std::move(arguments)); };
  auto& site = this->site_;
  ok("browser_navigate", {{"url", site.url("/upload.html")}});  // the first tab sets the download folder up
  const fs::path dir = browser_downloads_dir();
  ASSERT_TRUE(has(ok("browser_new_tab", {{"url", site.url("/upload.html")}}), "Title:"));
  const std::string saved = fmt::format("started a download: report.csv, saved as {} (8 bytes; see browser_list_downloads)",
                                        (dir / "report.csv").string());
  struct Case {
    const char* tool;
    Json arguments;
  };
  const std::vector<Case> cases = {
      {"browser_click", {{"selector", "#report"}, {"snapshot", false}}},
      {"browser_evaluate", {{"script", "document.getElementById('report').click()"}}},
      {"browser_navigate", {{"url", site.url("/report.csv")}}},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "report.csv");
    const std::string answer = ok(c.tool, c.arguments);
    EXPECT_TRUE(has(answer, saved)) << c.tool << ": " << answer;
    EXPECT_EQ(slurp(dir / "report.csv"), "a,b\n1,2\n") << c.tool;
  }
}

using UserBrowserSecondTab = SecondTabDownloads<PageTools>;
TEST_F(UserBrowserSecondTab, ADownloadIsToldByItsFilesPath) { check_told(); }
using ManagedBrowserSecondTab = SecondTabDownloads<ManagedPageTools>;
TEST_F(ManagedBrowserSecondTab, ADownloadIsToldByItsFilesPath) { check_told(); }

// Files a script makes (a blob behind <a download>) land in the profile's download folder and are listed;
// a suggested name that climbs out, hides the file or holds control characters is kept as a plain name there.
TEST_F(PageTools, ScriptMadeDownloadsLandInTheFolderUnderSafeNames) {
  go("/upload.html");
  ok("browser_click", {{"selector", "#blob"}, {"snapshot", false}});
  ok("browser_click", {{"selector", "#hidden-blob"}, {"snapshot", false}});
  std::string downloads;
  ASSERT_TRUE(testing::wait_until([&] {
    downloads = ok("browser_list_downloads");
    return has(downloads, "made by script") && has(downloads, "name.env") && !has(downloads, "crdownload");
  }, 30s)) << downloads;
  const std::string first = downloads.substr(0, downloads.find('\n'));
  ASSERT_TRUE(first.starts_with("Downloads in ") && first.ends_with(":")) << downloads;
  const fs::path dir = first.substr(13, first.size() - 14);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2U) << downloads;
  for (const std::string& name : names) {
    EXPECT_FALSE(name.starts_with('.')) << name;
    EXPECT_TRUE(std::ranges::none_of(name, [](char ch) { return static_cast<unsigned char>(ch) < 0x20; })) << name;
    EXPECT_TRUE(has(downloads, "- " + name + " (")) << downloads;
  }
  // Nothing was written beside the folder or above it.
  for (const fs::path& above : {dir.parent_path(), dir.parent_path().parent_path()}) {
    for (const auto& e : fs::directory_iterator(above)) {
      EXPECT_FALSE(has(e.path().filename().string(), "made by script")) << e.path();
      EXPECT_FALSE(has(e.path().filename().string(), "name.env")) << e.path();
    }
  }
}

// The user's profile cookies for the site reach the browser; other sites' stay behind and no value is logged.
TEST_F(PageTools, ImportedProfileCookiesReachTheBrowserAndNoValueIsLogged) {
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  write_store(home_.home() / ".config" / "chromium" / "Default" / "Cookies", 24,
              {{"127.0.0.1", "session", "", seal("127.0.0.1", "s3cret-value")},
               {".other.org", "other", "", seal(".other.org", "o1")}});
  go("/login.html");
  const std::string imported = ok("browser_import_cookies", {{"domain", "127.0.0.1"}});
  EXPECT_TRUE(has(imported, "Imported 1 cookies for 127.0.0.1 from ")) << imported;
  EXPECT_TRUE(has(ok("browser_cookies_get"), "\"name\":\"session\",\"value\":\"s3cret-value\""));
  EXPECT_TRUE(has(fails("browser_import_cookies", {{"domain", "nowhere.test"}}), "No cookies for nowhere.test"));
  EXPECT_TRUE(log.matching("s3cret-value").empty());
}

// The user's profile with a value sealed with the Secret Service's password and one with the basic key.
void write_keyring_profile(const testing::TempHome& home) {
  write_store(home.home() / ".config" / "chromium" / "Default" / "Cookies", 24,
              {{"127.0.0.1", "session", "", seal("127.0.0.1", "k3yring-sealed", kSafeStoragePassword, "v11")},
               {"127.0.0.1", "theme", "", seal("127.0.0.1", "dark")}});
}

// Values the browser sealed with the password the desktop's Secret Service keeps (v11) are imported with
// it: a real gnome-keyring in a private session bus holds it.
TEST_F(PageTools, KeyringSealedProfileCookiesAreImportedWithTheSecretServicesPassword) {
  if (!in_private_keyring(home_.data_home())) return;
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  write_keyring_profile(home_);
  go("/login.html");
  const std::string imported = ok("browser_import_cookies", {{"domain", "127.0.0.1"}});
  EXPECT_TRUE(has(imported, "Imported 2 cookies for 127.0.0.1 from ")) << imported;
  EXPECT_FALSE(has(imported, "not imported")) << imported;
  const std::string held = ok("browser_cookies_get");
  EXPECT_TRUE(has(held, "\"name\":\"session\",\"value\":\"k3yring-sealed\"")) << held;
  EXPECT_TRUE(has(held, "\"name\":\"theme\",\"value\":\"dark\"")) << held;
  EXPECT_TRUE(log.matching("k3yring-sealed").empty());
  EXPECT_TRUE(log.matching(kSafeStoragePassword).empty());
}

// Without a Secret Service the import says why the sealed values stayed behind and brings the rest.
TEST_F(PageTools, WithoutASecretServiceTheBasicSealedCookiesStillCome) {
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.root() / "no-bus").string());
  write_keyring_profile(home_);
  go("/login.html");
  const std::string imported = ok("browser_import_cookies", {{"domain", "127.0.0.1"}});
  EXPECT_TRUE(has(imported, "Imported 1 cookies for 127.0.0.1 from ")) << imported;
  EXPECT_TRUE(has(imported, "(1 not imported: they are sealed with the password the Secret Service keeps for the browser, "
                            "and the Secret Service did not answer")) << imported;
  EXPECT_TRUE(has(imported, "unlock the keyring of the desktop session and import again")) << imported;
  const std::string held = ok("browser_cookies_get");
  EXPECT_TRUE(has(held, "\"name\":\"theme\",\"value\":\"dark\"")) << held;
  EXPECT_FALSE(has(held, "k3yring-sealed")) << held;
}

// A link that opens a new tab loads its page there, a second one too while the first is still held; each
// is listed with its address, switched to and read.
TEST_F(ManagedPageTools, TabsThatLinksOpenLoadAndServeTheTabTools) {
  EXPECT_TRUE(has(go("/tab_link.html"), "Title: Links"));
  ok("browser_click", {{"selector", "#newtab"}, {"snapshot", false}});
  ok("browser_click", {{"selector", "#second"}, {"snapshot", false}});
  std::string tabs;
  ASSERT_TRUE(testing::wait_until([&] {
    tabs = ok("browser_list_tabs");
    return has(tabs, "Your orders — " + site_.url("/orders.html?user=tab")) && has(tabs, "Search — " + site_.url("/search.html"));
  }, 60s)) << tabs;
  std::istringstream lines(tabs);
  int orders = -1;
  int at = 0;
  for (std::string line; std::getline(lines, line); ++at) {
    if (has(line, "user=tab")) orders = at;
  }
  ASSERT_GE(orders, 0) << tabs;
  EXPECT_TRUE(has(ok("browser_switch_tab", {{"index", orders}}), "Switched to tab"));
  EXPECT_TRUE(has(ok("browser_extract"), "Orders of tab"));
}

// A password, a card number and a one-time code are filled and told by their length: the answer, the map
// and a script's step never carry their value, not even the form the page gave it (cut to the field's
// length, grouped in fours).
TEST_F(PageTools, SecretFieldsAreFilledAndToldByTheirLengthOnly) {
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  go("/checkout.html");
  const struct {
    const char* selector;
    const char* text;
    const char* held;  // what the field holds afterwards
  } cases[] = {
      {"#password", "s3cret-pw-2027", "s3cret-pw-20"},
      {"#card", "4111111111111111", "4111 1111 1111 1111"},
      {"#code", "482913", "482913"},
  };
  for (const auto& c : cases) {
    const std::string typed = ok("browser_type", {{"selector", c.selector}, {"text", c.text}});
    EXPECT_TRUE(has(typed, fmt::format("the field was filled and holds {} characters", std::string_view(c.held).size())))
        << c.selector << ": " << typed;
    EXPECT_FALSE(has(typed, std::string(c.held).substr(0, 6))) << c.selector << ": " << typed;
    EXPECT_EQ(eval(fmt::format("document.querySelector('{}').value", c.selector)), c.held);
  }
  EXPECT_TRUE(has(ok("browser_type", {{"selector", "#note"}, {"text", "leave at the door"}}),
                  "the field now reads \"leave at the door\""));
  const std::string map = ok("browser_snapshot");
  EXPECT_TRUE(has(map, "[textbox] \"Card number\" autocomplete=cc-number value not shown (19 characters)")) << map;
  EXPECT_TRUE(has(map, "[textbox] \"Account password\" type=password value not shown (12 characters)")) << map;
  EXPECT_TRUE(has(map, "[textbox] \"Delivery note\" value=\"leave at the door\"")) << map;
  const std::string steps = ok("browser_exec", {{"script", "await h.fill('#code', '777111');"}});
  EXPECT_TRUE(has(steps, "filled (6 characters)")) << steps;
  // Six characters or more: a shorter piece of the card number turns up in the loopback servers' port numbers.
  for (const char* secret : {"s3cret", "411111", "4111 1111", "482913", "777111"}) {
    EXPECT_FALSE(has(map + steps, secret)) << secret;
    EXPECT_TRUE(log.matching(secret).empty()) << secret;
  }
}

// Inside a pointer row its actions count by their own listeners, nested tree items under li{cursor:
// pointer} count as items of their kind, and a focusable container named only by the suggestion it holds
// is not listed beside it. The click that opens the reply answers the lines it added, not the whole map.
TEST_F(PageTools, TargetsUnderAPointerParentAreListedAndAContainerOfTargetsIsNot) {
  go("/mail.html");
  const std::string map = ok("browser_snapshot");
  // A folder is named by its own label, not by all the text of its subfolders.
  for (const char* line : {"[clickable] \"Reply\"", "[clickable] \"Forward\"", "[clickable] \"Work\"",
                           "[clickable] \"Reports\"", "[clickable] \"2026\"", "[clickable] \"Invoices\"",
                           "[clickable] \"Home\""}) {
    EXPECT_TRUE(has(map, line)) << line << " in:\n" << map;
  }
  EXPECT_FALSE(has(map, "\"Reply Forward\"")) << map;
  EXPECT_FALSE(has(map, "\"Reports 2026\"")) << map;
  std::size_t suggestions = 0;
  for (std::size_t at = map.find("\"green tea\""); at != std::string::npos; at = map.find("\"green tea\"", at + 1)) ++suggestions;
  EXPECT_EQ(suggestions, 1U) << map;

  ok("browser_click", {{"ref", ref_in(map, "\"2026\"")}, {"snapshot", false}});
  ok("browser_click", {{"ref", ref_in(map, "\"green tea\"")}, {"snapshot", false}});
  EXPECT_EQ(eval("picked.join(',')"), "2026,suggestion");
  const std::string replied = ok("browser_click", {{"ref", ref_in(map, "\"Reply\"")}});
  EXPECT_TRUE(has(replied, "Page map changes since the last map")) << replied;
  EXPECT_TRUE(has(replied, "\n+ @")) << replied;
  EXPECT_TRUE(has(replied, "[button] \"Send\"")) << replied;
  EXPECT_TRUE(has(replied, "[textbox] \"Message\"")) << replied;
  EXPECT_FALSE(has(replied, "\"Forward\"")) << "an unchanged line was sent again:\n" << replied;
  // The whole map stays browser_snapshot's.
  const std::string whole = ok("browser_snapshot");
  EXPECT_TRUE(has(whole, "\"Forward\"") && has(whole, "\"Send\"")) << whole;
}

// On a page whose map fills its budget an action answers its change in a few lines; on a new document it
// answers the map's start.
TEST_F(PageTools, AnActionOnALargePageAnswersWhatChanged) {
  go("/rows.html?rows=1000");
  const std::string map = ok("browser_snapshot");
  ASSERT_GT(map.size(), 11000U);
  const std::string clicked = ok("browser_click", {{"ref", ref_in(map, "\"Open row 3\"")}});
  EXPECT_LT(clicked.size(), 1500U) << clicked;
  EXPECT_TRUE(has(clicked, "+ Page: Rows — " + site_.url("/rows.html?rows=1000#r3"))) << clicked;
  go("/login.html");
  ok("browser_type", {{"selector", "#user"}, {"text", "ada"}});
  ok("browser_type", {{"selector", "#pass"}, {"text", "hunter2"}});
  const std::string arrived = ok("browser_click", {{"selector", "#submit"}});
  EXPECT_TRUE(has(arrived, "The page navigated to")) << arrived;
  EXPECT_TRUE(has(arrived, "Page: Your orders")) << arrived;
  EXPECT_LT(arrived.size(), 2600U) << arrived;
}

// browser_extract reads the page's reading part a user sees, past a "Skip to content" link and a hidden
// tab panel, and none of the hidden text inside it; a script's h.extract takes refs as h.click does.
TEST_F(PageTools, ExtractReadsTheVisibleReadingPartAndScriptsExtractByRef) {
  go("/reader.html");
  const std::string text = ok("browser_extract");
  EXPECT_TRUE(text.starts_with("Brewing Warm the pot first.")) << text;
  EXPECT_TRUE(has(text, "rinse the leaves out before the next brew")) << text;
  for (const char* hidden : {"Setting up", "STAFF-ONLY", "Skip to content"}) EXPECT_FALSE(has(text, hidden)) << text;
  const std::string skip = ref_in(ok("browser_snapshot"), "\"Skip to content\"");
  const Json steps = Json::parse(ok("browser_exec", {{"script", fmt::format("await h.extract('{}');", skip)}}));
  ASSERT_EQ(steps.size(), 1U) << steps.dump();
  EXPECT_EQ(steps[0]["success"], true) << steps.dump();
  EXPECT_EQ(steps[0]["detail"], "Skip to content") << steps.dump();
  const Json stale = Json::parse(ok("browser_exec", {{"script", "await h.extract('@999');"}}));
  EXPECT_TRUE(has(stale[0]["detail"].get<std::string>(), "take a new snapshot")) << stale.dump();
}

// A click the page's script took without changing the page, by selector before any map or by ref with
// trusted events, and a drop it took into its memory, are not reported as missed.
TEST_F(PageTools, AnActionThePagesScriptTookIsNotReportedAsMissed) {
  const fs::path photo = home_.home() / "photo.png";
  ASSERT_TRUE(write_file_atomic(photo, "png"));
  go("/mail.html");
  const std::string first = ok("browser_click", {{"selector", "#star"}, {"snapshot", false}});
  EXPECT_FALSE(has(first, "no change")) << first;
  const std::string trusted =
      ok("browser_click", {{"ref", ref_in(ok("browser_snapshot"), "\"Star\"")}, {"trusted", true}, {"snapshot", false}});
  EXPECT_FALSE(has(trusted, "no change")) << trusted;
  EXPECT_EQ(eval("starred"), "2");
  const std::string dropped =
      ok("browser_drag_files", {{"selector", "#drop-silent"}, {"file_paths", Json::array({photo.string()})}});
  EXPECT_FALSE(has(dropped, "no change")) << dropped;
  EXPECT_EQ(eval("dropped"), "photo.png");
}

// Pages made to cost: 40,000 labelled fields, 400 nested clickable boxes over 4 MB of text, a 2 MB query
// string, twenty frames of another origin, and an aria-owns loop between siblings. Each is mapped within
// the call's bound and the answer's budget, and the loop's elements are listed.
TEST_F(PageTools, HostilePagesAreMappedWithinTheBoundAndTheBudget) {
  std::string frames = "<!doctype html><title>Frames</title><body><button>Before the frames</button>";
  for (int i = 0; i < 20; ++i) {
    frames += fmt::format("<iframe src=\"http://127.0.0.1:{}/rows.html?rows=40&f={}\" width=300 height=100></iframe>",
                          other_.port(), i);
  }
  site_.reply("GET", "/frames-many", 200, frames + "</body>", {{"Content-Type", "text/html"}});
  site_.reply("GET", "/owns-loop", 200,
              "<!doctype html><title>Loop</title><body><div id=\"a\" aria-owns=\"b\"><button>In A</button></div>"
              "<div id=\"b\" aria-owns=\"a\"><button>In B</button></div><button>After</button></body>",
              {{"Content-Type", "text/html"}});
  // Near the longest address the browser opens (2 MB), in the part the server never sees.
  const std::string query(1900000, 'q');
  const struct {
    std::string path;
    const char* holds;
  } cases[] = {
      {"/hostile.html?labelled=40000", "[textbox] \"Field 0\""},
      {"/hostile.html?nested=4", "[clickable] \"x x x"},
      {"/login.html#" + query, "[textbox] \"User name\""},
      {"/frames-many", "[button] \"Before the frames\""},
      {"/owns-loop", "[button] \"In B\""},
  };
  for (const auto& c : cases) {
    go(c.path);
    // A page that builds itself in its own script can outlast the navigation's wait for its load on a
    // loaded machine: it is mapped once it has loaded.
    ASSERT_TRUE(testing::wait_until([&] {
      const ToolResult r = call("browser_evaluate", {{"script", "document.readyState"}});
      return r.success && has(r.output.value_or(""), "complete");
    }, 120s)) << c.path.substr(0, 40);
    std::string map;
    if (c.path == "/frames-many") {
      ASSERT_TRUE(testing::wait_until([&] { return has(map = ok("browser_snapshot"), "Open row 39"); }, 30s)) << map;
    } else {
      map = ok("browser_snapshot");
    }
    EXPECT_TRUE(has(map, c.holds)) << c.path.substr(0, 40) << ":\n" << map.substr(0, 2000);
    EXPECT_LE(map.size(), kSnapshotBudget + 700) << c.path.substr(0, 40);
  }
  const std::string loop = ok("browser_snapshot");
  EXPECT_TRUE(has(loop, "[button] \"In A\"")) << loop;
  EXPECT_TRUE(has(loop, "[button] \"After\"")) << loop;
}

TEST(FrameRefs, OnlyAFrameNumberAndAColonAfterTheMarkMakeAFrameRef) {
  const struct {
    const char* target;
    std::optional<std::size_t> frame;
  } cases[] = {
      {"@f2:5", 2},  {"@f1:e0", 1},         {"@f12:", 12},       {"@f007:1", 7},      {"@f999999:1", 999999},
      {"@5", {}},    {"@e3", {}},           {"@f:5", {}},        {"@f0:5", {}},       {"@f1234567:1", {}},
      {"@f2", {}},   {"@f2-5", {}},         {"#submit", {}},     {"", {}},            {"f2:5", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_ref_number(c.target), c.frame) << c.target;
}

TEST(BrowserDefinitions, ARegistryWithTheBackendOffersEveryBuiltToolAndNoOther) {
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  auto slot = std::make_shared<browser::shared::SharedClient>();
  CookieVault vault;
  services->browser_tools = make_browser_family({.slot = slot, .vault = &vault});
  const tools::ToolRegistry registry(services);
  std::vector<std::string> offered;
  for (const auto& d : registry.get_desktop_schemas()) {
    if (d.function.name.starts_with("browser_")) offered.push_back(d.function.name);
  }
  std::vector<std::string> built;
  for (const auto& d : browser_tool_schemas()) {
    if (find_operation(d.function.name)->built) built.push_back(d.function.name);
  }
  EXPECT_EQ(offered, built);
  EXPECT_EQ(built.size(), 23U);
}

// The user's own browser window is closed and opened again (on another port, as the platform reopens it):
// the next call follows it there and carries out what it was asked, on a page of the new window; the pages
// of the window that went are not taken for the call's page.
class ReopenedWindowTools : public SiteTools {
 protected:
  ReopenedWindowTools() {
    open(fmt::format("http://127.0.0.1:{}", window_->port()));
    env_.set("VELKOR_BROWSER_EXE_PATH", fs::read_symlink(fmt::format("/proc/{}/exe", window_->pid())).string());
    env_.set("VELKOR_BROWSER_NAME", "店铺窗口");
    env_.set("VELKOR_BROWSER_USER_DATA_DIR", profile_.string());
  }
  ~ReopenedWindowTools() override {
    close_browser();
    registry_.reset();
  }
  void reopen() {
    const pid_t gone = window_->pid();
    window_->kill9();
    window_.reset();
    ASSERT_TRUE(testing::wait_until([&] { return !fs::exists(fmt::format("/proc/{}", gone)); }));
    window_ = std::make_unique<testing::HeadlessChromium>(testing::ChromiumOptions{.profile = profile_});
  }

  testing::TempDir dir_;
  fs::path profile_ = dir_ / "window-profile";
  std::unique_ptr<testing::HeadlessChromium> window_ =
      std::make_unique<testing::HeadlessChromium>(testing::ChromiumOptions{.profile = profile_});
};

TEST_F(ReopenedWindowTools, ACallAfterTheWindowWasReopenedActsInTheNewWindow) {
  EXPECT_TRUE(has(go("/login.html"), "Title: Sign in"));
  const std::uint16_t first = window_->port();
  reopen();
  ASSERT_NE(window_->port(), first);
  for (const auto& [tool, arguments, answered] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"browser_navigate", {{"url", site_.url("/orders.html?user=ada")}}, "Title: Your orders"},
           {"browser_extract", Json::object(), "Orders of ada"}}) {
    EXPECT_TRUE(has(ok(tool, arguments), answered)) << tool;
  }
}

}  // namespace
}  // namespace velkor::browser_tools
