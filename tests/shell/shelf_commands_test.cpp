// The conversation-list commands through the registry over a real database: the exact bytes of what each
// answers.
#include <gtest/gtest.h>

#include "app/shelf/shelf.hpp"
#include "core/command_registry.hpp"
#include "run_test_support.hpp"
#include "src/commands/shelf_commands.hpp"
#include "store/session.hpp"
#include "support/answer_pins.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::shelf {
namespace {

// Calls made in order; "{new}" stands for the id the new chat was given.
TEST(ShelfCommands, AnswersKeepTheirExactBytes) {
  velkor::testing::TempHome home;
  auto state = velkor::shell::testing::state_with_database(home);
  CommandRegistry registry;
  register_shelf_commands(registry, state->conversations().shelf());

  EXPECT_EQ(registry.invoke("has_resume_candidate", Json::object())->dump(), R"(false)");
  auto made = registry.invoke("new_chat_session_cmd", Json{{"title", "First"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_TRUE(made->is_string()) << made->dump();
  const std::string id = *made;
  auto other = registry.invoke("new_chat_session_cmd", Json::object());
  ASSERT_TRUE(other.has_value()) << other.error();
  // A stored conversation the list shows beside the new chat.
  store::SessionRow row;
  row.id = "stored-1";
  row.created_at = row.updated_at = "2024-05-01T10:00:00+00:00";
  row.message_count = 2;
  row.summary = "an older chat";
  ASSERT_TRUE(store::upsert_session(*state->services().database, row));
  struct Case {
    const char* command;
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {"rename_session_cmd", {{"id", "stored-1"}, {"title", "Renamed"}}, R"(null)"},
      {"rename_session_cmd", {{"id", id}, {"title", "Renamed"}}, R"(error: not_found)"},
      {"switch_session", {{"id", "stored-1"}}, R"(error: not_found)"},
      {"switch_session", {{"id", "missing"}}, R"(error: not_found)"},
      {"archive_session", {{"id", "stored-1"}}, R"(error: not_found)"},
      {"archive_session", {{"id", other->get<std::string>()}}, R"(error: not_found)"},
      {"has_resume_candidate", Json::object(), R"(false)"},
  };
  for (const auto& c : cases) {
    auto r = registry.invoke(c.command, c.args);
    std::string got = r ? r->dump() : "error: " + r.error();
    got = velkor::testing::replace_all(got, id, "{new}");
    EXPECT_EQ(got, c.want) << c.command << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace velkor::shell::shelf
