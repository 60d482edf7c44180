#include "app/shelf/shelf.hpp"

#include "app/shelf/legacy_mirror.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "config/preferences.hpp"
#include "core/append_queue.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"
#include "store/session.hpp"
#include "store/session_archive.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace velkor::app::shelf {
namespace {

using namespace std::chrono_literals;

template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}
template <typename T>
std::string error_of(const std::expected<T, CodedError>& r) {
  return r ? std::string() : r.error().text();
}

class RecordingEmitter final : public agent::EventEmitter {
 public:
  void emit(const agent::VelkorEvent& event) override {
    std::lock_guard lock(mutex_);
    types_.emplace_back(agent::event_type(event));
  }
  std::vector<std::string> types() const {
    std::lock_guard lock(mutex_);
    return types_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    types_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> types_;
};

session::Session conversation(const std::string& text) {
  session::Session s = session::Session::create();
  s.push_user(text);
  s.push_assistant({session::ContentBlock::text("reply to " + text)});
  return s;
}

// A shelf over a real database file, with bare conversations standing in for the agents.
class ShelfTest : public ::testing::Test {
 protected:
  ShelfTest() {
    events = std::make_shared<RecordingEmitter>();
    phones = std::make_shared<RecordingEmitter>();
    shelf = make_shelf();
  }

  std::unique_ptr<Shelf> make_shelf() {
    ShelfDeps deps;
    deps.database = db;
    deps.signals = signals;
    deps.inbox = inbox;
    deps.mode = [cell = mode]() -> std::optional<std::string> { return *cell->read(); };
    deps.set_mode = [cell = mode](const std::string& next) { *cell->lock() = next; };
    deps.agents = agents;
    deps.legacy_dir = home.root() / "legacy";
    deps.preferences = [this] { return std::make_shared<const config::UserPreferences>(prefs); };
    deps.clock = &clock;
    auto made = std::make_unique<Shelf>(std::move(deps));
    made->set_event_sinks(events, phones);
    return made;
  }

  // Makes `s` the leader's active conversation and starts a new chat over it.
  std::string shelve_via_new_chat(const session::Session& s) {
    agents->install(AgentKind::Leader, s);
    clock.advance(1s);
    auto id = shelf->new_chat(std::nullopt);
    EXPECT_TRUE(id) << id.error();
    return s.id;
  }

  std::optional<session::Session> active(AgentKind kind) {
    std::optional<session::Session> out;
    agents->with_agents([&](AgentView& v) {
      if (const auto* s = v.session(kind)) out = *s;
    });
    return out;
  }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    const Json listing(shelf->list_sessions());
    for (const auto& item : listing["items"]) ids.push_back(item["id"].get<std::string>());
    return ids;
  }

  velkor::testing::TempHome home;
  velkor::testing::FakeClock clock;
  std::shared_ptr<store::Database> db =
      std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db", .clock = &clock});
  std::shared_ptr<MemoryAgentSlots> agents = std::make_shared<MemoryAgentSlots>();
  SharedSignals signals;
  RunInbox inbox;
  std::shared_ptr<RwLocked<std::string>> mode = std::make_shared<RwLocked<std::string>>(std::string("leader"));
  // The preferences the shelf is handed as published.
  config::UserPreferences prefs;
  std::shared_ptr<RecordingEmitter> events;
  std::shared_ptr<RecordingEmitter> phones;
  std::unique_ptr<Shelf> shelf;
};

TEST_F(ShelfTest, ShelfKeepsTenPerProjectAndEvictionKeepsTheStoredSnapshot) {
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) ids.push_back(shelve_via_new_chat(conversation("question " + std::to_string(i))));

  const std::vector<std::string> shelved = shelf->shelved_ids();
  ASSERT_EQ(shelved.size(), kShelfPerProject);
  EXPECT_EQ(shelved.front(), ids.back());
  EXPECT_FALSE(shelf->shelved_entry(ids.front()));  // the oldest left memory
  // ... but not the store: it is still there to switch back to.
  auto stored = store::get_snapshot(*db, ids.front());
  ASSERT_TRUE(stored && *stored);
  agents->install(AgentKind::Leader, session::Session::create());
  ASSERT_TRUE(shelf->switch_session(ids.front(), std::nullopt));
  EXPECT_EQ(active(AgentKind::Leader).value_or(session::Session{}).id, ids.front());
}

TEST(ShelfState, EvictionTakesTheOldestOfTheSameProjectOnly) {
  ShelfState state;
  auto put = [&](const std::string& id, std::optional<std::string> tag) {
    ShelfEntry e;
    e.id = id;
    e.project_tag = std::move(tag);
    return state.put(e, session::Session::create());
  };
  EXPECT_FALSE(put("other-project", "p2"));
  EXPECT_FALSE(put("no-project", std::nullopt));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(put("p1-" + std::to_string(i), "p1"));
  EXPECT_FALSE(put("p1-3", "p1"));  // already shelved: moves to the front, the bucket does not grow
  EXPECT_EQ(state.order.front(), "p1-3");
  EXPECT_EQ(put("p1-new", "p1"), "p1-0");
  EXPECT_EQ(state.bucket_len("p1"), 10u);
  EXPECT_EQ(state.bucket_len("p2"), 1u);
  EXPECT_EQ(state.bucket_len(std::nullopt), 1u);
  EXPECT_FALSE(state.take("unknown"));
  EXPECT_EQ(state.order.size(), 12u);
}

TEST_F(ShelfTest, ArchivingKeepsTheSnapshotMarksItAndTakesItOutOfListSwitchAndWarmUp) {
  const std::string id = shelve_via_new_chat(conversation("keep me"));
  ASSERT_TRUE(shelf->archive(id));

  const auto listed = listed_ids();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), id), 0);
  EXPECT_EQ(error_of(shelf->switch_session(id, std::nullopt)), "not_found");
  auto stored = store::get_snapshot(*db, id);
  ASSERT_TRUE(stored && *stored);  // the user's conversation is still stored whole
  EXPECT_NE((*stored)->snapshot.find("keep me"), std::string::npos);
  EXPECT_TRUE(store::is_session_archived(*db, id).value_or(false));
  auto row = store::get_session(*db, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->summary, "keep me");

  auto restarted = make_shelf();
  restarted->warm_from_disk();
  EXPECT_FALSE(restarted->shelved_entry(id).has_value());
  EXPECT_FALSE(restarted->has_resume_candidate());
  EXPECT_EQ(error_of(shelf->archive(id)), "not_found");
}

TEST_F(ShelfTest, TitlesStoredForAConversationAreMasked) {
  const std::string id = shelve_via_new_chat(conversation("use key sk-proj-AbCdEf123 for the call"));
  auto row = store::get_session(*db, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->summary.find("sk-proj"), std::string::npos);
  EXPECT_EQ((*row)->summary, "use key *** for the call");
  EXPECT_EQ(shelf->shelved_entry(id).value_or(ShelfEntry{}).title, "use key *** for the call");
}

TEST_F(ShelfTest, SwitchArchivesTheActiveConversationAndFollowsTheTargetMode) {
  const auto first = conversation("first");
  const std::string first_id = shelve_via_new_chat(first);
  const auto second = conversation("second");
  agents->install(AgentKind::Leader, second);
  events->clear();

  EXPECT_EQ(error_of(shelf->switch_session(first_id, "workflow")), "mode_mismatch");
  EXPECT_EQ(error_of(shelf->switch_session("no-such-id", std::nullopt)), "not_found");
  ASSERT_TRUE(shelf->switch_session(first_id, std::nullopt));
  EXPECT_EQ(active(AgentKind::Leader)->id, first_id);
  EXPECT_TRUE(shelf->shelved_entry(second.id).has_value());  // the one left is shelved
  EXPECT_EQ(phones->types(), std::vector<std::string>{"session_changed"});
  EXPECT_TRUE(events->types().empty());  // same mode: no mode_changed

  // A workflow conversation with no workflow agent yet travels through the backup and stays listed.
  auto flow = conversation("flow");
  shelf->write_mirror("workflow", flow);
  ASSERT_TRUE(shelf->switch_session(flow.id, "workflow"));
  EXPECT_EQ(*mode->read(), "workflow");
  EXPECT_EQ(events->types(), std::vector<std::string>{"mode_changed"});
  ASSERT_TRUE(shelf->handed_conversation());
  EXPECT_NE(shelf->handed_conversation()->find(flow.id), std::string::npos);
  EXPECT_TRUE(shelf->shelved_entry(flow.id).has_value());

  signals.set_execution_stage(kStageRunning);
  EXPECT_EQ(error_of(shelf->switch_session(second.id, "leader")), "busy");
  signals.set_execution_stage(kStageIdle);
  inbox.write()->append_queue.push_back("more");
  EXPECT_EQ(error_of(shelf->switch_session(second.id, "leader")), "append_pending");
}

TEST_F(ShelfTest, ASwitchThatFindsTheAgentsPoisonedLosesNoConversation) {
  const std::string id = shelve_via_new_chat(conversation("precious"));
  agents->poison();
  EXPECT_EQ(error_of(shelf->switch_session(id, std::nullopt)), kPoisonedLockText);
  EXPECT_TRUE(shelf->shelved_entry(id).has_value());
}

TEST_F(ShelfTest, NewChatRecordsItsTitleForTheNextBirthOnly) {
  agents->install(AgentKind::Leader, conversation("before"));
  EXPECT_EQ(error_of(shelf->new_chat(std::string(61, 't'))), "invalid_title");
  EXPECT_TRUE(active(AgentKind::Leader));  // a refused new chat changes nothing
  auto id = shelf->new_chat("  Plan  ");
  ASSERT_TRUE(id);
  EXPECT_FALSE(active(AgentKind::Leader));
  EXPECT_EQ(events->types(), std::vector<std::string>{"session_changed"});

  auto born = conversation("hello");
  shelf->register_session_birth(born);
  EXPECT_EQ(shelf->shelved_title(born.id), "Plan");
  EXPECT_EQ(store::get_session(*db, born.id).value()->summary, "Plan");
  auto next = conversation("again");
  shelf->register_session_birth(next);
  EXPECT_FALSE(store::get_session(*db, next.id).value());  // no pending title: no row by itself

  signals.set_execution_stage(kStageRunning);
  EXPECT_EQ(error_of(shelf->new_chat(std::nullopt)), "busy");
}

TEST_F(ShelfTest, ProjectChatIsADraftListedUntilTheNextBirth) {
  signals.set_execution_stage(kStageRunning);
  EXPECT_EQ(error_of(shelf->create_project_chat()), "no_project_dir");  // the project check comes first
  signals.set_execution_stage(kStageIdle);
  prefs.project_dir = (home.work() / "proj").string();
  (void)shelf->create_project_chat();
  auto draft = shelf->create_project_chat();
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->project_path, prefs.project_dir);
  EXPECT_EQ(Json(*draft).dump(), Json::object({{"id", draft->id}, {"mode", "leader"}, {"project_path", prefs.project_dir}})
                                     .dump());
  auto items = Json(shelf->list_sessions())["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], draft->id);
  EXPECT_TRUE(items[0]["draft"].get<bool>());
  EXPECT_EQ(items[0]["project_path"], prefs.project_dir);

  shelf->register_session_birth(conversation("born"));
  EXPECT_FALSE(shelf->draft_id());
}

TEST_F(ShelfTest, RenameKeepsTheRowsUpdateTimeAndCreatesAMissingRowOnlyForAKnownConversation) {
  const std::string id = shelve_via_new_chat(conversation("to rename"));
  const auto before = store::get_session(*db, id).value().value();
  clock.advance(5s);
  ASSERT_TRUE(shelf->rename(id, "  Better name "));
  const auto after = store::get_session(*db, id).value().value();
  EXPECT_EQ(after.summary, "Better name");
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(shelf->shelved_entry(id).value_or(ShelfEntry{}).title, "Better name");

  // The active conversation has no row before its first flush; a rename makes one.
  auto active = conversation("not yet stored");
  agents->install(AgentKind::Leader, active);
  ASSERT_TRUE(shelf->rename(active.id, "Fresh"));
  const auto fresh = store::get_session(*db, active.id).value().value();
  EXPECT_EQ(fresh.message_count, 0);
  EXPECT_EQ(fresh.created_at, fresh.updated_at);
  EXPECT_EQ(error_of(shelf->rename(id, "   ")), "invalid_title");
  // An id no conversation has is refused like a switch to it, and nothing is stored for it.
  EXPECT_EQ(error_of(shelf->rename("unknown-id", "Ghost")), "not_found");
  EXPECT_EQ(error_of(shelf->switch_session("unknown-id", std::nullopt)), "not_found");
  EXPECT_FALSE(store::get_session(*db, "unknown-id").value().has_value());
  EXPECT_FALSE(shelf->shelved_title("unknown-id").has_value());
  EXPECT_EQ(events->types(), (std::vector<std::string>{"session_changed", "shelf_updated", "shelf_updated"}));
}

TEST_F(ShelfTest, ListingSortsByCreationAndKeepsOnlyListedPins) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(shelve_via_new_chat(conversation("chat " + std::to_string(i))));
  auto active_one = conversation("active");
  agents->install(AgentKind::Leader, active_one);
  prefs.pinned_sessions = {" " + ids[1] + " ", "ghost-id", ids[1], ""};
  prefs.session_sort_key = " Created ";
  prefs.session_group_order = "newest";
  prefs.session_group_collapsed_limit = 0;

  Json listing(shelf->list_sessions());
  EXPECT_TRUE(listing["can_switch"].get<bool>());
  EXPECT_EQ(listing["stage"], "idle");
  std::vector<std::string> order;
  for (const auto& item : listing["items"]) order.push_back(item["id"].get<std::string>());
  // Stored creation times: the three shelved ones newest first; the active one has no row yet, so it sorts last.
  EXPECT_EQ(order, (std::vector<std::string>{ids[2], ids[1], ids[0], active_one.id}));
  EXPECT_TRUE(listing["items"][3]["is_active"].get<bool>());
  EXPECT_EQ(listing["pinned_sessions"], Json::array({ids[1]}));
  EXPECT_EQ(listing["sort_prefs"]["sort_key"], "created");
  EXPECT_EQ(listing["sort_prefs"]["group_order"], "bookmark");
  EXPECT_EQ(listing["collapsed_limit"], 6);
}

TEST_F(ShelfTest, WarmUpFillsTheShelfNewestFirstWithStoredTitles) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    auto s = conversation("stored " + std::to_string(i));
    clock.advance(1s);
    shelf->persist_and_mirror("leader", s);
    ids.push_back(s.id);
  }
  ASSERT_TRUE(shelf->rename(ids.back(), "Named"));
  auto restarted = make_shelf();
  restarted->warm_from_disk();
  EXPECT_TRUE(restarted->warmed());
  const std::vector<std::string> shelved = restarted->shelved_ids();
  ASSERT_EQ(shelved.size(), kShelfPerProject);
  EXPECT_EQ(shelved.front(), ids.back());
  EXPECT_EQ(restarted->shelved_title(ids.back()), "Named");
  EXPECT_EQ(restarted->shelved_entry(ids.back()).value_or(ShelfEntry{}).title, "Named");
}

TEST_F(ShelfTest, LegacyMirrorsAreImportedNewestFirstAndRetired) {
  namespace fs = std::filesystem;
  const fs::path dir = home.root() / "legacy";
  fs::create_directories(dir);
  auto older = conversation("older words");
  auto newer = older;
  newer.push_user("newer words");
  auto write = [&](const std::string& name, const std::string& text, int age_s) {
    const fs::path p = dir / name;
    std::ofstream(p) << text;
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return p;
  };
  write("a.json", Json{{"mode", "leader"}, {"session", older.to_json()}}.dump(), 100);
  write("b.json", Json::array({"workflow", newer.to_json()}).dump(), 10);
  write("broken.json", "{\"mode\": \"leader\"}", 5);
  write("empty.json", Json{{"mode", "leader"}, {"session", session::Session::create().to_json()}}.dump(), 5);
  std::ofstream(dir / "a.json.migrated") << "taken";

  EXPECT_EQ(shelf->migrate_legacy_mirrors(), 1u);
  auto stored = store::get_snapshot(*db, older.id).value().value();
  EXPECT_EQ(stored.mode, "workflow");  // the newer file won
  EXPECT_NE(stored.snapshot.find("newer words"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "a.json.migrated.1"));
  EXPECT_TRUE(fs::exists(dir / "b.json.migrated"));
  EXPECT_TRUE(fs::exists(dir / "broken.json"));  // kept for the next start
  EXPECT_TRUE(fs::exists(dir / "empty.json"));
  EXPECT_EQ(shelf->migrate_legacy_mirrors(), 0u);
}

// A desktop run keeps every screenshot the tools returned inline in its conversation, so a long one passes
// the size of any outside text. Stored and read back, it comes back whole: after a restart it is listed
// and reopens with every picture, and a file of the older layout holding it is read too.
TEST_F(ShelfTest, AConversationLargerThanAnyOutsideTextIsReadBackWhole) {
  // Three captures of 22 MiB each: 66 MiB of text with the rest of the conversation.
  const auto capture = [](char fill) { return "data:image/png;base64," + std::string(std::size_t{22} << 20, fill); };
  auto worked = conversation("整理桌面");
  for (const char fill : {'A', 'B', 'C'}) {
    worked.push_assistant({session::ContentBlock::tool_use(std::string(1, fill), "desktop_screenshot", Json::object())});
    worked.push_tool_result(std::string(1, fill), "{\"success\":true}", false);
    worked.push_user_internal_blocks({session::ContentBlock::text("[以上工具返回的图片]"), session::ContentBlock::image(capture(fill))});
  }
  worked.push_assistant({session::ContentBlock::text("桌面整理好了")});
  // Each picture by its length and its fill, which tells the three apart.
  const auto pictures_of = [](const session::Session& s) {
    std::vector<std::pair<std::size_t, char>> out;
    for (const auto& m : s.messages) {
      for (const auto& b : m.content) {
        if (const auto* image = b.get_if<session::ContentBlock::Image>()) out.emplace_back(image->url.size(), image->url.back());
      }
    }
    return out;
  };
  const auto pictures = pictures_of(worked);
  ASSERT_EQ(pictures.size(), 3u);

  shelf->persist_and_mirror("leader", worked);
  auto stored = store::get_snapshot(*db, worked.id);
  ASSERT_TRUE(stored && *stored);
  ASSERT_GT((*stored)->snapshot.size(), std::size_t{64} << 20);
  // The older layout's file of such a conversation is read as well.
  {
    auto older = parse_legacy_mirror(R"({"mode":"leader","session":)" + (*stored)->snapshot + "}");
    stored->reset();
    ASSERT_TRUE(older) << "the older layout's file is read";
    EXPECT_EQ(pictures_of(older->second), pictures);
  }
  auto restarted = make_shelf();
  restarted->warm_from_disk();
  EXPECT_TRUE(restarted->shelved_entry(worked.id).has_value()) << "listed after the restart";
  agents->install(AgentKind::Leader, session::Session::create());
  auto switched = restarted->switch_session(worked.id, std::nullopt);
  ASSERT_TRUE(switched) << switched.error().text();
  const auto reopened = active(AgentKind::Leader);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->id, worked.id);
  EXPECT_EQ(reopened->messages.size(), worked.messages.size());
  EXPECT_EQ(pictures_of(*reopened), pictures) << "every picture comes back";
}

// A turn an older version stored without its index fields gets them at start-up, and the log says how many.
TEST_F(ShelfTest, StartUpFillsTheIndexFieldsOfOlderConversationTurnsAndSaysHowMany) {
  auto old = memory::MemoryEntry::create("leader-0ld-t1-000", "0ld", "t1", memory::AgentType::Leader,
                                         memory::MemoryKind::Conversation);
  old.user_message = "打印机为什么卡纸";
  old.assistant_message = "搓纸轮脏了，清洁后就好";
  ASSERT_TRUE(store::insert_entry(*db, old));
  velkor::testing::LogCapture logs;
  make_shelf()->start_up();
  EXPECT_EQ(logs.matching("conversation 索引字段回填完成: 1 条").size(), 1u);
  auto stored = store::get_entry_by_id(*db, old.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).intent, old.user_message);
  // Nothing left to fill: the next start says nothing about it.
  make_shelf()->start_up();
  EXPECT_EQ(logs.matching("conversation 索引字段回填").size(), 1u);
}

TEST_F(ShelfTest, ResumeHandsTheLatestConversationOverThroughTheBackup) {
  EXPECT_FALSE(shelf->has_resume_candidate());
  EXPECT_EQ(error_of(shelf->resume_latest_session()), "no_resume");
  auto flow = conversation("resume me");
  shelf->persist_and_mirror("workflow", flow);
  EXPECT_TRUE(shelf->has_resume_candidate());

  signals.set_execution_stage(kStageRunning);
  EXPECT_EQ(error_of(shelf->resume_latest_session()), "busy");
  signals.set_execution_stage(kStageIdle);

  auto history = shelf->resume_latest_session();
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].content, "resume me");
  EXPECT_EQ(*mode->read(), "workflow");
  EXPECT_NE(shelf->handed_conversation().value_or("").find(flow.id), std::string::npos);

  // start-up restores the mode of the latest conversation as stored
  *mode->lock() = "leader";
  make_shelf()->start_up();
  EXPECT_EQ(*mode->read(), "workflow");

  // What the window showed comes back whole: the tool cards of a reply of calls alone, the instructions
  // appended while it ran, and the answers on either side of them.
  auto worked = conversation("整理下载目录");
  worked.push_assistant({session::ContentBlock::tool_use("c1", "system_shell", Json{{"command", "ls"}})});
  worked.push_tool_result("c1", "a.txt", false);
  worked.push_assistant({session::ContentBlock::text("先列出了文件")});
  worked.push_user_internal(mobile_append::format_mobile_append_section({"只看 pdf", "按日期排"}));
  worked.push_assistant({session::ContentBlock::text("按日期排好了 pdf")});
  clock.advance(1s);
  shelf->persist_and_mirror("leader", worked);
  auto whole = shelf->resume_latest_session();
  ASSERT_TRUE(whole) << whole.error();
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::string> tools;
  for (const auto& r : Json(*whole)) {
    shown.emplace_back(r["role"], r["content"]);
    for (const auto& item : r.value("trace_items", Json::array())) {
      if (item["kind"] == "tool") tools.push_back(item["name"].get<std::string>() + ":" + item["status"].get<std::string>());
    }
  }
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"user", "整理下载目录"},
                                                                     {"assistant", "reply to 整理下载目录"},
                                                                     {"assistant", ""},
                                                                     {"assistant", "先列出了文件"},
                                                                     {"user", "只看 pdf"},
                                                                     {"user", "按日期排"},
                                                                     {"assistant", "按日期排好了 pdf"}}));
  EXPECT_EQ(tools, std::vector<std::string>{"system_shell:ok"});
}

// Every change of what the list shows tells the change listener once, from the call that made it; reads and
// refused changes tell it nothing.
TEST_F(ShelfTest, EachChangeOfTheListTellsTheListenerOnceAndReadsTellNothing) {
  std::atomic<int> told{0};
  shelf->set_change_listener([&] { ++told; });
  const std::string shelved = shelve_via_new_chat(conversation("shelved"));
  EXPECT_EQ(told.exchange(0), 1);
  agents->install(AgentKind::Leader, conversation("active"));

  struct Step {
    const char* what;
    std::function<bool()> act;
    int told;
  };
  const std::vector<Step> steps = {
      {"a listing", [&] { return !Json(shelf->list_sessions()).is_null(); }, 0},
      {"a resume check", [&] { return (void)shelf->has_resume_candidate(), true; }, 0},
      {"a flush of the active conversation", [&] { return shelf->flush_active_mirror(), true; }, 1},
      {"a switch", [&] { return shelf->switch_session(shelved, std::nullopt).has_value(); }, 1},
      {"a switch to an unknown id", [&] { return !shelf->switch_session("no-such-id", std::nullopt); }, 0},
      {"a rename", [&] { return shelf->rename(shelved, "Renamed").has_value(); }, 1},
      {"a refused rename", [&] { return !shelf->rename(shelved, "   "); }, 0},
      {"a new chat", [&] { return shelf->new_chat(std::nullopt).has_value(); }, 1},
      {"a flush with no active conversation", [&] { return shelf->flush_active_mirror(), true; }, 0},
      {"a birth", [&] { return shelf->register_session_birth(conversation("born")), true; }, 1},
      {"a run's end written", [&] { return shelf->persist_and_mirror("workflow", conversation("flow")), true; }, 1},
      {"an archive", [&] { return shelf->archive(shelved).has_value(); }, 1},
      {"an archive of an unknown id", [&] { return !shelf->archive("no-such-id"); }, 0},
  };
  for (const auto& step : steps) {
    EXPECT_TRUE(step.act()) << step.what;
    EXPECT_EQ(told.exchange(0), step.told) << step.what;
  }
  prefs.project_dir = (home.work() / "proj").string();
  ASSERT_TRUE(shelf->create_project_chat());
  EXPECT_EQ(told.exchange(0), 1) << "a project folder's draft";

  // A listener removed hears nothing more.
  shelf->set_change_listener(nullptr);
  ASSERT_TRUE(shelf->rename(shelved, "Quiet"));
  EXPECT_EQ(told.load(), 0);
}

TEST_F(ShelfTest, FlushMirrorsTheActiveConversationAndKeepsItsTitle) {
  auto s = conversation("flushed question");
  agents->install(AgentKind::Leader, s);
  shelf->flush_active_mirror();
  EXPECT_EQ(store::get_session(*db, s.id).value().value().summary, "flushed question");
  ASSERT_TRUE(shelf->rename(s.id, "Kept"));
  shelf->flush_active_mirror();
  EXPECT_EQ(store::get_session(*db, s.id).value().value().summary, "Kept");
  EXPECT_TRUE(shelf->read_mirror(s.id));
}

// A conversation's row the store could not read (every connection taken, as by a long write) is not a missing
// row: the row write and a rename leave it as it was, instead of writing it afresh without its title,
// parent, depth and counts once the store answers again; the rename answers the store's error. The test
// holds the one connection and the writer's turn, so the read fails at once and a write waits for the test.
TEST_F(ShelfTest, ARowTheStoreCouldNotReadIsNotWrittenAfresh) {
  db = std::make_shared<store::Database>(store::DatabaseOptions{
      .path = home.root() / "busy.db", .pool_size = 1, .acquire_timeout = 0ms, .wait_step = 60s, .clock = &clock});
  shelf = make_shelf();
  const struct {
    const char* what;
    std::function<void(const session::Session&)> write;
  } cases[] = {
      {"the row write", [&](const session::Session& s) { shelf->upsert_meta_row(s, ""); }},
      {"a rename", [&](const session::Session& s) { EXPECT_NE(error_of(shelf->rename(s.id, "Renamed")), ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = conversation(std::string("question for ") + c.what);
    agents->install(AgentKind::Leader, s);
    ASSERT_TRUE(store::upsert_session(*db, store::SessionRow{.id = s.id, .parent_id = "parent-1", .depth = 2,
                                                             .created_at = "2024-01-01T00:00:00.000000+00:00",
                                                             .updated_at = "2024-01-01T00:00:00.000000+00:00",
                                                             .message_count = 7, .token_count = 0,
                                                             .summary = "Kept title"}));
    std::future<void> done;
    {
      auto held = db->acquire_writer();
      ASSERT_TRUE(held) << held.error().to_string();
      ASSERT_FALSE(store::get_session(*db, s.id)) << "the store answers while its connection is held";
      done = std::async(std::launch::async, [&] { c.write(s); });
      // Written afresh, the row would wait here for the writer's turn, and be written once the test gives it
      // back.
      EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the write waits for the store";
    }
    done.wait();
    auto row = store::get_session(*db, s.id);
    ASSERT_TRUE(row && *row) << "the row reads again";
    EXPECT_EQ((*row)->parent_id, "parent-1");
    EXPECT_EQ((*row)->depth, 2);
    EXPECT_EQ((*row)->message_count, 7);
    EXPECT_EQ((*row)->summary, "Kept title");
  }
  // With the store answering again, the next write brings the counters up to date under the kept title.
  const auto s = conversation("later");
  ASSERT_TRUE(store::upsert_session(*db, store::SessionRow{.id = s.id, .parent_id = "parent-2", .depth = 1,
                                                           .created_at = "2024-01-01T00:00:00.000000+00:00",
                                                           .updated_at = "2024-01-01T00:00:00.000000+00:00",
                                                           .summary = "Its title"}));
  shelf->upsert_meta_row(s, "");
  auto row = store::get_session(*db, s.id).value().value();
  EXPECT_EQ(row.message_count, 2);
  EXPECT_EQ(row.parent_id, "parent-2");
  EXPECT_EQ(row.summary, "Its title");
}

// A conversation known only by its stored row (listed from the store, neither shelved nor active) renamed
// while the store cannot answer: the rename says the store failed, not that there is no such conversation,
// and the same rename goes through once the store answers again.
TEST_F(ShelfTest, ARenameWhileTheStoreCannotBeReadAnswersTheStoresError) {
  db = std::make_shared<store::Database>(store::DatabaseOptions{
      .path = home.root() / "busy.db", .pool_size = 1, .acquire_timeout = 0ms, .wait_step = 60s, .clock = &clock});
  shelf = make_shelf();
  const std::string id = "stored-only-1";
  ASSERT_TRUE(store::upsert_session(*db, store::SessionRow{.id = id, .created_at = "2024-01-01T00:00:00.000000+00:00",
                                                           .updated_at = "2024-01-01T00:00:00.000000+00:00",
                                                           .message_count = 4, .summary = "Old title"}));
  {
    auto held = db->acquire_writer();
    ASSERT_TRUE(held) << held.error().to_string();
    auto renamed = shelf->rename(id, "New title");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().code, TextCode::Detail) << renamed.error();
    EXPECT_NE(renamed.error().text(), "not_found");
    EXPECT_NE(renamed.error().text(), "");
  }
  EXPECT_EQ(store::get_session(*db, id).value().value().summary, "Old title");
  ASSERT_TRUE(shelf->rename(id, "New title"));
  EXPECT_EQ(store::get_session(*db, id).value().value().summary, "New title");
  EXPECT_EQ(error_of(shelf->rename("never-stored", "Ghost")), "not_found");
}

}  // namespace
}  // namespace velkor::app::shelf
