#include "core/command_surface.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "support/test_commands.hpp"

namespace velkor {
namespace {

TEST(CommandSurface, TheListHasItsCountsAndWellFormedNamesAndKeys) {
  const auto surface = command_surface();
  EXPECT_EQ(surface.size(), 320u);
  std::size_t required = 0, optional = 0, without_keys = 0, without_anything = 0;
  std::set<int> owners;
  for (const auto& entry : surface) {
    owners.insert(entry.owner);
    EXPECT_GE(entry.name.size(), 6u) << entry.name;
    EXPECT_LE(entry.name.size(), 35u) << entry.name;
    EXPECT_FALSE(entry.name.find("__") != std::string_view::npos || entry.name.front() == '_' ||
                 entry.name.back() == '_')
        << entry.name;
    for (char c : entry.name) {
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
                  c == '_')
          << entry.name;
    }
    const auto args = surface_arguments(entry);
    std::set<std::string> keys;
    for (const auto& a : args) {
      (a.optional ? optional : required) += 1;
      EXPECT_FALSE(a.type.empty()) << entry.name << " " << a.key;
      EXPECT_EQ(a.key.find('_'), std::string::npos) << entry.name << " " << a.key;
      EXPECT_TRUE(keys.insert(a.key).second) << entry.name << " reads " << a.key << " twice";
    }
    if (args.empty()) {
      ++without_keys;
      if (entry.context.empty()) ++without_anything;
    }
  }
  EXPECT_EQ(required, 356u);
  EXPECT_EQ(optional, 101u);
  EXPECT_EQ(without_keys, 115u);
  EXPECT_EQ(without_anything, 42u);
  EXPECT_EQ(owners.size(), 27u);
}

TEST(CommandSurface, LookupIsExactByteForByte) {
  ASSERT_NE(find_command_surface("send_message_cmd"), nullptr);
  EXPECT_EQ(find_command_surface("send_message_cmd")->owner, 11);
  for (std::string_view near : {"Send_message_cmd", "send-message-cmd", "sendMessageCmd", " send_message_cmd",
                                "send_message_cmd ", "WF_RUN", "", "send_message", "wf_ru",
                                "set_model_supports_image_generationx"}) {
    EXPECT_EQ(find_command_surface(near), nullptr) << near;
  }
  const auto* wf_run = find_command_surface("wf_run");
  ASSERT_NE(wf_run, nullptr);
  EXPECT_EQ(surface_arguments(*wf_run), (std::vector<CommandArgInfo>{{"id", "text", false},
                                                                     {"fresh", "bool", true},
                                                                     {"inputs", "json", true}}));
}

struct RecordArg {
  static constexpr std::string_view kCommandTypeName = "ScheduleConfig";
  int every = 0;
};
void from_json(const Json& j, RecordArg& r) { r.every = j.at("every").get<int>(); }

struct WfRunArgs {
  std::string id;
  std::optional<bool> fresh;
  std::optional<Json> inputs;
  static constexpr auto kArgs = std::tuple{command_arg("id", &WfRunArgs::id), command_arg("fresh", &WfRunArgs::fresh),
                                           command_arg("inputs", &WfRunArgs::inputs)};
};
struct PreviewArgs {
  RecordArg config;
  std::optional<std::string> id;
  static constexpr auto kArgs = std::tuple{command_arg("config", &PreviewArgs::config), command_arg("id", &PreviewArgs::id)};
};
struct SaveCaptureArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &SaveCaptureArgs::path)};
};

// A registration takes its declaration: the name it registers is the declaration's, and its argument
// struct was compared with the declaration while it compiled (the registration_refused tests show the
// refusals). The declarations have the keys, optionality and record names of the structs that read them.
TEST(CommandSurface, ARegistrationRegistersItsDeclaredName) {
  constexpr DeclaredCommand<WfRunArgs> wf_run = "wf_run";
  EXPECT_EQ(&wf_run.entry(), find_command_surface("wf_run"));
  EXPECT_EQ(wf_run.name(), "wf_run");
  static_assert(command_decode::reads_as_declared<WfRunArgs>("id: text, [fresh: bool], [inputs: json]"));
  static_assert(!command_decode::reads_as_declared<WfRunArgs>("id: text, [fresh: bool]"));
  static_assert(!command_decode::reads_as_declared<WfRunArgs>("id: text, fresh: bool, [inputs: json]"));
  static_assert(!command_decode::reads_as_declared<WfRunArgs>("[fresh: bool], id: text, [inputs: json]"));
  static_assert(!command_decode::reads_as_declared<WfRunArgs>("id: u64, [fresh: bool], [inputs: json]"));
  static_assert(command_decode::reads_as_declared<PreviewArgs>("config: ScheduleConfig, [id: text]"));
  static_assert(!command_decode::reads_as_declared<PreviewArgs>("config: ScheduleConfig"));
  static_assert(command_decode::reads_as_declared<NoArgs>(""));
  static_assert(!command_decode::reads_as_declared<NoArgs>("id: text"));

  CommandRegistry registry;
  auto ok = [](auto) { return Json(nullptr); };
  ASSERT_TRUE(registry.add_typed<WfRunArgs>(wf_run, ok));
  ASSERT_TRUE(registry.add_typed<PreviewArgs>("wf_schedule_preview", [](auto) { return std::vector<std::string>{}; }));
  ASSERT_TRUE(registry.add_typed<SaveCaptureArgs>("overlay_capture_save_only", [](auto) { return std::string(); }));
  ASSERT_TRUE(registry.add("vision_models_status", [](const Json&) -> CommandResult { return Json::object(); }));
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"overlay_capture_save_only", "vision_models_status", "wf_run",
                                                        "wf_schedule_preview"}));
  EXPECT_EQ(registry.invoke("wf_run", Json{{"id", "a"}}), CommandResult(Json(nullptr)));
}

struct SomeRecord {
  int n = 0;
};

// A typed handler's answer is compared with the declared answer while the registration compiles (the
// registration_refused "answer" case shows the refusal); a handler that builds its JSON by hand, and an
// answer the declaration leaves open, hold any.
TEST(CommandSurface, AnAnswerIsComparedWithItsDeclaration) {
  using command_decode::answers_as_declared;
  static_assert(answers_as_declared<void>("null") && !answers_as_declared<void>("text"));
  static_assert(answers_as_declared<std::string>("text") && !answers_as_declared<std::string>("bool"));
  static_assert(answers_as_declared<bool>("bool") && !answers_as_declared<bool>("null"));
  static_assert(answers_as_declared<std::uint64_t>("u64") && !answers_as_declared<std::uint64_t>("u32"));
  static_assert(answers_as_declared<std::optional<std::string>>("text or null"));
  static_assert(!answers_as_declared<std::optional<std::string>>("text"));
  static_assert(!answers_as_declared<std::string>("text or null"));
  static_assert(answers_as_declared<std::vector<std::string>>("list of text"));
  static_assert(!answers_as_declared<std::vector<std::string>>("text"));
  static_assert(answers_as_declared<std::vector<SomeRecord>>("list of Annotation"));
  static_assert(answers_as_declared<SomeRecord>("Annotation") && !answers_as_declared<SomeRecord>("text"));
  static_assert(!answers_as_declared<SomeRecord>("list of Annotation"));
  static_assert(answers_as_declared<Json>("MediaOutput") && answers_as_declared<Json>("null"));
  static_assert(answers_as_declared<std::string>("") && answers_as_declared<void>(""));
  constexpr DeclaredCommand<NoArgs, bool> is_busy = "is_busy";
  EXPECT_EQ(is_busy.name(), "is_busy");
}

struct ProviderArgs {
  std::string provider;
  static constexpr auto kArgs = std::tuple{command_arg("provider", &ProviderArgs::provider)};
};

// An optional answer ("… or null") is null when absent and its value when present, from a plain optional
// and from one inside an expected alike.
TEST(CommandSurface, AnOptionalAnswerIsNullWhenAbsent) {
  static constexpr CommandSurfaceEntry kPlain{"base_url_of", 48, "provider: text", "", "text or null"};
  static constexpr CommandSurfaceEntry kExpected{"base_url_or_error", 48, "provider: text", "", "text or null"};
  const auto url = [](const ProviderArgs& a) -> std::optional<std::string> {
    if (a.provider == "none") return std::nullopt;
    return "https://" + a.provider + ".example/v1";
  };
  CommandRegistry registry;
  ASSERT_TRUE(registry.add_typed<ProviderArgs>(DeclaredCommand<ProviderArgs>::own(kPlain), url));
  ASSERT_TRUE(registry.add_typed<ProviderArgs>(
      DeclaredCommand<ProviderArgs>::own(kExpected),
      [url](ProviderArgs a) -> std::expected<std::optional<std::string>, std::string> {
        if (a.provider.empty()) return std::unexpected(std::string("no provider"));
        return url(a);
      }));
  for (const char* name : {"base_url_of", "base_url_or_error"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(registry.invoke(name, Json{{"provider", "none"}}), CommandResult(Json(nullptr)));
    const auto present = registry.invoke(name, Json{{"provider", "kimi"}});
    ASSERT_TRUE(present);
    EXPECT_EQ(present->dump(), R"("https://kimi.example/v1")");
  }
  EXPECT_EQ(registry.invoke("base_url_or_error", Json{{"provider", ""}}),
            CommandResult(std::unexpected(std::string("no provider"))));
}

// JSON built by hand is allowed only where the declaration says so ("answer by hand"), and the mark goes as
// soon as the handler is typed: the two refusals the registration_refused "by_hand" case shows in a build.
TEST(CommandSurface, AHandBuiltAnswerNeedsItsMarkAndATypedOneMayNotKeepIt) {
  using command_decode::AnswerMark;
  using command_decode::answer_mark;
  using command_decode::UncheckedAnswer;
  constexpr CommandSurfaceEntry plain{"a_get", 1, "", "", "text"};
  constexpr CommandSurfaceEntry marked{"b_get", 1, "", "", "text", CommandState::Built, true};
  constexpr CommandSurfaceEntry any_json{"c_get", 1, "", "", "json"};
  constexpr CommandSurfaceEntry undeclared{"d_get", 1, "", "", ""};
  static_assert(answer_mark<Json>(plain) == AnswerMark::BuiltByHandUnmarked);
  static_assert(answer_mark<Json>(marked) == AnswerMark::Fits);
  static_assert(answer_mark<Json>(any_json) == AnswerMark::Fits && answer_mark<Json>(undeclared) == AnswerMark::Fits);
  static_assert(answer_mark<std::string>(plain) == AnswerMark::Fits);
  static_assert(answer_mark<std::string>(marked) == AnswerMark::TypedButMarked);
  static_assert(answer_mark<void>(marked) == AnswerMark::TypedButMarked);
  static_assert(answer_mark<UncheckedAnswer>(plain) == AnswerMark::Fits &&
                answer_mark<UncheckedAnswer>(marked) == AnswerMark::Fits);
}

// What only the running program can tell: which declared commands were registered. A test's own
// declaration is named as outside the list; with every listed command built, nothing registered is
// reported as declared not built.
TEST(CommandSurface, TheReportNamesWhatWasRegisteredAgainstTheDeclaredStates) {
  CommandRegistry registry;
  ASSERT_TRUE(registry.add_typed<WfRunArgs>("wf_run", [](auto) { return std::string("started"); }));
  ASSERT_TRUE(registry.add("vision_models_status", [](const Json&) -> CommandResult { return Json::object(); }));
  ASSERT_TRUE(registry.add(testing::test_command("not_in_the_list"), [](const Json&) -> CommandResult { return {}; }));
  ASSERT_TRUE(registry.add("splash_bootstrap_status", [](const Json&) -> CommandResult { return {}; }));

  const auto report = check_command_surface(registry);
  EXPECT_EQ(report.mismatches, (std::vector<std::string>{"not_in_the_list: not a command of the list"}));
  // The window's own eleven commands are never the registry's to miss.
  EXPECT_EQ(report.missing.size(), 320u - 11u - 3u);
  EXPECT_EQ(std::count(report.missing.begin(), report.missing.end(), "wf_run"), 0);
  EXPECT_EQ(std::count(report.missing.begin(), report.missing.end(), "wf_stop"), 1);
  EXPECT_EQ(std::count(report.missing.begin(), report.missing.end(), "window_close"), 0);

  // The declared state against the registry: a registered command declared not built, and built ones
  // left unregistered, are both reported; not-built and window commands are not expected there.
  EXPECT_TRUE(report.registered_but_not_built.empty());
  const auto& unregistered = report.built_but_unregistered;
  EXPECT_EQ(std::count(unregistered.begin(), unregistered.end(), "wf_stop"), 1);
  EXPECT_EQ(std::count(unregistered.begin(), unregistered.end(), "wf_list"), 1);
  EXPECT_EQ(std::count(unregistered.begin(), unregistered.end(), "window_close"), 0);
  const auto not_built = static_cast<std::size_t>(std::count_if(
      command_surface().begin(), command_surface().end(), [](const CommandSurfaceEntry& e) { return e.state == CommandState::NotBuilt; }));
  EXPECT_EQ(unregistered.size(), command_surface().size() - 11u - not_built - 3u);
}

}  // namespace
}  // namespace velkor
