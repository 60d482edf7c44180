#include "handoff/doorbell_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/syscall.h>

#include "handoff/boards.hpp"
#include "handoff/contract.hpp"
#include "handoff/status.hpp"
#include "handoff/task_cli.hpp"
#include "handoff_fixture.hpp"
#include "support/hostile_peer.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/refused_calls.hpp"
#include "support/refusing_port.hpp"
#include "support/wait_until.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/descriptor_limit.hpp"
#include "utils/runtime.hpp"

namespace velkor::handoff {
namespace {
namespace fs = std::filesystem;
using testing::HandoffTree;

struct Curl {
  int status = 0;
  std::string body;
};

// One request with curl, the way an agent's shell would make it.
Curl curl(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = {},
          const std::vector<std::string>& headers = {"Content-Type: application/json"}) {
  std::vector<std::string> args = {"-s", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}", "-X", method};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  velkor::testing::TempDir dir;
  if (!body.empty()) args.insert(args.end(), {"--data-binary", "@" + dir.write("body", body).string()});
  args.push_back(fmt::format("http://127.0.0.1:{}{}", port, path));
  const auto [rc, out] = testing::run_program("curl", args);
  EXPECT_EQ(rc, 0) << out;
  const auto nl = out.rfind('\n');
  return Curl{std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

struct Doorbell : ::testing::Test {
  HandoffTree tree;
  Runtime runtime{2};
  // Two threads and room for 16 more tasks: the program's pool is shared and its queue bounded, and a burst
  // of reports must still be answered whole.
  BlockingPool pool{2, 16};
  std::shared_ptr<HandoffDoorbell> bell = std::make_shared<HandoffDoorbell>();
  HiddenAgents hidden;
  std::mutex mutex;
  std::vector<std::string> wakes;
  std::shared_ptr<DoorbellServer> server;
  std::shared_ptr<HandoffPlaces> server_places;

  void SetUp() override {
    ASSERT_TRUE(runtime.start());
    auto places = std::make_shared<HandoffPlaces>(tree.places);
    places->doorbell = [b = bell] { return b->doorbell_info(); };
    places->agent_token = [b = bell](std::string_view agent) { return b->agent_token(agent); };
    tree.places = *places;
    server_places = places;
    server = DoorbellServer::start(runtime, pool,
                                   DoorbellHost{.bell = bell, .places = places, .hidden = hidden, .wake = [this](std::string w) {
                                                  std::lock_guard lock(mutex);
                                                  wakes.push_back(std::move(w));
                                                }},
                                   velkor::testing::unused_loopback_port());
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    server->stop();
    server.reset();
    runtime.stop();
  }
  std::vector<std::string> woken() {
    std::lock_guard lock(mutex);
    return wakes;
  }
  std::string token_header(std::string_view agent) { return "X-Handoff-Token: " + bell->agent_token(agent); }
};

TEST_F(Doorbell, RoutesCodesAndTheOrderOfEffects) {
  const auto port = server->port();
  EXPECT_EQ(bell->doorbell_info().port, port);
  EXPECT_TRUE(bell->doorbell_info().bound);
  auto health = curl(port, "GET", "/handoff/health", {}, {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","service":"handoff-doorbell"})");
  EXPECT_EQ(curl(port, "GET", "/nothing", {}, {}).status, 404);
  EXPECT_EQ(curl(port, "GET", "/handoff", {}, {}).status, 405);

  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t1", "brief", std::nullopt));
  const std::string ok_body = R"({"id":"coder::t1","status":"progress","summary":"working"})";
  const std::string json = "Content-Type: application/json";
  std::string wrong = bell->agent_token("coder");
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  for (const auto& [body, headers, code] : std::vector<std::tuple<std::string, std::vector<std::string>, int>>{
           {ok_body, {json}, 403},                                             // no token
           {ok_body, {json, "X-Handoff-Token: " + wrong}, 403},                // one character off
           {ok_body, {json, token_header("web")}, 403},                        // another agent's token
           {ok_body, {json, "X-Handoff-Token: " + bell->doorbell_info().token}, 403},  // the start token itself
           {ok_body, {"Content-Type: text/plain", token_header("coder")}, 415},
           {"{not json", {json, token_header("coder")}, 400},
           {R"({"id":"coder::t1","status":"done"})", {json, token_header("coder")}, 422},
           {R"({"id":"coder::t1","status":"done","summary":5})", {json, token_header("coder")}, 422},
           {R"({"id":"coder::t1","status":"DONE","summary":"s"})", {json, token_header("coder")}, 400},
           {std::string(kDoorbellBodyLimit + 10, ' '), {json, token_header("coder")}, 413}}) {
    EXPECT_EQ(curl(port, "POST", "/handoff", body, headers).status, code) << body.substr(0, 60) << " " << headers.back();
  }
  EXPECT_EQ(read_status_at(tree.root(), "coder").value()["state"], "dispatched") << "no refused report touched the board";
  EXPECT_TRUE(bell->drain().empty());

  // A progress report is queued and applied, and wakes nobody.
  EXPECT_EQ(curl(port, "POST", "/handoff", ok_body, {json, token_header("coder")}).status, 200);
  EXPECT_EQ(read_status_at(tree.root(), "coder").value()["state"], "in_progress");
  EXPECT_TRUE(woken().empty());
  // A done report of a hidden agent: the board moves, the agent shows again, the leader wakes.
  hidden.hide("coder", 1);
  EXPECT_EQ(curl(port, "POST", "/handoff", R"({"id":"coder::t1","status":"done","summary":"built","report_path":null})",
                 {json, token_header("coder")})
                .status,
            200);
  EXPECT_EQ(read_status_at(tree.root(), "coder").value()["state"], "done");
  EXPECT_FALSE(hidden.since("coder"));
  EXPECT_EQ(woken(), std::vector<std::string>{std::string(kHandoffWakeInstruction)});
  const auto queued = bell->drain();
  ASSERT_EQ(queued.size(), 1u) << "the end of the task supersedes its progress";
  EXPECT_EQ(queued[0].status, "done");

  // The agent reports the end of the task again (its command run twice, a blocked after the done): the
  // doorbell takes it, but there is no new report for the leader to read, so nothing wakes it.
  for (const std::string again : {R"({"id":"coder::t1","status":"done","summary":"built"})",
                                  R"({"id":"coder::t1","status":"blocked","summary":"stuck after all"})"}) {
    EXPECT_EQ(curl(port, "POST", "/handoff", again, {json, token_header("coder")}).status, 200) << again;
  }
  EXPECT_FALSE(bell->has_pending_terminal());
  EXPECT_EQ(woken().size(), 1u) << "a repeated end of one task woke the leader with no report to read";
}

TEST_F(Doorbell, DispatchPreparesTheHandOffAndAnswersTheContract) {
  const auto port = server->port();
  const std::string json = "Content-Type: application/json";
  auto refused = curl(port, "POST", "/handoff/dispatch", R"({"agent":"coder","task_id":"t1","brief":"b"})", {json, token_header("web")});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"ok":false})");
  auto bad = curl(port, "POST", "/handoff/dispatch", R"({"agent":"coder","task_id":"t1","brief":"b","project":"my project"})",
                  {json, token_header("coder")});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"ok":false,"error":"project 只能包含字母、数字、下划线、连字符"})");

  auto ok = curl(port, "POST", "/handoff/dispatch", R"({"agent":"coder","task_id":"t1","brief":"写网页","project":"site","project2":1})",
                 {json, token_header("coder")});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json answer = Json::parse(ok.body);
  EXPECT_EQ(answer["ok"], true);
  const std::string contract = answer["contract"];
  EXPECT_NE(contract.find(fmt::format("http://127.0.0.1:{}/handoff\n令牌 token: {}\n", port, bell->agent_token("coder"))),
            std::string::npos)
      << contract;
  EXPECT_EQ(contract.find(bell->doorbell_info().token), std::string::npos) << "the start token never leaves the program";
  EXPECT_NE(contract.find("VELKOR_HANDOFF_TOKEN=<令牌见上> "), std::string::npos);
  EXPECT_TRUE(fs::is_directory(tree.root() / "coder/projects/site"));
  EXPECT_NE(tree.read(tree.root() / "coder/read.md").find("外部 Agent，按 Leader 派发的 brief 完成任务并通过门铃上报"), std::string::npos);
  EXPECT_EQ(tree.read(tree.root() / "coder/briefs/t1-brief.md"), "写网页");
  EXPECT_EQ(read_status_at(tree.root(), "coder").value()["state"], "dispatched");
}

// The road of one hand-off, with the external agent a real child process: the brief (the task and its
// contract, as the dispatcher writes it) lands in the agent's folder; the agent reads its report commands
// from it and runs them as written, with the token of the brief's token line, against the doorbell on the
// port it got (not the usual one: the fallback when that port is taken); what the agent did then reads
// back from the boards, field by field as the composer's agent bar reads them.
TEST_F(Doorbell, TheAgentRunsTheCommandsOfItsBriefAndTheBoardsTellWhatItDid) {
  ASSERT_NE(server->port(), kDoorbellPort);
  tree.places.executable = std::filesystem::path(VELKOR_PROGRAM);
  const fs::path repo = tree.dir / "repo";
  const std::string base = testing::make_repo(repo);
  const fs::path agent_dir = tree.root() / "coder";
  const std::string contract = build_contract(tree.places, "coder", "t1", agent_dir);
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t1", "写一个网页\n\n---\n" + contract + "\n", repo.string()));
  const fs::path brief = agent_dir / "briefs" / "t1-brief.md";
  ASSERT_TRUE(fs::exists(brief));

  const auto agent_runs = [&](const std::string& kind) { return testing::agent_reports(brief, kind, agent_dir); };
  const auto board = [&] {
    const Json boards = list_agent_statuses(*server_places, hidden);
    EXPECT_EQ(boards.size(), 1U) << boards.dump();
    return boards.empty() ? Json() : boards[0];
  };

  EXPECT_EQ(board().value("state", ""), "dispatched");
  ASSERT_EQ(agent_runs("progress"), (std::pair<int, std::string>{0, "[ok] 已通知 Velkor\n"}));
  {
    const Json b = board();
    EXPECT_EQ(b.value("state", ""), "in_progress");
    EXPECT_EQ(b.value("task_id", ""), "t1");
    EXPECT_EQ(b["last_event"]["summary"], "开工确认：<一句话要点>");
  }

  // The agent's work: a commit in the workspace and the report where the brief says.
  write_file_atomic(repo / "b.txt", "two\n").value();
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "b.txt"}, {"commit", "-q", "-m", "two"}}) {
    std::vector<std::string> full = {"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    full.insert(full.end(), args.begin(), args.end());
    ASSERT_EQ(testing::run_program("git", full).first, 0);
  }
  const fs::path report = agent_dir / "briefs" / "t1-report.md";
  write_file_atomic(report, "✅完成项\n📄改动文件\n🔍验证证据\n⚠️遗留\n").value();
  ASSERT_EQ(agent_runs("done"), (std::pair<int, std::string>{0, "[ok] 已通知 Velkor\n"}));

  // What the agent bar reads of a board: agent, state, task_id, hidden, last_event's summary and report.
  const Json b = board();
  EXPECT_EQ(b.value("agent", ""), "coder");
  EXPECT_EQ(b.value("state", ""), "done");
  EXPECT_EQ(b.value("task_id", ""), "t1");
  EXPECT_EQ(b["hidden"], false);
  EXPECT_EQ(b["last_event"]["status"], "done");
  EXPECT_EQ(b["last_event"]["summary"], "任务完成");
  EXPECT_EQ(b["last_event"]["report_path"], report.string());
  EXPECT_EQ(b["workspace"], repo.string());
  EXPECT_EQ(b["base_head"], base);
  EXPECT_EQ(b["head_check"]["changed"], true);
  EXPECT_EQ(b["head_check"]["branch"], "main");
  Json without_mark = b;
  without_mark.erase("hidden");
  EXPECT_EQ(agent_status(*server_places, "coder"), without_mark) << "one board, read alone";
  // The leader is woken with the report, and told the workspace's HEAD moved.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return !woken().empty(); }, std::chrono::seconds(10)));
  const std::string wake = woken().back();
  EXPECT_NE(wake.find(repo.string()), std::string::npos) << wake;
  EXPECT_NE(wake.find(base.substr(0, 8)), std::string::npos) << wake;
}

TEST(DoorbellPort, TakenPortFallsBackToOneTheSystemPicks) {
  Runtime runtime{1};
  ASSERT_TRUE(runtime.start());
  BlockingPool pool{1};
  velkor::testing::HttpServer taken;  // holds a port
  auto bell = std::make_shared<HandoffDoorbell>();
  velkor::testing::LogCapture log;
  auto server = DoorbellServer::start(runtime, pool, DoorbellHost{.bell = bell, .places = std::make_shared<HandoffPlaces>()},
                                      taken.port());
  ASSERT_TRUE(server);
  EXPECT_NE(server->port(), taken.port());
  EXPECT_EQ(bell->doorbell_info().port, server->port());
  EXPECT_EQ(log.matching("绑定失败").size(), 1u);
  EXPECT_NE(log.matching("绑定失败").at(0).find(fmt::format("默认端口 {} 绑定失败", taken.port())), std::string::npos);
  server->stop();
  server.reset();
  runtime.stop();
}

// The program started again a moment after its doorbell answered an agent takes the same port: the
// connections the last run's doorbell closed (it ends each one after its answer) still hold the port for
// the kernel's minute then. The doorbell used to move to a port of the system's choosing at such a start,
// away from the endpoint the task command and the agents' own notes name.
TEST(DoorbellPort, AStartRightAfterTheLastRunAnsweredKeepsThePort) {
  Runtime runtime{1};
  ASSERT_TRUE(runtime.start());
  BlockingPool pool{1};
  const auto host = DoorbellHost{.bell = std::make_shared<HandoffDoorbell>(), .places = std::make_shared<HandoffPlaces>()};
  const auto port = velkor::testing::unused_loopback_port();
  auto last_run = DoorbellServer::start(runtime, pool, host, port);
  ASSERT_TRUE(last_run);
  ASSERT_EQ(last_run->port(), port);
  {
    velkor::testing::RawConnection agent(port);
    std::size_t sent = 0;
    ASSERT_TRUE(agent.send_some("GET /handoff/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", sent));
    // Read until the doorbell has closed its end: its side of the connection is the one left waiting.
    ASSERT_EQ(agent.status(), 200);
  }
  last_run->stop();
  ASSERT_TRUE(velkor::testing::wait_until([&] { return !velkor::testing::loopback_port_listening(port); }));
  last_run.reset();

  const auto bell = std::make_shared<HandoffDoorbell>();
  velkor::testing::LogCapture log;
  auto next_run = DoorbellServer::start(runtime, pool, DoorbellHost{.bell = bell, .places = host.places}, port);
  ASSERT_TRUE(next_run);
  EXPECT_EQ(next_run->port(), port);
  EXPECT_EQ(bell->doorbell_info().port, port);
  EXPECT_TRUE(bell->doorbell_info().bound);
  EXPECT_TRUE(log.matching("绑定失败").empty());
  EXPECT_EQ(curl(port, "GET", "/handoff/health").status, 200);
  next_run->stop();
  next_run.reset();
  runtime.stop();
  pool.stop();
}

// A start whose runtime cannot make its reactor (no descriptor left for its epoll) leaves the doorbell
// unbound with a warning, as when no port can be had; the error used to escape start() and the program's
// start with it. Once descriptors can be had, a start on the same runtime serves.
TEST(DoorbellPort, AStartThatCannotMakeTheReactorLeavesTheDoorbellUnbound) {
  Runtime runtime{1};  // no socket or timer made on it yet: the first acceptor makes its reactor
  ASSERT_TRUE(runtime.start());
  BlockingPool pool{1};
  auto bell = std::make_shared<HandoffDoorbell>();
  const auto host = DoorbellHost{.bell = bell, .places = std::make_shared<HandoffPlaces>()};
  velkor::testing::LogCapture log;
  const auto port = velkor::testing::unused_loopback_port();  // found with an epoll of its own
  auto refused = velkor::testing::run_refusing({SYS_epoll_create1, SYS_epoll_create}, EMFILE,
                                               [&] { return DoorbellServer::start(runtime, pool, host, port); });
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, nullptr);
  ASSERT_EQ(log.matching("门铃 server 启动失败").size(), 1u);
  EXPECT_NE(log.matching("门铃 server 启动失败").at(0).find("Too many open files"), std::string::npos);
  auto served = DoorbellServer::start(runtime, pool, host, velkor::testing::unused_loopback_port());
  ASSERT_TRUE(served);
  EXPECT_EQ(curl(served->port(), "GET", "/handoff/health").status, 200);
  served->stop();
  served.reset();
  runtime.stop();
  pool.stop();
}

// Idle connections that exhaust the descriptors used to end the doorbell's accept loop for good; a flood
// of connections is held to the doorbell's own bound.
TEST_F(Doorbell, DescriptorsRunningOutAndConnectionFloodsAreSurvived) {
  const auto port = server->port();
  // The whole of a doorbell's life, made, serving a request and ended, on a runtime and a pool of its own
  // that are joined afterwards: what the fixture's doorbell is still doing while the descriptors go (its
  // runtime's first run of its reactor, which may come late under load, say) has then been type-checked by
  // the sanitizer, and none of the other doorbell's work still runs then (see DescriptorFill).
  {
    Runtime runtime_apart{2};
    ASSERT_TRUE(runtime_apart.start());
    BlockingPool pool_apart{1};
    auto apart = DoorbellServer::start(runtime_apart, pool_apart,
                                       DoorbellHost{.bell = std::make_shared<HandoffDoorbell>(),
                                                    .places = std::make_shared<HandoffPlaces>()},
                                       velkor::testing::unused_loopback_port());
    ASSERT_TRUE(apart);
    EXPECT_EQ(curl(apart->port(), "GET", "/handoff/health").status, 200);
    apart->stop();
    apart.reset();
    runtime_apart.stop();
    pool_apart.stop();
  }
  velkor::testing::RawConnection waiting;
  {
    velkor::testing::DescriptorFill fill;
    ASSERT_GT(fill.held(), 0u);
    waiting.connect_to(port);
    ASSERT_TRUE(velkor::testing::wait_until([&] { return server->accept_failures() > 0; }));
  }
  std::size_t offset = 0;
  ASSERT_TRUE(waiting.send_some("GET /handoff/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", offset));
  EXPECT_EQ(waiting.status(), 200);
  EXPECT_TRUE(server->serving());

  const auto fds_before = velkor::testing::open_descriptors();
  std::vector<velkor::testing::RawConnection> flood;
  for (std::size_t i = 0; i < kDoorbellConnections + 40; ++i) flood.emplace_back(port);
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    return server->open_connections() == kDoorbellConnections &&
           velkor::testing::open_descriptors() <= fds_before + flood.size() + kDoorbellConnections;
  })) << server->open_connections() << " open";
  flood.clear();
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server->open_connections() == 0; }));
  EXPECT_EQ(curl(port, "GET", "/handoff/health").status, 200);
}

// A report whose handling fails once it ran (here the leader's wake throws) is answered 503 and not run again:
// only a request the pool never took asks again, so a report is never applied twice.
TEST_F(Doorbell, AReportWhoseHandlingFailsIsAnsweredOnceAndNotRunAgain) {
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t1", "brief", std::nullopt));
  std::atomic<int> wakes_tried{0};
  auto failing = DoorbellServer::start(runtime, pool,
                                       DoorbellHost{.bell = bell, .places = server_places, .hidden = hidden,
                                                    .wake = [&](std::string) {
                                                      ++wakes_tried;
                                                      throw std::runtime_error("the leader is gone");
                                                    }},
                                       velkor::testing::unused_loopback_port());
  ASSERT_TRUE(failing);
  const auto answer = curl(failing->port(), "POST", "/handoff", R"({"id":"coder::t1","status":"done","summary":"built"})",
                           {"Content-Type: application/json", token_header("coder")});
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(wakes_tried.load(), 1);
  EXPECT_EQ(bell->drain().size(), 1u) << "the report was queued once";
  failing->stop();
}

// The doorbell's line: with its share of the pool taken by a report whose handling holds on, the next one
// waits for its turn; when the doorbell stops, the waiting one is answered at once, and the one under way
// still ends.
TEST_F(Doorbell, AReportWaitingItsTurnIsAnsweredWhenTheDoorbellStops) {
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t1", "brief", std::nullopt));
  std::mutex held_mutex;
  std::condition_variable held_cv;
  bool let_go = false;
  std::atomic<int> wakes_begun{0};
  auto holding = DoorbellServer::start(runtime, pool,
                                       DoorbellHost{.bell = bell, .places = server_places, .hidden = hidden,
                                                    .wake = [&](std::string) {
                                                      ++wakes_begun;
                                                      std::unique_lock lock(held_mutex);
                                                      held_cv.wait_for(lock, std::chrono::seconds(30), [&] { return let_go; });
                                                    }},
                                       velkor::testing::unused_loopback_port());
  ASSERT_TRUE(holding);
  const auto request = [&](std::string_view status) {
    const std::string body = fmt::format(R"({{"id":"coder::t1","status":"{}","summary":"s"}})", status);
    return fmt::format(
        "POST /handoff HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Handoff-Token: {}\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        bell->agent_token("coder"), body.size(), body);
  };
  const auto let_the_wake_go = [&] {
    {
      std::lock_guard lock(held_mutex);
      let_go = true;
    }
    held_cv.notify_all();
  };
  velkor::testing::RawConnection under_way(holding->port());
  std::size_t offset = 0;
  ASSERT_TRUE(under_way.send_some(request("done"), offset));
  if (!velkor::testing::wait_until([&] { return wakes_begun.load() == 1; })) {
    let_the_wake_go();
    FAIL() << "the done report never woke the leader";
  }
  velkor::testing::RawConnection waiting(holding->port());
  offset = 0;
  ASSERT_TRUE(waiting.send_some(request("progress"), offset));
  ASSERT_TRUE(velkor::testing::wait_until([&] { return holding->open_connections() == 2; }));
  holding->stop();
  // Well within the 30 s a report may wait for its turn.
  EXPECT_EQ(waiting.status(std::chrono::seconds(10)), 503);
  let_the_wake_go();
  EXPECT_EQ(under_way.status(), 200);
  EXPECT_EQ(wakes_begun.load(), 1);
}

// Five hundred agents report at once (a team finishing together): every report is answered and applied.
// Idle connections that took places before them give those places up to them. The pool the reports' work
// runs on is the program's: its other work, given to it all the while, is never refused.
TEST_F(Doorbell, FiveHundredReportsAtOnceAreAllAnswered) {
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t1", "brief", std::nullopt));
  const auto port = server->port();
  const std::string body = R"({"id":"coder::t1","status":"progress","summary":"working"})";
  const std::string request = fmt::format(
      "POST /handoff HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Handoff-Token: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      bell->agent_token("coder"), body.size(), body);
  // A flood that took every place first and sends nothing.
  std::vector<velkor::testing::RawConnection> idle;
  for (std::size_t i = 0; i < kDoorbellConnections; ++i) idle.emplace_back(port);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server->open_connections() == kDoorbellConnections; }));
  constexpr std::size_t kReports = 500;
  std::atomic<bool> burst_over{false};
  // Shared with the tasks, which may run after this test's end should it fail early.
  const auto other_work_done = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> other_work_refused{0};
  // The program's tools and saves: a task given every millisecond, a few at most waiting at a time.
  std::thread other_work([&] {
    int given = 0;
    while (!burst_over) {
      if (given - other_work_done->load() < 4) {
        if (pool.submit([done = other_work_done] { ++*done; })) {
          ++given;
        } else {
          ++other_work_refused;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Joined {
    std::atomic<bool>& over;
    std::thread& thread;
    ~Joined() {
      over = true;
      if (thread.joinable()) thread.join();
    }
  } joined{burst_over, other_work};
  std::vector<velkor::testing::RawConnection> reports;
  for (std::size_t i = 0; i < kReports; ++i) {
    reports.emplace_back(port);
    std::size_t offset = 0;
    ASSERT_TRUE(reports.back().send_some(request, offset));
    ASSERT_EQ(offset, request.size());
  }
  std::size_t answered = 0;
  for (auto& r : reports) answered += r.status(std::chrono::seconds(60)) == 200 ? 1 : 0;
  burst_over = true;
  other_work.join();
  EXPECT_EQ(answered, kReports);
  EXPECT_EQ(other_work_refused.load(), 0) << "the pool refused the program's other work during the burst";
  EXPECT_GT(other_work_done->load(), 0);
  // The idle ones were cut by the doorbell, unanswered.
  for (auto& c : idle) EXPECT_EQ(c.read_until_closed(std::chrono::seconds(30)), std::optional<std::string>(""));
  EXPECT_EQ(read_status_at(tree.root(), "coder").value()["state"], "in_progress");
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server->open_connections() == 0; }));
}

// Held sockets, as a hostile local program holds them: 300 that sent a report's head and hold its body, then
// 1,200 that send nothing, all from one address. The health check and a report are answered as they
// come, from that address and from another, not after the flood's time limits have run out; the flood
// holds no more than its address's share.
TEST_F(Doorbell, HealthAndReportsAreAnsweredUnderHeldAndIdleSockets) {
  ASSERT_TRUE(raise_descriptor_limit());  // the flood's 1,500 sockets and the doorbell's own
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t1", "brief", std::nullopt));
  const auto port = server->port();
  const std::string held_head =
      "POST /handoff HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  std::vector<velkor::testing::RawConnection> flood;
  for (int i = 0; i < 300; ++i) {
    flood.emplace_back(port);
    std::size_t offset = 0;
    ASSERT_TRUE(flood.back().send_some(held_head, offset));
  }
  for (int i = 0; i < 1200; ++i) flood.emplace_back(port);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server->open_connections() <= kDoorbellConnections; }))
      << server->open_connections() << " open";

  const auto ask = [&](const std::string& source, const std::string& request) {
    velkor::testing::RawConnection c(port, source);
    std::size_t offset = 0;
    EXPECT_TRUE(c.send_some(request, offset));
    return c.status(std::chrono::seconds(10));
  };
  const std::string health = "GET /handoff/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string body = R"({"id":"coder::t1","status":"progress","summary":"working"})";
  const std::string report = fmt::format(
      "POST /handoff HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Handoff-Token: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      bell->agent_token("coder"), body.size(), body);
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(ask(source, health), 200);
    EXPECT_EQ(ask(source, report), 200);
  }
  EXPECT_EQ(read_status_at(tree.root(), "coder").value()["state"], "in_progress");
  EXPECT_TRUE(server->serving());
  flood.clear();
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server->open_connections() == 0; }));
}

// The real program's `task` sub-command against the real doorbell, and against stand-ins.
TEST_F(Doorbell, TaskCommandOfTheRealProgram) {
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t1", "brief", std::nullopt));
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/handoff", server->port());
  const std::string token = bell->agent_token("coder");
  velkor::testing::HttpServer stub;
  stub.reply("POST", "/handoff", 204, "");
  const std::string stub_endpoint = stub.url("/handoff");
  const velkor::testing::RefusingPort refusing;
  const std::string nobody = fmt::format("http://127.0.0.1:{}/handoff", refusing.port());

  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> env_token;
    int code;
    std::string line;
  };
  const std::vector<Row> rows = {
      {{"progress", "--id", "coder::t1", "--token", token, "--summary", "开工"}, std::nullopt, 0, "[ok] 已通知 Velkor\n"},
      {{"ready", "--id", "coder::t2"}, token, 0, "[ok] 已通知 Velkor\n"},
      {{"progress", "--id", "coder::t1", "--token", token}, std::nullopt, 1, "[error] progress 需要 --summary/--message\n"},
      {{"progress", "--id", "coder::t1", "--token", token, "--summary", "  ", "--message", "x"}, std::nullopt, 1,
       "[error] progress 需要 --summary/--message\n"},
      {{"blocked", "--id", "coder::t1", "--token", token, "--summary", "s"}, std::nullopt, 1, "[error] 缺少必填参数 --reason\n"},
      {{"cancelled", "--id", "coder::t1", "--token", token, "--reason", "r"}, std::nullopt, 1,
       "[error] 未知任务动词「cancelled」（ready|progress|done|blocked|cancel）\n"},
      {{"done", "--id=coder::t1", "--token", token, "--summary", "s"}, std::nullopt, 1, "[error] 缺少必填参数 --id\n"},
      {{"done", "--id", "coder-t1", "--token", token, "--summary", "s"}, std::nullopt, 1,
       "[error] --id 必须为 {agent}::{task_id} 格式（含 :: 分隔）\n"},
      {{"done", "--id", "coder::t1", "--summary", "s"}, std::nullopt, 1, "[error] 缺少必填参数 --token\n"},
      {{"done", "--id", "coder::t1", "--token", "wrong", "--summary", "s"}, std::nullopt, 1, "[error] token 无效（检查 brief 中的令牌行）\n"},
      {{"done", "--id", "coder::t1", "--token", token, "--summary", "s", "--endpoint", stub_endpoint}, std::nullopt, 1,
       "[error] 门铃返回 HTTP 204\n"},
      {{"done", "--id", "coder::t1", "--token", token, "--summary", "s", "--endpoint", nobody}, std::nullopt, 1,
       "[error] 门铃不可达（Velkor 是否在运行？请确认门铃端口 18771 已监听）\n"},
      {{}, std::nullopt, 1, "[error] 缺少任务动词（ready|progress|done|blocked|cancel）\n"},
      // The doorbell keeps a task's last report and orders the tasks by arrival: these two go after all above.
      {{"progress", "--id", "coder::t3", "--token", token, "--message", "via alias"}, std::nullopt, 0, "[ok] 已通知 Velkor\n"},
      {{"cancel", "--id", "coder::t1", "--token", token, "--reason", "不做了", "--report", "  "}, std::nullopt, 0, "[ok] 已通知 Velkor\n"},
  };
  constexpr std::size_t kOrdered = 2;
  // Each start of the program is mostly its own loading, so the rows run two at a time (the help
  // beside them); the last rows start once every row before them has ended.
  std::vector<std::vector<std::string>> commands;
  for (const auto& row : rows) {
    std::vector<std::string> args = {"task"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const bool needs_endpoint = std::find(row.args.begin(), row.args.end(), "--endpoint") == row.args.end() && !row.args.empty();
    if (needs_endpoint) args.insert(args.end(), {"--endpoint", endpoint});
    commands.push_back(std::move(args));
  }
  commands.push_back({"task", "done", "--id", "-h"});
  std::vector<std::pair<int, std::string>> ran(commands.size());
  const auto run = [&](std::size_t i) {
    std::map<std::string, std::optional<std::string>> env = {{"VELKOR_HANDOFF_TOKEN", std::nullopt}};
    if (i < rows.size()) env["VELKOR_HANDOFF_TOKEN"] = rows[i].env_token;
    ran[i] = testing::run_program(VELKOR_PROGRAM, commands[i], {}, std::move(env));
  };
  const auto run_two_at_a_time = [&](std::vector<std::size_t> order) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
      for (std::size_t k; (k = next++) < order.size();) run(order[k]);
    };
    std::thread other(worker);
    worker();
    other.join();
  };
  std::vector<std::size_t> unordered, ordered;
  for (std::size_t i = 0; i < commands.size(); ++i) (i + kOrdered >= rows.size() && i < rows.size() ? ordered : unordered).push_back(i);
  run_two_at_a_time(unordered);
  run_two_at_a_time(ordered);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& [rc, out] = ran[i];
    EXPECT_EQ(rc, row.code) << fmt::format("{}", fmt::join(commands[i], " "));
    if (row.line.starts_with("[error] 缺少任务动词")) {
      EXPECT_TRUE(out.starts_with(row.line)) << out;
    } else {
      EXPECT_EQ(out, row.line) << fmt::format("{}", fmt::join(commands[i], " "));
    }
  }
  const auto& help = ran.back();
  EXPECT_EQ(help.first, 0);
  EXPECT_TRUE(help.second.starts_with("用法:\n")) << help.second;

  // What reached the doorbell: the alias, the ready default, the cancel's reason.
  std::vector<std::string> summaries;
  for (const auto& r : bell->drain()) summaries.push_back(r.status + ":" + r.summary);
  EXPECT_EQ(summaries, (std::vector<std::string>{"cancelled:不做了", "ready:已就位", "progress:via alias"}));
  const auto posted = stub.requests();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"id":"coder::t1","status":"done","summary":"s","report_path":null})");
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace velkor::handoff
