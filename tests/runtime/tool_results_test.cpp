// What the model and everyone else read of tool results: long outputs cut before they are written as
// JSON, and answers to sensitive requests for input kept out of the conversation, events, logs and
// snapshots.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "agent/prompts_services.hpp"
#include "runtime/sensitive_inputs.hpp"
#include "runtime/tool_audio.hpp"
#include "session/media.hpp"
#include "runtime_fixture.hpp"
#include "support/log_capture.hpp"
#include "tools/cancellation_notice.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;

TEST_F(RuntimeTest, ALongOutputIsCutAndTheModelStillReadsValidJson) {
  registry.register_tool(tool("big", [](const Json&, const tools::ToolCtx&) {
    std::string out;
    for (int i = 0; i < 3000; ++i) out += "行\"\\\n";  // quotes, backslashes and line feeds grow when escaped
    return ok(out);
  }));
  push(tool_answer({call("b1", "big", "{}")}));
  push(text_answer("看完了"));
  auto rt = build();

  ASSERT_TRUE(rt->run("读大文件", std::nullopt, cancel.begin_run()).has_value());

  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 1u);
  const Json parsed = Json::parse(results[0], nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << "the conversation holds a whole JSON value";
  const std::string output = parsed["output"].get<std::string>();
  EXPECT_TRUE(output.ends_with("[输出已截断，原始长度 12000 字符]")) << output.substr(output.size() - 80);
  EXPECT_TRUE(parsed["success"].get<bool>());
}

// The cut is what the tool declares, whatever its name: a stand-in declaring head and tail keeps both ends
// to its own limit, one declaring its output whole is not cut, beside an undeclared one that is.
TEST_F(RuntimeTest, AToolsOutputIsCutAsItDeclares) {
  const auto long_text = [](const Json&, const tools::ToolCtx&) { return ok(std::string(6000, 'h') + std::string(6000, 't')); };
  tools::ToolDef both_ends = tool("zz_ends", long_text);
  both_ends.declared.output = tools::OutputCut::HeadAndTail;
  both_ends.declared.output_limit = 10000;
  tools::ToolDef whole = tool("zz_whole", long_text);
  whole.declared.output = tools::OutputCut::Whole;
  registry.register_tool(both_ends);
  registry.register_tool(whole);
  registry.register_tool(tool("zz_plain", long_text));
  push(tool_answer({call("c1", "zz_ends", "{}"), call("c2", "zz_whole", "{}"), call("c3", "zz_plain", "{}")}));
  push(text_answer("看完了"));
  auto rt = build();

  ASSERT_TRUE(rt->run("读三个长结果", std::nullopt, cancel.begin_run()).has_value());

  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 3u);
  std::vector<std::string> outputs;
  for (const auto& result : results) outputs.push_back(Json::parse(result)["output"].get<std::string>());
  EXPECT_EQ(outputs[0], std::string(6000, 'h') + "\n\n[中间 2000 字符已截断，原始长度 12000 字符]\n\n" + std::string(4000, 't'));
  EXPECT_EQ(outputs[1], std::string(6000, 'h') + std::string(6000, 't'));
  EXPECT_EQ(outputs[2], std::string(8000, 'h').replace(6000, 2000, 2000, 't') + "...\n[输出已截断，原始长度 12000 字符]");
}

// A result a tool gave without output reaches the model with "output" null, as the record is written
// everywhere else, not as an empty text the tool never gave; what it did give is read there as it gave it.
TEST_F(RuntimeTest, AResultWithoutOutputReachesTheModelWithOutputNull) {
  const struct {
    const char* tool;
    ToolResult result;
    const char* model_reads;
  } cases[] = {
      {"zz_fails", ToolResult::failure("文件不存在"), R"({"success":false,"output":null,"error":"文件不存在"})"},
      {"zz_exits", ToolResult{.success = false, .output = std::nullopt, .error = "命令失败", .exit_code = 2},
       R"({"success":false,"output":null,"error":"命令失败","exit_code":2})"},
      {"zz_quiet", ToolResult{.success = true, .output = std::nullopt, .error = std::nullopt, .exit_code = std::nullopt},
       R"({"success":true,"output":null,"error":null})"},
      {"zz_empty", ToolResult{.success = true, .output = "", .error = std::nullopt, .exit_code = 0},
       R"({"success":true,"output":"","error":null,"exit_code":0})"},
  };
  std::vector<std::string> ids;
  std::vector<MockToolCall> calls;
  for (const auto& c : cases) {
    registry.register_tool(tool(c.tool, [r = c.result](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome { return r; }));
    ids.push_back(std::string("id_") + c.tool);
    calls.push_back(call(ids.back(), c.tool, "{}"));
  }
  push(tool_answer(calls));
  push(text_answer("知道了"));
  auto rt = build();

  ASSERT_TRUE(rt->run("都试一下", std::nullopt, cancel.begin_run()).has_value());

  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  std::map<std::string, std::string> read;
  for (const auto& m : requests[1]["messages"]) {
    if (m.value("role", "") == "tool") read[m.value("tool_call_id", "")] = m["content"].get<std::string>();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].tool);
    EXPECT_EQ(read[ids[i]], cases[i].model_reads);
  }
}

// A window of a long file that would not reach the model whole (the middle of a Read answer is cut at the
// tool's declared length) ends early: every line shown reaches the model, and the header's offset goes on
// right after the last of them instead of past lines the model never read.
TEST_F(RuntimeTest, ALongReadReachesTheModelWholeAndGoesOnWhereItStopped) {
  with_real_shell(registry, home.root());
  std::string text;
  for (int n = 1; n <= 3000; ++n) text += fmt::format("line {:04} {}\n", n, std::string(40, 'x'));
  std::ofstream(home.root() / "big.txt", std::ios::binary) << text;
  push(tool_answer({call("r1", "Read", R"({"path":"big.txt"})")}));
  push(text_answer("读完了"));
  auto rt = build();

  ASSERT_TRUE(rt->run("读 big.txt", std::nullopt, cancel.begin_run()).has_value());

  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 1u);
  const std::string output = Json::parse(results[0])["output"].get<std::string>();
  EXPECT_EQ(output.find("已截断"), std::string::npos) << output.substr(0, 300);
  const std::string first_line = output.substr(0, output.find('\n'));
  const std::size_t at = first_line.find("offset=");
  ASSERT_NE(at, std::string::npos) << first_line;
  const int next = std::stoi(first_line.substr(at + 7));
  ASSERT_GT(next, 1);
  EXPECT_EQ(first_line, fmt::format("big.txt [还有 {} 行未显示（已显示 1-{}，共 3000 行）；需要续读请用 offset={}]", 3001 - next,
                                    next - 1, next));
  std::string shown;
  const int width = static_cast<int>(std::to_string(next - 1).size());
  for (int n = 1; n < next; ++n) shown += fmt::format("\n{:>{}} | line {:04} {}", n, width, n, std::string(40, 'x'));
  EXPECT_EQ(output.substr(first_line.size()), shown);
}

// A picture a tool returns (an MCP screenshot, say) reaches the model as a picture: after all results of
// the batch (so the tool results stay together, as every protocol asks), in a message of the program's own.
TEST_F(RuntimeTest, PicturesToolsReturnReachTheModelAfterTheBatchsResults) {
  const std::string picture = "data:image/png;base64,iVBORw0KGgo=";
  registry.register_tool(tool("shot", [&](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    ToolResult r = tools::success_result("a red dot\n[image image/png]");
    r.images = {picture};
    return r;
  }));
  push(tool_answer({call("s1", "shot", "{}"), call("e1", "echo", R"({"text":"x"})")}));
  push(text_answer("看到了红点"));
  auto rt = build();
  rt->agent().config.supports_vision = true;  // a model without sight gets the picture as a saved file instead

  ASSERT_TRUE(rt->run("截个图", std::nullopt, cancel.begin_run()).has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> roles;
  std::optional<std::size_t> with_picture;
  const auto& messages = sent[1]["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    roles.push_back(messages[i]["role"].get<std::string>());
    if (messages[i].dump().find(picture) != std::string::npos) with_picture = i;
  }
  ASSERT_TRUE(with_picture.has_value()) << sent[1].dump();
  EXPECT_EQ(roles[*with_picture], "user");
  ASSERT_GE(*with_picture, 2u);
  EXPECT_EQ(roles[*with_picture - 1], "tool");
  EXPECT_EQ(roles[*with_picture - 2], "tool");
  EXPECT_EQ(messages[*with_picture - 2].dump().find(picture), std::string::npos) << "the result itself stays text";
}

// A tool that answers with sound (an MCP tool's audio part): the WAV header of a silent clip.
constexpr std::string_view kClipBase64 = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=";

tools::ToolDef speaking_tool(std::string type = "audio/wav") {
  return tool("speak", [type](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    ToolResult r = tools::success_result("a tone\n[audio " + type + "]");
    r.audio = {"data:" + type + ";base64," + std::string(kClipBase64)};
    return r;
  });
}

// The message after the batch's results that carries what the tools returned, and the roles before it.
const Json* after_the_results(const Json& body, std::string_view needle) {
  const auto& messages = body["messages"];
  for (std::size_t i = 2; i < messages.size(); ++i) {
    if (messages[i].dump().find(needle) == std::string::npos) continue;
    EXPECT_EQ(messages[i]["role"], "user");
    EXPECT_EQ(messages[i - 1]["role"], "tool");
    EXPECT_EQ(messages[i - 1].dump().find(kClipBase64), std::string::npos) << "the result itself stays text";
    return &messages[i];
  }
  ADD_FAILURE() << needle << " is in no message after the results: " << body.dump();
  return nullptr;
}

// A model that hears sound through its wire gets the clip as an audio part of a message of the program's own.
TEST_F(RuntimeTest, SoundAToolReturnsReachesAModelThatHearsItAsAudio) {
  registry.register_tool(speaking_tool());
  push(tool_answer({call("s1", "speak", "{}")}));
  push(text_answer("听到了"));
  auto rt = build();
  rt->agent().config.supports_audio = true;

  ASSERT_TRUE(rt->run("放段声音", std::nullopt, cancel.begin_run()).has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const Json* heard = after_the_results(sent[1], kClipBase64);
  ASSERT_NE(heard, nullptr);
  EXPECT_EQ((*heard)["content"], (Json::array({{{"type", "text"}, {"text", std::string(kToolAudioText)}},
                                               {{"type", "input_audio"},
                                                {"input_audio", {{"data", std::string(kClipBase64)}, {"format", "wav"}}}}})));
}

// The one clip saved into `folder` under `extension`, holding the decoded bytes, and the note after the
// results that names it with its type, its size and the tool that transcribes it; nothing of the clip
// itself in the request, and no user-attachment note.
void expect_told_where_saved(const Json& body, const std::filesystem::path& folder, std::string_view type,
                             std::string_view extension) {
  EXPECT_EQ(body.dump().find(kClipBase64), std::string::npos) << "the clip went out to a model that cannot hear it";
  EXPECT_EQ(body.dump().find("用户附带音频"), std::string::npos) << "a tool's clip is no user attachment";
  std::vector<std::filesystem::path> saved;
  for (const auto& e : std::filesystem::directory_iterator(folder)) saved.push_back(e.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].extension(), extension);
  const auto decoded = session::decode_base64(kClipBase64);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(velkor::testing::read_file(saved[0]), *decoded);
  const Json* told = after_the_results(body, saved[0].string());
  ASSERT_NE(told, nullptr);
  const std::string note = (*told)["content"].get<std::string>();
  EXPECT_NE(note.find(type), std::string::npos) << note;
  EXPECT_NE(note.find(std::to_string(decoded->size()) + " 字节"), std::string::npos) << note;
  EXPECT_NE(note.find(std::string(kTranscribeTool)), std::string::npos) << note;
}

// A run whose one tool returns a clip of `type`, with a media folder, on a model that hears sound or not.
class ToolClipTest : public RuntimeTest {
 protected:
  // The request after the tool's result.
  Json after_a_clip(const std::string& type, bool hears) {
    registry.register_tool(speaking_tool(type));
    push(tool_answer({call("s1", "speak", "{}")}));
    push(text_answer("我去转写"));
    auto rt = build();
    rt->agent().config.supports_audio = hears;
    auto prompts = std::make_shared<agent::PromptServices>();
    prompts->media = std::make_shared<session::MediaFolder>(home.root() / "media-temp");
    rt->agent().prompt_services = prompts;
    EXPECT_TRUE(rt->run("放段声音", std::nullopt, cancel.begin_run()).has_value());
    const auto sent = bodies();
    EXPECT_EQ(sent.size(), 2u);
    return sent.empty() ? Json() : sent.back();
  }
};

// Any other model is told where the clip was saved, its type and size, and which tool transcribes it.
TEST_F(ToolClipTest, AModelThatDoesNotHearIsToldWhereTheSoundWasSaved) {
  expect_told_where_saved(after_a_clip("audio/wav", false), home.root() / "media-temp", "audio/wav", ".wav");
}

// So is a model that hears sound of a clip its wire cannot carry (Ogg).
TEST_F(ToolClipTest, AClipTheWireCannotCarryIsSavedAndNamedForAModelThatHears) {
  expect_told_where_saved(after_a_clip("audio/ogg", true), home.root() / "media-temp", "audio/ogg", ".ogg");
}

// Two clips of one batch in a folder with room for one: the folder keeps to its size by removing the file
// used longest ago, so the second clip pushes out the first. The model is told where the second was saved
// and that the first was not kept; no path it is given names a file that is gone.
TEST_F(ToolClipTest, AClipTheFolderPushedOutIsNotNamedToTheModel) {
  const std::string second_clip = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQAAAAA=";
  registry.register_tool(tool("speak", [&](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    ToolResult r = tools::success_result("two tones");
    r.audio = {"data:audio/wav;base64," + std::string(kClipBase64), "data:audio/wav;base64," + second_clip};
    return r;
  }));
  push(tool_answer({call("s1", "speak", "{}")}));
  push(text_answer("我去转写"));
  auto rt = build();
  auto prompts = std::make_shared<agent::PromptServices>();
  const auto folder = home.root() / "media-temp";
  // Room for one clip of 44 bytes.
  prompts->media = std::make_shared<session::MediaFolder>(folder, 60);
  rt->agent().prompt_services = prompts;
  ASSERT_TRUE(rt->run("放两段声音", std::nullopt, cancel.begin_run()).has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const std::string request = sent.back().dump();
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(folder)) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(request.find("工具返回的音频已保存至: " + kept[0].string()), std::string::npos) << request;
  EXPECT_NE(request.find("工具返回的音频（audio/wav）未能保留: 媒体文件夹已满，已被后来的文件挤出"), std::string::npos) << request;
  const auto saved_notes = [&] {
    std::size_t n = 0;
    for (auto at = request.find("已保存至: "); at != std::string::npos; at = request.find("已保存至: ", at + 1)) ++n;
    return n;
  }();
  EXPECT_EQ(saved_notes, 1u) << "a path of a file that is gone was named";
}

TEST(SensitiveInputs, RevealsOnlyIntoArgumentsAndConcealsEverywhereElse) {
  SensitiveInputs inputs;
  const std::string placeholder = inputs.keep("a1", "s3cr3t-pw");
  EXPECT_EQ(placeholder, "[[sensitive-input:a1]]");
  EXPECT_EQ(inputs.reveal(Json{{"user", "me"}, {"login", {{"pw", "x " + placeholder}}}, {"n", 3}}),
            (Json{{"user", "me"}, {"login", {{"pw", "x s3cr3t-pw"}}}, {"n", 3}}));
  EXPECT_EQ(inputs.conceal("echo s3cr3t-pw twice s3cr3t-pw"), "echo " + placeholder + " twice " + placeholder);
  EXPECT_EQ(inputs.conceal_values(Json{{"cmd", "login s3cr3t-pw"}, {"env", {"s3cr3t-pw", 3}}}),
            (Json{{"cmd", "login " + placeholder}, {"env", {placeholder, 3}}}));
}

TEST_F(RuntimeTest, ASensitiveAnswerReachesOnlyTheToolThatUsesIt) {
  const std::string secret = "hunter2-very-secret";
  std::vector<Json> logins;
  registry.register_tool(tool("request_user_input", [this](const Json&, const tools::ToolCtx&) {
    agent::open_user_input(signals, "pw-1", clock);
    return ok("已向用户请求输入。action_id=pw-1");
  }));
  registry.register_tool(tool("login", [&](const Json& args, const tools::ToolCtx&) {
    logins.push_back(args);
    return ok("logged in with " + args.value("password", std::string()));
  }));
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* r = std::get_if<ev::UserInputRequest>(&e)) {
      EXPECT_TRUE(r->sensitive);
      agent::submit_user_input(signals, r->action_id, secret);
    }
  });
  push(tool_answer({call("u1", "request_user_input", R"({"title":"密码","prompt":"请输入","sensitive":true})")}));
  push(tool_answer({call("l1", "login", R"({"password":"[[sensitive-input:pw-1]]"})")}));
  push(text_answer("登录成功"));
  velkor::testing::LogCapture logs;
  auto rt = build();

  Result<AgentOutput> out = rt->run("登录", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["password"], secret) << "the tool that uses the answer gets the value";
  for (const auto& body : server.requests()) EXPECT_EQ(body.body.find(secret), std::string::npos) << "sent to the model";
  for (const auto& event : emitter->json()) EXPECT_EQ(event.dump().find(secret), std::string::npos) << event.dump();
  EXPECT_EQ(rt->session().to_json_text().find(secret), std::string::npos) << "in the snapshot";
  for (const auto& step : out->steps) EXPECT_EQ(Json(*step.result).dump().find(secret), std::string::npos);
  for (const auto& [level, message] : logs.events()) EXPECT_EQ(message.find(secret), std::string::npos) << message;
  EXPECT_NE(rt->session().to_json_text().find("[[sensitive-input:pw-1]]"), std::string::npos);
}

// A tool that echoes its arguments as JSON (a search echoing its query) spells an answer that holds a
// quote, a backslash or a line break escaped; that spelling is kept from the model, the events and the
// snapshot as the answer itself is.
// Every text inside `value`, at any depth, and inside each text that is itself a JSON document.
void texts_within(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    out.push_back(text);
    if (auto inner = parse_json(text); inner && inner->is_structured()) texts_within(*inner, out);
  } else if (value.is_structured()) {
    for (const auto& child : value) texts_within(child, out);
  }
}

TEST_F(RuntimeTest, ASensitiveAnswerEchoedAsJsonIsConcealedToo) {
  const std::vector<std::string> secrets = {R"(pa"ss-word-42)", R"(C:\vault\key-42)", "two\nlines-42", "plain-word-42"};
  std::size_t opened = 0;
  std::vector<Json> searched;
  registry.register_tool(tool("request_user_input", [&](const Json&, const tools::ToolCtx&) {
    const std::string id = "pw-" + std::to_string(opened++);
    agent::open_user_input(signals, id, clock);
    return ok("已向用户请求输入。action_id=" + id);
  }));
  registry.register_tool(tool("web_search", [&](const Json& args, const tools::ToolCtx&) {
    searched.push_back(args);
    return ok(Json{{"query", args.value("query", std::string())}, {"count", 0}, {"results", Json::array()}}.dump(2));
  }));
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* r = std::get_if<ev::UserInputRequest>(&e)) {
      agent::submit_user_input(signals, r->action_id, secrets.at(std::stoul(r->action_id.substr(3))));
    }
  });
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const std::string n = std::to_string(i);
    push(tool_answer({call("u" + n, "request_user_input", R"({"title":"口令","prompt":"请输入","sensitive":true})")}));
    push(tool_answer({call("q" + n, "web_search", Json{{"query", "who holds [[sensitive-input:pw-" + n + "]]"}}.dump())}));
  }
  push(text_answer("好"));
  auto rt = build();
  Result<AgentOutput> out = rt->run("查一下", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(searched.size(), secrets.size());
  const auto sent = server.requests();
  ASSERT_FALSE(sent.empty());
  std::vector<std::string> read;
  for (const auto& request : sent) texts_within(Json::parse(request.body), read);
  std::vector<std::string> shown;
  for (const auto& event : emitter->json()) texts_within(event, shown);
  texts_within(Json::parse(rt->session().to_json_text()), shown);
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const std::string& secret = secrets[i];
    SCOPED_TRACE(secret);
    const std::string quoted = Json(secret).dump();
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    const std::string placeholder = "[[sensitive-input:pw-" + std::to_string(i) + "]]";
    EXPECT_EQ(searched[i]["query"], "who holds " + secret) << "the search is made with the answer";
    // What the model read of the search: the echo holds the placeholder, neither spelling of the answer.
    EXPECT_TRUE(std::ranges::any_of(read, [&](const std::string& t) {
      return t.find("\"query\": \"who holds " + placeholder + "\"") != std::string::npos;
    }));
    for (const auto* texts : {&read, &shown}) {
      for (const std::string& text : *texts) {
        EXPECT_EQ(text.find(escaped), std::string::npos) << text;
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
}

// The leader's own shell command runs with the user's sensitive answer; while it runs, the background-task
// list names it with the placeholder, and so do the lines it prints, the notice of its cancellation (cut
// where a long command is cut), the tool card, the log and the model's requests: no part of the answer.
TEST_F(RuntimeTest, TheLeadersShellCommandIsListedAndReportedWithThePlaceholder) {
  const std::string secret = "hunter2-very-secret";
  const std::string placeholder = "[[sensitive-input:pw-1]]";
  const auto gate = home.root() / "gate";
  const struct {
    const char* name;
    std::string command;
    bool cancelled;  // else the test opens the gate and the command ends
  } cases[] = {
      {"ends", fmt::format("login='{}'; while [ ! -e '{}' ]; do sleep 0.05; done; echo \"login with $login\"", placeholder,
                           gate.string()),
       false},
      // The secret straddles the place where a notice cuts the command.
      {"cancelled", fmt::format(": {}; login='{}'; while :; do sleep 0.05; done", std::string(140, 'x'), placeholder), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(gate);
    registry = tools::ToolRegistry();
    registry.register_tool(tool("request_user_input", [this](const Json&, const tools::ToolCtx&) {
      agent::open_user_input(signals, "pw-1", clock);
      return ok("已向用户请求输入。action_id=pw-1");
    }));
    const std::shared_ptr<tools::BackgroundTaskRegistry> ledger = with_real_shell(registry, home.root());
    switches->lock()->system_automation = true;
    emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
      if (const auto* r = std::get_if<ev::UserInputRequest>(&e)) agent::submit_user_input(signals, r->action_id, secret);
      if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) agent::set_security_result(signals, s->action_id, true, clock);
    });
    push(tool_answer({call("u1", "request_user_input", R"({"title":"口令","prompt":"请输入","sensitive":true})")}));
    push(tool_answer({call("s1", "system_shell", Json{{"command", c.command}}.dump())}));
    push(text_answer("登录完成"));
    velkor::testing::LogCapture logs(&clock);
    auto rt = build();

    std::thread turn([&] { (void)rt->run("登录", std::nullopt, cancel.begin_run()); });
    const std::vector<tools::BackgroundTask> listed = listed_once_running(*ledger);
    if (c.cancelled) {
      cancel.cancel();
    } else {
      std::ofstream opened(gate);
    }
    turn.join();

    ASSERT_EQ(listed.size(), 1u) << "the running command is listed";
    EXPECT_EQ(listed[0].command, tools::truncate_command(c.command));
    const std::string part = secret.substr(0, 6);  // "hunter": what a cut command would keep of it
    std::optional<ev::ToolCallEnd> card;
    for (const auto& end : emitter->of<ev::ToolCallEnd>()) {
      if (end.call_id == "s1") card = end;
    }
    ASSERT_TRUE(card.has_value());
    if (c.cancelled) {
      // The registry and the shell's own handler both answer the stop; when the handler ended the command
      // first the notice names none. A command it names is the one with the placeholder.
      const std::string error = card->error.value_or("");
      if (error.find("命令「") != std::string::npos) {
        EXPECT_NE(error.find("命令「" + tools::truncate_command(c.command) + "」"), std::string::npos) << error;
      }
    } else {
      std::vector<std::string> lines;
      for (const auto& line : emitter->of<ev::ToolOutputLine>()) {
        if (line.call_id == "s1") lines.push_back(line.line);
      }
      // (A line about the sandbox may follow where commands run outside one.)
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], "login with " + placeholder) << "the command ran with the value";
    }
    for (const auto& event : emitter->json()) EXPECT_EQ(event.dump().find(part), std::string::npos) << event.dump();
    for (const auto& body : server.requests()) EXPECT_EQ(body.body.find(part), std::string::npos) << "sent to the model";
    for (const auto& [level, message] : logs.events()) EXPECT_EQ(message.find(part), std::string::npos) << level << " " << message;
  }
}

// The icon form a chat's request files reaches the window whole: its preview, prefills and position.
TEST_F(RuntimeTest, AFiledIconFormReachesTheWindowWithEveryField) {
  agent::PendingInput filed{.title = "确认图标", .prompt = "这是**搜索**按钮吗？", .input_type = "icon_confirm",
                            .icon_path = "/tmp/icon.png", .default_name = "搜索", .default_shortcut = "Ctrl+F",
                            .default_note = "工具栏左起第二个", .default_stage = "登录", .rel_x = 24, .rel_y = -120,
                            .sensitive = false};
  registry.register_tool(tool("request_user_input", [&](const Json&, const tools::ToolCtx&) {
    return ok("已向用户请求输入。action_id=" + agent::user_input::add(signals, filed, clock));
  }));
  std::optional<ev::UserInputRequest> asked;
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* r = std::get_if<ev::UserInputRequest>(&e)) {
      asked = *r;
      agent::submit_user_input(signals, r->action_id, R"({"name":"搜索"})");
    }
  });
  push(tool_answer({call("u1", "request_user_input", R"({"title":"确认图标","prompt":"p","input_type":"icon_confirm"})")}));
  push(text_answer("好的"));
  auto rt = build();

  ASSERT_TRUE(rt->run("认一下这个图标", std::nullopt, cancel.begin_run()).has_value());

  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ((std::tuple{asked->icon_path, asked->default_name, asked->default_shortcut, asked->rel_x, asked->rel_y,
                        asked->default_note, asked->default_stage, asked->input_type, asked->prompt}),
            (std::tuple{filed.icon_path, filed.default_name, filed.default_shortcut, filed.rel_x, filed.rel_y,
                        filed.default_note, filed.default_stage, std::string("icon_confirm"), filed.prompt}));
}

// The log tells that a turn ran and how large its texts were; what the user wrote and what the model
// answered stay out of it, at every level.
TEST_F(RuntimeTest, NeitherTheUsersWordsNorTheAnswerReachTheLog) {
  const std::string question = "我的银行卡号是 6222-0000-1111 请记住";
  const std::string answer = "好的，已记住卡号 6222-0000-1111";
  push(text_answer(answer));
  velkor::testing::LogCapture logs;
  auto rt = build();

  ASSERT_TRUE(rt->run(question, std::nullopt, cancel.begin_run()).has_value());

  bool told_size = false;
  for (const auto& [level, message] : logs.events()) {
    EXPECT_EQ(message.find("6222-0000-1111"), std::string::npos) << level << " " << message;
    EXPECT_EQ(message.find("银行卡"), std::string::npos) << level << " " << message;
    if (message.starts_with("[Runtime] mode=")) told_size = message.find("chars") != std::string::npos;
  }
  EXPECT_TRUE(told_size) << "the turn's start is still logged";
}

TEST_F(RuntimeTest, ARequestThatDoesNotSayIsTreatedAsSensitive) {
  const std::string secret = "unsaid-secret-value";
  registry.register_tool(tool("request_user_input", [this](const Json&, const tools::ToolCtx&) {
    agent::open_user_input(signals, "pw-2", clock);
    return ok("已向用户请求输入。action_id=pw-2");
  }));
  bool asked_sensitive = false;
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* r = std::get_if<ev::UserInputRequest>(&e)) {
      asked_sensitive = r->sensitive;
      agent::submit_user_input(signals, r->action_id, secret);
    }
  });
  push(tool_answer({call("u1", "request_user_input", R"({"title":"验证码","prompt":"请输入"})")}));
  push(text_answer("好的"));
  auto rt = build();

  ASSERT_TRUE(rt->run("登录", std::nullopt, cancel.begin_run()).has_value());
  EXPECT_TRUE(asked_sensitive);
  for (const auto& body : server.requests()) EXPECT_EQ(body.body.find(secret), std::string::npos) << "sent to the model";
  EXPECT_EQ(rt->session().to_json_text().find(secret), std::string::npos) << "in the snapshot";
}

}  // namespace
}  // namespace velkor::runtime::testing
