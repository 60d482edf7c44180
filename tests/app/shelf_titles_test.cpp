/*
 * Pins the text rules for shelf titles and previews: which tokens are masked, how a long text is
 * cut, and which message supplies the words. Sessions are built in memory by with_messages, then
 * passed to derive_title or derive_preview, and the result is compared as an exact string. The
 * order in which messages are pushed matters, because the title comes from the latest suitable
 * user text.
 */
#include "app/shelf/titles.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkor::app::shelf {
namespace {

session::Session with_messages(std::initializer_list<std::pair<session::MessageRole, std::string>> messages) {
  session::Session s = session::Session::create();
  for (const auto& [role, text] : messages) {
    switch (role) {
      case session::MessageRole::User: s.push_user(text); break;
      case session::MessageRole::Assistant: s.push_assistant({session::ContentBlock::text(text)}); break;
      case session::MessageRole::System: s.push_system(text); break;
      // A Tool pair adds no message, so a list holding one gives a shorter session than it seems
      // to.
      case session::MessageRole::Tool: break;
    }
  }
  return s;
}

TEST(ShelfTitles, CredentialsAreMaskedTokenByTokenAndWritingIsKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Thirty-two hex digits are masked, while 31 followed by "!" are kept: the "!" must not count
  // towards the length.
  const std::string hex32(32, 'a');
  const Case cases[] = {
      {"key sk-abc123 here", "key *** here"},
      {"SK-ABC and GhP_x and gho_y", "*** and *** and ***"},
      {"github_pat_11AB, xoxb-1-2 xoxp-3", "***, *** ***"},
      {"Authorization: Bearer abc.def", "Authorization: *** abc.def"},
      {"skill ghost github slack bear", "skill ghost github slack bear"},
      {hex32 + " end", "*** end"},
      {std::string(31, 'f') + "!", std::string(31, 'f') + "!"},
      {"550e8400-e29b-41d4-a716-446655440000", "***"},
      // Chinese has no blanks between words: a long run of it is writing, not a key.
      {"帮我整理一下这个项目的文件结构然后写一份说明", "帮我整理一下这个项目的文件结构然后写一份说明"},
      {"  tabs\tand (brackets) stay  ", "  tabs\tand (brackets) stay  "},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_preview(c.in), c.out) << c.in;
}

TEST(ShelfTitles, CutsCountCharactersNotBytes) {
  EXPECT_EQ(truncate_chars(std::string(30, 'x'), 30), std::string(30, 'x'));
  // The limit counts the characters kept, so a cut text is 31 long with its ellipsis.
  EXPECT_EQ(truncate_chars(std::string(31, 'x'), 30), std::string(30, 'x') + "…");
  std::string han;
  for (int i = 0; i < 31; ++i) han += "字";
  std::string cut;
  for (int i = 0; i < 30; ++i) cut += "字";
  EXPECT_EQ(truncate_chars(han, 30), cut + "…");
}

TEST(ShelfTitles, TitleIsTheLatestUserTextThatIsNoNoticeAndIsMasked) {
  using R = session::MessageRole;
  auto s = with_messages({{R::User, "first question"}, {R::User, "  latest question  "}, {R::User, "[APPEND] more"},
                          {R::User, "开始进行上下文提炼，把以上"}});
  // Pushed last, so it would become the title if internal messages counted.
  s.push_user_internal("internal note");
  EXPECT_EQ(derive_title(s), "latest question");

  EXPECT_EQ(derive_title(with_messages({{R::User, "[notice]"}, {R::User, "   "}})), "");
  EXPECT_EQ(derive_title(with_messages({{R::User, "my key is sk-live-123 ok"}})), "my key is *** ok");
  EXPECT_EQ(derive_title(with_messages({{R::User, std::string(31, 'q') + " x"}})), std::string(30, 'q') + "…");
}

TEST(ShelfTitles, PreviewPrefersVisibleAssistantTextThenUserThenSummary) {
  using R = session::MessageRole;
  EXPECT_EQ(derive_preview(with_messages({{R::User, "ask"}, {R::Assistant, "<think>hmm</think>  answer "}})), "answer");
  // Once the thinking is removed nothing visible is left, so the user's text is used.
  EXPECT_EQ(derive_preview(with_messages({{R::User, "ask"}, {R::Assistant, "<think>only thinking</think>"}})), "ask");
  EXPECT_EQ(derive_preview(with_messages({{R::Assistant, "token ghp_secret"}})), "token ***");

  auto refined = with_messages({{R::User, "old"}});
  refined.replace_with_distill("the summary");
  EXPECT_EQ(derive_preview(refined), "the summary");
  EXPECT_EQ(derive_preview(session::Session::create()), "");
}

}  // namespace
}  // namespace velkor::app::shelf
