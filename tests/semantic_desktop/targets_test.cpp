// The desktop target catalogue over real X11 windows: a scripted platform hook maps the test windows the
// X11 layer lists to fake applications. Listing and paging, the bounded tables, binding (choice page,
// launch, activation), bound and saved scopes, and the catalogue of this platform's own hooks.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "desktop/linux_window.hpp"
#include "fake_adapter.hpp"
#include "listed_windows.hpp"
#include "semantic_desktop/entry.hpp"
#include "semantic_desktop/registered_apps.hpp"
#include "semantic_desktop/targets.hpp"
#include "support/fake_clock.hpp"
#include "support/x_display.hpp"
#include "tools/registry.hpp"

namespace velkor::semantic_desktop {
namespace {

using testing::FakeAdapter;
using testing::FakeSource;
using testing::RefusingExecutor;
using velkor::testing::FakeClock;
using velkor::testing::TestWindow;

// Windows whose title starts with a prefix belong to that prefix's application.
class ScriptedPlatform final : public TargetPlatform {
 public:
  // Tried in order and without stopping at the first hit, so overlapping prefixes would list one
  // window under two applications. Each test picks prefixes of its own, since the display is
  // shared.
  std::vector<std::pair<std::string, Application>> prefixes;
  std::vector<Application> installed;
  // While this is unset a launch fails. A test that sets it decides what launching reports, which
  // is separate from whether a window ever appears.
  std::function<TargetResult<void>(std::string_view)> on_launch;
  mutable std::atomic<int> launches{0};

  std::vector<std::pair<Application, Window>> resolve_windows(const Json& records) const override {
    std::vector<std::pair<Application, Window>> out;
    for (const Json& r : records) {
      const auto title = r.value("title", std::string());
      for (const auto& [prefix, app] : prefixes) {
        if (!title.starts_with(prefix)) continue;
        // The handle is narrowed to 32 signed bits, the form the tests compare against, and a
        // record without a process id counts as pid 0.
        out.emplace_back(app, Window{.app_id = app.id, .title = title,
                                     .hwnd = static_cast<std::int32_t>(r.at("hwnd").get<std::int64_t>()),
                                     .pid = r.value("process_id", std::uint32_t{0})});
      }
    }
    return out;
  }
  std::vector<Application> installed_applications() const override { return installed; }
  TargetResult<void> launch(std::string_view entry) const override {
    ++launches;
    return on_launch ? on_launch(entry) : std::unexpected(std::string("no launch scripted"));
  }
};

// A target service on the X display with scripted applications. The state is installed on handle,
// so the TargetService values made by service() are views that share its snapshots and bindings. A
// clock passed in is kept by pointer and must be declared before the Catalogue.
struct Catalogue {
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  tools::DesktopTargetService handle{tools::DesktopClient()};
  explicit Catalogue(const Clock* clock = nullptr) {
    velkor::testing::shared_x_display();
    // The empty display leaves the real listing and activation in use, which is why the X display
    // is brought up first. The platform stays shared with the test, so prefixes and installed
    // applications can be filled in later.
    install_target_state(handle, TargetOptions{.platform = platform, .display = {}, .clock = clock, .own_pid = 0});
  }
  TargetService service() const { return TargetService(handle); }
};

// The service takes an optional owner. These two play separate runs; the case without an owner is
// covered by the last test.
const std::optional<std::string> kRun1 = "run-1";
const std::optional<std::string> kRun2 = "run-2";

// Flattens a page to its titles in page order, across applications. Missing keys throw through
// at(), so a malformed page fails the test instead of looking empty.
std::vector<std::string> window_titles(const Json& page) {
  std::vector<std::string> out;
  for (const Json& app : page.at("applications")) {
    for (const Json& w : app.at("windows")) out.push_back(w.at("title").get<std::string>());
  }
  return out;
}

// ---- references and the pure catalogue ----

TEST(TargetReferences, AreStableLowercaseHashesOfTheIdAndOfTheWindowIdentity) {
  const auto ref = app_reference("org.notes");
  EXPECT_EQ(ref, app_reference("org.notes"));
  // Four characters of "app:" and sixteen hex digits. The digit check starts at index 4 because
  // the prefix itself contains letters outside the hex range.
  ASSERT_EQ(ref.size(), 4 + 16);
  EXPECT_TRUE(ref.starts_with("app:"));
  EXPECT_EQ(ref.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(ref, app_reference("org.Notes"));
  const Window w{.app_id = "a", .title = "x", .hwnd = -5, .pid = 7};
  // The identity is application, pid and handle joined with bars: "a|7|-5". Leaving the title out
  // keeps a reference valid when a window is renamed, for example when another document is opened
  // in it.
  EXPECT_EQ(window_reference(w), "window:" + target_hash("a|7|-5"));
  Window retitled = w;
  retitled.title = "y";
  EXPECT_EQ(window_reference(retitled), window_reference(w)) << "the title is not part of the identity";
  // Trimming covers Unicode spaces too, here the ideographic space U+3000, and the case is folded.
  EXPECT_EQ(normalized_query("  Notes\u3000"), "notes");
}

// Builds the two maps as the service would, keyed by reference. Rows therefore follow the order of
// the hashed references and not the order of apps, so tests must find an application by its id.
// The own pid is fixed at 4242.
CatalogSnapshot snapshot_of(const std::vector<Application>& apps, const std::vector<Window>& windows,
                            std::string_view query) {
  std::map<std::string, Application> by_ref;
  for (const auto& a : apps) by_ref.emplace(app_reference(a.id), a);
  std::map<std::string, Window> by_window;
  for (const auto& w : windows) by_window.emplace(window_reference(w), w);
  return catalog_snapshot(by_ref, by_window, normalized_query(query), 4242);
}

TEST(CatalogSnapshot, MatchesNamesIdsReferencesAndTitlesAndSortsWindowsByTitle) {
  const Application notes{.id = "org.notes", .name = "Notes", .launch = std::nullopt};
  const Application mail{.id = "org.mail", .name = "Mail", .launch = "mail-entry"};
  // Given as application, title, handle, pid. The third window has the own pid 4242, and that one
  // window marks the whole application as self: the rows with pid 10 are expected to say so too.
  const std::vector<Window> windows = {{"org.notes", "b", 1, 10}, {"org.notes", "A", 2, 10}, {"org.notes", "a", 3, 4242}};
  const auto all = snapshot_of({notes, mail}, windows, "");
  EXPECT_EQ(all.application_count, 2u);
  std::vector<std::string> titles;
  for (const auto& row : all.rows) {
    if (row.app_id == "org.notes") {
      titles.push_back(row.title);
      EXPECT_EQ(row.window_count, 3u);
      EXPECT_TRUE(row.is_self);
    } else {
      EXPECT_FALSE(row.window_ref) << "an application without windows has one row without a window";
      EXPECT_EQ(row.window_count, 0u);
    }
  }
  // The windows went in as b, A, a, so this order comes from sorting.
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "a", "b"}));

  // A query that hits the application's name, id or reference brings all its windows; one that
  // hits just a title brings that window alone. "b" occurs in neither application's name or id, so
  // a single row remains.
  const auto by_title = snapshot_of({notes, mail}, windows, " B ");
  ASSERT_EQ(by_title.rows.size(), 1u) << "only the window whose title holds the query; mail does not match";
  EXPECT_EQ(by_title.rows[0].title, "b");
  EXPECT_EQ(by_title.rows[0].window_count, 3u) << "all windows are counted, not only the matching ones";
  EXPECT_EQ(snapshot_of({notes, mail}, windows, app_reference("org.notes")).rows.size(), 3u);
  EXPECT_TRUE(snapshot_of({notes, mail}, windows, "zzz").rows.empty());
  // Mail has no window, yet it matches by name and gives its one row without a window.
  EXPECT_EQ(snapshot_of({notes, mail}, windows, "MAIL").rows.size(), 1u);
}

TEST(CatalogPage, PagesOfTwentyRowsWithinTheByteBudgetSplittingAnApplicationAcrossPages) {
  std::vector<Application> apps;
  for (int i = 0; i < 45; ++i) apps.push_back({.id = "app" + std::to_string(100 + i), .name = "n", .launch = std::nullopt});
  const auto many = snapshot_of(apps, {}, "");
  std::vector<Json> next;
  // 45 rows make pages of 20, 20 and 5, so the cursors run 20, 40, null. The target count is the
  // total and stays 45 on all three.
  for (const std::uint64_t cursor : {0u, 20u, 40u}) {
    const auto page = catalog_page(many, cursor);
    ASSERT_TRUE(page) << page.error();
    next.push_back(page->at("next_cursor"));
    EXPECT_EQ(page->at("target_count"), 45);
  }
  EXPECT_EQ(next, (std::vector<Json>{20, 40, nullptr}));
  // A cursor equal to the row count is a valid empty page; one more is an error.
  EXPECT_EQ(catalog_page(many, 45)->at("applications"), Json::array());
  EXPECT_EQ(catalog_page(many, 46).error(), kPageCursorInvalid);

  // One application with thirty windows whose titles (120 characters of three bytes each) fill the byte
  // budget before twenty rows.
  std::string long_title;
  // 117 characters of three bytes plus a three-digit number give 120 characters, short enough not
  // to be cut, and 354 bytes. Twenty such titles would take 7080 bytes before any other field is
  // added.
  for (int i = 0; i < 117; ++i) long_title += "字";
  const std::vector<Application> wide = {{.id = "org.wide", .name = "Wide", .launch = "x"}};
  std::vector<Window> wide_windows;
  // The numbers 100 to 129 all have three digits, so sorting by title keeps the order of creation.
  // The check on wide_windows[shown] below depends on that.
  for (int i = 0; i < 30; ++i) wide_windows.push_back({wide[0].id, std::to_string(100 + i) + long_title, i + 1, 1});
  const auto split = snapshot_of(wide, wide_windows, "");
  const auto first = catalog_page(split, 0);
  ASSERT_TRUE(first);
  EXPECT_LE(dump_compact(*first).size(), kPageByteBudget);
  const auto shown = window_titles(*first).size();
  ASSERT_LT(shown, 20u) << "the budget, not the row count, ends this page";
  // The cursor counts rows, not applications: with all windows in one application, the next page
  // starts at the first window that did not fit.
  EXPECT_EQ(first->at("next_cursor"), shown);
  const auto second = catalog_page(split, shown);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("applications")[0]["app_ref"], first->at("applications")[0]["app_ref"])
      << "the application shows up again at the top of the next page";
  EXPECT_EQ(window_titles(*second)[0], wide_windows[shown].title);

  // A single row beyond the budget fails only as a page's first row.
  std::vector<Application> huge = {{.id = "a", .name = "a", .launch = std::nullopt}};
  auto over = snapshot_of(huge, {}, "");
  // The fields are overwritten in the finished snapshot because a real reference has just 20
  // characters; no catalogue built the normal way would give a row this large.
  over.rows[0].name = std::string(96, 'n');
  over.rows[0].app_id = std::string(256, 'i');
  over.rows[0].app_ref = std::string(7000, 'r');
  EXPECT_EQ(catalog_page(over, 0).error(), kEntryOverBudget);
  // With a small row in front, the page ends before the large one and offers cursor 1. Failing at
  // once would withhold rows that do fit, while an empty page would leave the caller at the same
  // cursor for good.
  over.rows.insert(over.rows.begin(), snapshot_of(huge, {}, "").rows[0]);
  const auto cut = catalog_page(over, 0);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->at("next_cursor"), 1);
}

TEST(CatalogPage, LongIdsAreNullNamesAndTitlesAreCutByCharacters) {
  const std::string id(257, 'i');
  // The id has 257 characters, the name 100 and the title below 130. An id is replaced by null as
  // a whole, since a shortened id would name something else, while names and titles are merely
  // cut, to 96 and 120.
  const Application app{.id = id, .name = std::string(100, 'n'), .launch = "entry"};
  const auto page = catalog_page(snapshot_of({app}, {{id, std::string(130, 'x'), 1, 1}}, ""), 0);
  ASSERT_TRUE(page);
  const Json& a = page->at("applications")[0];
  EXPECT_EQ(a["app_id"], nullptr);
  EXPECT_EQ(a["app_ref"], app_reference(id)) << "the reference still comes from the whole id";
  EXPECT_EQ(a["name"].get<std::string>().size(), 96u);
  // The launch reference repeats the application's reference and appears because a launch entry
  // exists; the entry text itself is not what the page gives out.
  EXPECT_EQ(a["launch_ref"], a["app_ref"]);
  EXPECT_EQ(a["windows"][0]["title"].get<std::string>().size(), 120u);
  // Index 1 is right after the opening brace, so app_ref is the first key.
  EXPECT_EQ(dump_compact(page->at("applications")[0]).find("\"app_ref\""), 1u) << "keys keep their order";
}

TEST(ChooseWindow, SelectedWindowsByIdentityTitlesExactlyAndSavedWindowIds) {
  const Window a{"app", "Doc", 1, 5};
  const Window b{"app", "doc", 2, 5};
  // The selected window carries an old title but the same application, pid and handle, so the
  // current one is returned, title included. With pid 6 the handle and the title still agree, yet
  // it counts as gone: a handle may have passed to another process.
  EXPECT_EQ(std::get<Window>(*choose_window({a, b}, Window{"app", "renamed", 1, 5}, std::nullopt)), a);
  EXPECT_EQ(choose_window({a, b}, Window{"app", "Doc", 1, 6}, std::nullopt).error(), kSelectedWindowGone);
  // Two candidates and nothing to choose by is a result of its own kind, not an error, so that the
  // caller can offer a choice.
  EXPECT_TRUE(std::holds_alternative<Ambiguous>(*choose_window({a, b}, std::nullopt, std::nullopt)));
  // Titles are compared exactly, case included: "doc" picks b although a is "Doc", and "DOC"
  // matches neither.
  EXPECT_EQ(std::get<Window>(*choose_window({a, b}, std::nullopt, "doc")), b);
  EXPECT_EQ(choose_window({a, b}, std::nullopt, "DOC").error(), kNoMatchingWindow);
  SemanticLocator saved{.app_id = "app", .window_id = "axw:1", .window_title = "Doc"};
  // The saved title is "Doc" and the remaining window is "doc". With a single candidate there is
  // nothing to confuse, so a changed title does not matter.
  EXPECT_EQ(std::get<Window>(*choose_saved_window({b}, saved)), b) << "one window is taken whatever its title";
  EXPECT_EQ(std::get<Window>(*choose_saved_window({a, b}, saved)), a) << "two fall back to the exact title";
}

TEST(WindowSelectionPage, SortsAndBoundsTheOfferedWindows) {
  std::vector<std::pair<std::string, std::string>> offered;
  // 25 windows against a page of 20: the count still gives 25, the flag says that more exist, and
  // list_query hands back the reference with which the full list can be asked for.
  for (int i = 0; i < 25; ++i) offered.emplace_back("window:" + std::to_string(i), i % 2 ? "b" : "A");
  const auto page = window_selection_page("app:1", offered);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->at("status"), "needs_window_selection");
  EXPECT_EQ(page->at("windows").size(), 20u);
  EXPECT_EQ(page->at("window_count"), 25);
  EXPECT_EQ(page->at("has_more_windows"), true);
  EXPECT_EQ(page->at("list_query"), "app:1");
  EXPECT_EQ(page->at("windows")[0]["title"], "A");
  EXPECT_EQ(page->at("hint"), kWindowSelectionHint);
}

// ---- the service over real windows ----

TEST(TargetService, ListsRealWindowsUnderANormalisedKeyPerOwner) {
  Catalogue c;
  // The same id comes once from the open windows, without a launch entry, and once from the
  // installed list with another name. The two merge into one application that takes name and
  // launch entry from the installed one.
  c.platform->prefixes = {{"tl-notes", {.id = "org.notes", .name = "Notes", .launch = std::nullopt}}};
  c.platform->installed = {{.id = "org.notes", .name = "Registered Notes", .launch = "notes-entry"}};
  TestWindow one("tl-notes one", 10, 10, 120, 80);
  ASSERT_TRUE(testing::listed_with_title(one.id(), "tl-notes one"));
  TestWindow two("tl-notes two", 200, 10, 120, 80);
  ASSERT_TRUE(testing::listed_with_title(two.id(), "tl-notes two"));
  const auto svc = c.service();
  // Cursor 0 takes a new snapshot and stores it under the owner and the normalised query. A later
  // cursor reads from that snapshot, so paging stays consistent while windows come and go.
  const auto page = svc.list(kRun1, "  Notes ", 0);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->at("applications").size(), 1u);
  EXPECT_EQ(page->at("applications")[0]["name"], "Registered Notes") << "the registered entry wins";
  EXPECT_EQ(page->at("applications")[0]["launch_ref"], app_reference("org.notes"));
  EXPECT_EQ(window_titles(*page), (std::vector<std::string>{"tl-notes one", "tl-notes two"}));
  EXPECT_EQ(page->at("next_cursor"), nullptr);

  const auto later = svc.list(kRun1, "notes", 1);
  ASSERT_TRUE(later) << "the same normalised query pages the same snapshot";
  EXPECT_EQ(window_titles(*later), (std::vector<std::string>{"tl-notes two"}));
  // A cursor past 0 without a stored snapshot is stale; no new one is taken, since the cursor
  // would point into a different list. With a snapshot present, cursor 3 on two rows is an invalid
  // cursor instead.
  EXPECT_EQ(svc.list(kRun1, "notes app", 1).error(), kSnapshotStale);
  EXPECT_EQ(svc.list(kRun2, "notes", 1).error(), kSnapshotStale) << "another owner";
  EXPECT_EQ(svc.list(kRun1, "notes", 3).error(), kPageCursorInvalid);

  // The 33rd key empties the snapshot cache; an existing key is only replaced.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(svc.list(kRun1, "q" + std::to_string(i), 0));
  ASSERT_TRUE(svc.list(kRun1, "notes", 0));
  EXPECT_TRUE(svc.list(kRun1, "notes", 1)) << "32 keys: nothing emptied";
  // A new key, number 33, drops the whole cache, not just the oldest entry, so the next page of
  // "notes" has to start again from cursor 0.
  ASSERT_TRUE(svc.list(kRun1, "one more", 0));
  EXPECT_EQ(svc.list(kRun1, "notes", 1).error(), kSnapshotStale);
}

TEST(TargetService, BindOffersAChoiceThenBindsAndTheTableEmptiesAtThe257thBinding) {
  Catalogue c;
  c.platform->prefixes = {{"tb-doc", {.id = "org.doc", .name = "Doc", .launch = std::nullopt}}};
  TestWindow one("tb-doc one", 10, 200, 120, 80);
  ASSERT_TRUE(testing::listed_with_title(one.id(), "tb-doc one"));
  TestWindow two("tb-doc two", 200, 200, 120, 80);
  ASSERT_TRUE(testing::listed_with_title(two.id(), "tb-doc two"));
  const auto svc = c.service();
  ASSERT_TRUE(svc.list(kRun1, "", 0));
  const auto app_ref = app_reference("org.doc");
  EXPECT_EQ(svc.bind_with_delivery(kRun1, "app:0000", std::nullopt, DeliveryMode::Background).error(), kUnknownAppRef);
  EXPECT_EQ(svc.bind_with_delivery(kRun1, app_ref, "window:0", DeliveryMode::Background).error(), kUnknownWindowRef);

  // Two windows and no window_ref lead to a choice page, which counts as success. No binding is
  // stored for it, as the count further down shows.
  const auto choice = svc.bind_with_delivery(kRun1, app_ref, std::nullopt, DeliveryMode::Background);
  ASSERT_TRUE(choice) << choice.error();
  ASSERT_EQ(choice->at("status"), "needs_window_selection");
  ASSERT_EQ(choice->at("windows").size(), 2u);
  // The offered windows are sorted by title, so index 1 is "tb-doc two".
  const auto window_ref = choice->at("windows")[1]["window_ref"].get<std::string>();
  const auto bound = svc.bind_with_delivery(kRun1, app_ref, window_ref, DeliveryMode::Foreground);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(dump_compact(*bound).substr(0, 17), R"({"status":"bound")");
  const auto token = bound->at("target_token").get<std::string>();
  // Seven characters of "target:" and 32 more.
  EXPECT_EQ(token.size(), 7u + 32u);
  EXPECT_EQ(bound->at("target"), Json::parse(R"({"app_id":"org.doc","window_title":"tb-doc two"})"));
  // Activation takes effect in the X server some time after the call, so the foreground is polled.
  EXPECT_TRUE(velkor::testing::wait_until([&] {
    const auto fg = desktop::foreground_hwnd();
    return fg && fg->at("result").at("hwnd") == two.id();
  })) << "a foreground bind activates the chosen window";

  // The mode given with the read counts, not the one of the bind: bound with Foreground, the scope
  // says Auto. There is no launch reference because the application has no launch entry.
  const auto scope = svc.bound_scope(kRun1, token, DeliveryMode::Auto);
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(scope->scope.window_handle, static_cast<std::int32_t>(two.id()));
  EXPECT_EQ(scope->scope.app_id, "org.doc");
  EXPECT_EQ(scope->scope.delivery_mode, DeliveryMode::Auto);
  EXPECT_FALSE(scope->launch_ref);
  EXPECT_EQ(svc.bound_scope(kRun2, token, DeliveryMode::Auto).error(), kTokenOfOtherOwner);

  // i runs from 1 to 255, which with the first binding makes 256. Background is used so that the
  // loop does not activate the window each time.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(svc.bind_with_delivery(kRun1, app_ref, window_ref, DeliveryMode::Background));
  EXPECT_TRUE(svc.bound_scope(kRun1, token, DeliveryMode::Auto)) << "256 bindings: the first still holds";
  // Binding 257 empties the table and is then stored itself, so the first token becomes unknown
  // while the newest one works.
  const auto last = svc.bind_with_delivery(kRun1, app_ref, window_ref, DeliveryMode::Background);
  ASSERT_TRUE(last);
  EXPECT_EQ(svc.bound_scope(kRun1, token, DeliveryMode::Auto).error(), kUnknownTargetToken);
  EXPECT_TRUE(svc.bound_scope(kRun1, last->at("target_token").get<std::string>(), DeliveryMode::Auto));

  // The token remains in the table after its window has closed. bound_scope looks the window up
  // again at each call and reports it as gone, an error distinct from an unknown token, so the
  // caller knows to bind anew.
  two.log().send("exit");
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    const auto gone = svc.bound_scope(kRun1, last->at("target_token").get<std::string>(), DeliveryMode::Auto);
    return !gone && gone.error() == kBoundWindowGone;
  }));
}

// Sleeps on a fake clock; the fourth sleep (one second in) is when the launched window shows up.
class LaunchClock final : public Clock {
 public:
  std::function<void()> at_one_second;
  Steady::time_point now() const override { return fake.now(); }
  Wall::time_point wall_now() const override { return fake.wall_now(); }
  // Sleeping just advances the fake clock, so the test takes no real waiting time. The comparison
  // is exact: four steps of a quarter second add up to one second, but a step length that skips
  // this sum would never call the hook.
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const override {
    fake.sleep_for(d, stop);
    if (fake.total_slept() == std::chrono::seconds(1) && at_one_second) at_one_second();
    return true;
  }
  FakeClock fake;
};

TEST(TargetService, ALaunchedApplicationIsWaitedForUntilItsWindowAppears) {
  // Declared before the Catalogue, which keeps a pointer to it.
  LaunchClock clock;
  Catalogue c(&clock);
  const Application late{.id = "org.late", .name = "Late", .launch = "late-entry"};
  c.platform->prefixes = {{"tla-late", late}};
  // Three cases: Late opens a window after its launch, Never launches but shows none, and Fixed is
  // known without any launch entry.
  c.platform->installed = {late, {.id = "org.never", .name = "Never", .launch = "never-entry"},
                           {.id = "org.fixed", .name = "Fixed", .launch = std::nullopt}};
  // Reports success without opening anything. A successful launch does not mean that a window
  // exists, hence the waiting.
  c.platform->on_launch = [](std::string_view) -> TargetResult<void> { return {}; };
  // Held in an optional because the window is created inside the hook but must stay open until the
  // bind and its checks are done.
  std::optional<TestWindow> window;
  clock.at_one_second = [&] {
    window.emplace("tla-late main", 300, 300, 100, 80);
    // The hook returns once the window is listed, so the service's next look after this sleep
    // finds it and the slept time comes out at exactly one second.
    ASSERT_TRUE(testing::listed_with_title(window->id(), "tla-late main"));
  };
  const auto svc = c.service();
  ASSERT_TRUE(svc.list(kRun1, "", 0));
  // Refused without waiting: the total checked after the next bind is exactly one second, so
  // nothing was slept here.
  EXPECT_EQ(svc.bind_with_delivery(kRun1, app_reference("org.fixed"), std::nullopt, DeliveryMode::Auto).error(),
            kNotRunningNoLaunch);
  const auto bound = svc.bind_with_delivery(kRun1, app_reference("org.late"), std::nullopt, DeliveryMode::Auto);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(clock.fake.total_slept(), std::chrono::seconds(1)) << "the waiting stops at the first window";
  EXPECT_EQ(bound->at("target").at("launch_ref"), app_reference("org.late"));

  clock.at_one_second = nullptr;
  const auto before = clock.fake.total_slept();
  EXPECT_EQ(svc.bind_with_delivery(kRun1, app_reference("org.never"), std::nullopt, DeliveryMode::Auto).error(),
            kNoMatchingWindow);
  // The waiting gives up after 30 steps. At a quarter second each that is 7.5 seconds, measured
  // from the time already spent on Late.
  EXPECT_EQ(clock.fake.total_slept() - before, 30 * kLaunchWaitStep);
}

TEST(TargetService, SavedAndVerificationScopesFindTheWindowAgain) {
  Catalogue c;
  c.platform->prefixes = {{"ts-ed", {.id = "org.ed", .name = "Ed", .launch = std::nullopt}}};
  c.platform->installed = {{.id = "org.ed", .name = "Ed", .launch = std::nullopt}};
  const auto svc = c.service();
  const SemanticLocator saved{.app_id = "org.ed", .window_id = "w", .window_title = "ts-ed b"};
  // No window is open yet, and the three refusals differ by what is known: no launch reference
  // given, one that names no application, and one whose application has no launch entry.
  EXPECT_EQ(svc.ensure_saved_scope(kRun1, saved, std::nullopt, DeliveryMode::Auto).error(), kSavedNotRunning);
  EXPECT_EQ(svc.ensure_saved_scope(kRun1, saved, "app:0", DeliveryMode::Auto).error(), kSavedLaunchRefGone);
  EXPECT_EQ(svc.ensure_saved_scope(kRun1, saved, app_reference("org.ed"), DeliveryMode::Auto).error(), kNoLaunchEntry);
  // For verification a missing window is an answer, not an error: the result holds an empty
  // optional, which lets a caller confirm that a window has closed.
  EXPECT_EQ(svc.verification_scope("org.ed", std::nullopt, std::nullopt).value(), std::nullopt);

  TestWindow a("ts-ed a", 10, 400, 100, 80);
  ASSERT_TRUE(testing::listed_with_title(a.id(), "ts-ed a"));
  TestWindow b("ts-ed b", 200, 400, 100, 80);
  ASSERT_TRUE(testing::listed_with_title(b.id(), "ts-ed b"));
  // Two windows are open and the exact title picks b. The service also remembers the identity of
  // the chosen window for this locator, which the last part of the test relies on.
  const auto scope = svc.ensure_saved_scope(kRun1, saved, std::nullopt, DeliveryMode::Auto);
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(scope->window_handle, static_cast<std::int32_t>(b.id()));
  // Two candidates and no title: verification refuses to guess.
  EXPECT_EQ(svc.verification_scope("org.ed", std::nullopt, std::nullopt).error(), kVerificationNeedsExact);
  EXPECT_EQ(svc.verification_scope("org.ed", std::nullopt, "ts-ed c").value(), std::nullopt)
      << "no window of that title: the window is not there";
  // The same missing title is an error once a window id is given. The id says that a particular
  // window is meant, which may just have been renamed, so its absence cannot be concluded.
  EXPECT_EQ(svc.verification_scope("org.ed", "w", "ts-ed c").error(), kVerificationTitleUnresolved);
  const auto verify = svc.verification_scope("org.ed", std::nullopt, "ts-ed a");
  // Two layers: the lookup succeeded, and it found a window.
  ASSERT_TRUE(verify && *verify);
  EXPECT_EQ((*verify)->window_handle, static_cast<std::int32_t>(a.id()));
  EXPECT_EQ((*verify)->delivery_mode, DeliveryMode::Auto);
  b.log().send("title ts-ed a");
  // First the window's own process confirms the new title, then the window list must show it.
  // Without the second wait the lookup below could still see the old title.
  ASSERT_TRUE(b.log().wait_line([](const std::string& l) { return l.starts_with("titled"); }));
  ASSERT_TRUE(testing::listed_with_title(b.id(), "ts-ed a"));
  EXPECT_EQ(svc.verification_scope("org.ed", std::nullopt, "ts-ed a").error(), kVerificationAmbiguous);
  // No window is called "ts-ed b" any more, so the title alone would find nothing. The remembered
  // identity leads to b.
  const auto again = svc.ensure_saved_scope(kRun1, saved, std::nullopt, DeliveryMode::Auto);
  ASSERT_TRUE(again) << "the saved window is found again by identity though its title changed";
  EXPECT_EQ(again->window_handle, static_cast<std::int32_t>(b.id()));
  // This locator was never resolved before, so no identity is remembered for it, and its title now
  // fits both windows.
  const SemanticLocator unsaved{.app_id = "org.ed", .window_id = "w", .window_title = "ts-ed a"};
  EXPECT_EQ(svc.ensure_saved_scope(kRun1, unsaved, std::nullopt, DeliveryMode::Auto).error(), kSavedAmbiguous);
}

TEST(TargetService, ThisPlatformsHooksGiveAnEmptyCatalogue) {
  velkor::testing::shared_x_display();
  // An open window makes the empty result mean something: it is listed by X, but this platform's
  // hooks assign it to no application.
  TestWindow listed("linux-hooks", 500, 500, 80, 60);
  ASSERT_TRUE(testing::listed_with_title(listed.id(), "linux-hooks"));
  const tools::DesktopTargetService handle{tools::DesktopClient()};
  const TargetService svc(handle);
  const auto page = svc.list(std::nullopt, "", 0);
  ASSERT_TRUE(page) << page.error();
  // Compared as text, so the order of the keys is part of the check.
  EXPECT_EQ(dump_compact(*page),
            R"({"applications":[],"application_count":0,"target_count":0,"cursor":0,"next_cursor":null})");
  // The error is an invalid cursor and not a stale snapshot, because the listing just above stored
  // an empty one for the same owner and query.
  EXPECT_EQ(svc.list(std::nullopt, "", 1).error(), kPageCursorInvalid);
  EXPECT_EQ(linux_platform()->launch("anything").error(), kLaunchUnavailable);
  // Without an owner the service's own instance id stands in, so such calls still share one owner
  // among themselves; a given owner is used as it is.
  EXPECT_EQ(svc.owner(std::nullopt), handle.instance_id());
  EXPECT_EQ(svc.owner(kRun1), *kRun1);
}

}  // namespace
}  // namespace velkor::semantic_desktop
