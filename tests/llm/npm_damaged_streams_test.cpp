// The damaged-stream table played to the official npm clients (`openai` for chat completions and
// responses, `@anthropic-ai/sdk` for messages) beside our transports, each from a mock server of its own
// scripted the same way. Every row ends the same way on both sides, or differs in the way the table below
// names, with the reason. The comparison is printed, one line per row and protocol.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "damaged_streams.hpp"
#include "llm/transports/live_call.hpp"
#include "llm/transports/wire.hpp"
#include "support/temp_env.hpp"
#include "transport_test_util.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::llm::testing {
namespace {

namespace fs = std::filesystem;

// Our limit, a second: ours waits that long for the first byte and between chunks, and the official clients
// time the response head with it on the row about limits (their `timeout`).
constexpr auto kLimit = std::chrono::seconds(1);
constexpr StreamTimings kTimings{2 * kLimit, 1};
// The messages client, the one of them with a limit on silence mid-stream, times chunks with its own limit.
// On the rows about silence that limit is what is shown, so their servers there are silent twice as long;
// it is seconds, not one, since node's timers fire before its reads when a loaded machine holds the
// process back longer than the limit, data already waiting or not. The other rows give it, and the clients'
// head limit, thirty seconds, so a loaded machine does not turn into idle errors or retries.
constexpr auto kTheirIdle = std::chrono::milliseconds(2500);
constexpr StreamTimings kTheirTimings{2 * kTheirIdle, 1};
constexpr long kGenerousMs = 30'000;
// The row about the limit is played last, once node is warm; the rows about silence, which only wait, are
// played beside the others from the start.
constexpr std::string_view kLimitRow = "past-total-limit";
bool about_silence(std::string_view row) {
  return row == "silence-first" || row == "silence-mid" || row == "keepalive-silence" || row == "first-event-silence";
}
// The rows whose server asks for a wait of hours: a client that waits as asked is still waiting at the
// deadline, and is reported so.
bool asks_for_hours(std::string_view row) { return row == "retry-after-long" || row == "retry-after-date"; }
// The row whose server holds the connection open after the answer's end: a client that reads on to the
// body's end is still reading at the deadline, and is reported so.
bool holds_open(std::string_view row) { return row == "end-then-held"; }
constexpr long kWaitingDeadlineMs = 5'000;

// How one call ended, in the words both sides share.
struct Ending {
  std::string outcome;  // ok, salvaged, error
  std::string text;     // what the deltas showed (also before an error)
  std::string tools;    // name(arguments) of each call, arguments as compact JSON where they parse
  std::string finish;   // complete, length, content_filter, none; empty after an error
  int status = 0;       // HTTP status of an error, 0 when none
  std::string message;  // an error's text
  std::size_t requests = 0;

  // What is compared: of an error's text only the provider's words, which both sides must carry.
  std::string summary() const {
    std::string s = outcome;
    if (status != 0) s += " " + std::to_string(status);
    if (outcome == "error") {
      for (std::string_view said : {kStreamErrorText, kBusyText})
        if (message.find(said) != std::string::npos) s += " \"" + std::string(said) + "\"";
    }
    if (!text.empty() || outcome != "error") s += " text=\"" + text + "\"";
    if (!tools.empty()) s += " tools=" + tools;
    if (!finish.empty()) s += " finish=" + finish;
    return s + " requests=" + std::to_string(requests);
  }
};

std::string tool_text(std::string_view name, const std::string& arguments) {
  const Json parsed = Json::parse(arguments, nullptr, false);
  return std::string(name) + "(" + (parsed.is_discarded() ? arguments : parsed.dump()) + ")";
}

std::string finish_text(stream::FinishReason f) {
  switch (f) {
    case stream::FinishReason::Complete: return "complete";
    case stream::FinishReason::Length: return "length";
    case stream::FinishReason::ContentFilter: return "content_filter";
    case stream::FinishReason::None: return "none";
    case stream::FinishReason::Refusal: return "refusal";
  }
  return "?";
}

Ending ours_of(const Status& status, const std::vector<AssistantEvent>& received, std::size_t requests) {
  Ending e;
  e.requests = requests;
  const auto shown = without_restarted(received);
  for (const auto& t : only<stream::TextDelta>(shown)) e.text += t.text;
  for (const auto& t : only<stream::ToolUse>(shown)) e.tools += (e.tools.empty() ? "" : "; ") + tool_text(t.name, t.arguments);
  if (!status) {
    e.outcome = "error";
    e.message = status.error().to_string();
    if (const auto* llm = status.error().llm_error()) e.status = llm->status();
    return e;
  }
  e.outcome = only<stream::Salvaged>(shown).empty() ? "ok" : "salvaged";
  if (const auto done = only<stream::Done>(shown); !done.empty()) e.finish = finish_text(done.back().finish);
  return e;
}

Ending theirs_of(const Json& j, std::size_t requests) {
  Ending e;
  e.requests = requests;
  e.outcome = j.value("outcome", "");
  e.text = j.value("text", "");
  for (const Json& t : j.value("tools", Json::array()))
    e.tools += (e.tools.empty() ? "" : "; ") + tool_text(t.value("name", ""), t.value("arguments", ""));
  if (e.outcome == "error") {
    e.message = j.value("message", "") + " (" + j.value("error_class", "") + ")";
    if (j.contains("status") && j["status"].is_number_integer()) e.status = j["status"].get<int>();
  } else if (j.contains("finish") && j["finish"].is_string()) {
    e.finish = j["finish"].get<std::string>();
  }
  return e;
}

// Where the official clients end differently by design: both endings exactly, and why.
struct Difference {
  std::string_view rows;       // the rows it holds for, by id
  std::string_view protocols;  // the protocols it holds for, by name
  std::string ours;
  std::string theirs;
  std::string_view reason;
};

const std::vector<Difference>& differences() {
  static const std::vector<Difference> table = {
      {"split-char", "chat responses messages", R"(ok text="café!" finish=complete requests=1)",
       "ok text=\"caf\uFFFD\uFFFD!\" finish=complete requests=1",
       "theirs decodes each event's bytes alone, so a character split between two events is two U+FFFD; ours joins it"},
      {"bad-tool-args", "chat messages", "ok text=\"\" tools=read({\"p\":\"/tmp/x\uFFFDé.txt\"}) finish=complete requests=1",
       "ok text=\"\" tools=read({\"p\":\"/tmp/x\uFFFD\uFFFD\uFFFD.txt\"}) finish=complete requests=1",
       "theirs decodes each argument fragment alone, so the split é is two U+FFFD; ours joins the fragments' bytes first"},
      {"error-then-done", "messages", R"(error 529 "quota exceeded" text="partial" requests=1)",
       R"(error "quota exceeded" text="partial" requests=1)",
       "ours gives the in-stream overloaded_error the status of that error as a reply (529); theirs gives none"},
      {"error-then-close", "messages", R"(error 529 "quota exceeded" text="partial" requests=1)",
       R"(error "quota exceeded" text="partial" requests=1)",
       "ours gives the in-stream overloaded_error the status of that error as a reply (529); theirs gives none"},
      {"json-body", "chat responses messages", R"(ok text=" whole answer" finish=complete requests=1)", "error requests=1",
       "theirs finds no event in a whole JSON answer and fails; ours reads the answer whole"},
      {"silence-first", "messages", R"(ok text="late" finish=complete requests=1)", "error requests=1",
       "theirs fails at its idle limit; ours keeps a connection that has sent its head (with notices) up to its longer "
       "bound for the body's start"},
      {"silence-mid", "chat responses", R"(salvaged text="kept" finish=none requests=1)",
       R"(ok text="keptlost" finish=complete requests=1)",
       "theirs waits out any silence after the head; ours ends it at the idle limit and keeps what came, marked salvaged"},
      {"silence-mid", "messages", R"(salvaged text="kept" finish=none requests=1)", R"(error text="kept" requests=1)",
       "theirs fails at its idle limit; ours ends there too but keeps what came, marked salvaged and not complete"},
      {"retry-after-long retry-after-date", "chat responses", R"(error 429 "slow down" requests=1)",
       R"(error 429 "slow down" requests=4)",
       "theirs sets aside a Retry-After over a minute and retries on its own back-off, sending the requests the server "
       "said it would refuse; ours ends the call at once with the time the server named"},
      {"retry-after-long retry-after-date", "messages", R"(error 429 "slow down" requests=1)", R"(waiting text="" requests=1)",
       "theirs sleeps as long as the server asks (hours), holding the call without a word; ours ends the call at once "
       "with the time the server named"},
      {"keepalive-silence first-event-silence", "chat responses", "error requests=2",
       R"(ok text="late" finish=complete requests=1)",
       "theirs waits out any silence, however long; ours asks a server that took the request and sent nothing of an "
       "answer once more, then ends the call naming the server, the wait and the attempts"},
      {"keepalive-silence first-event-silence", "messages", "error requests=2", "error requests=1",
       "theirs fails at its idle limit without asking again; ours asks once more, then ends the call naming the "
       "server, the wait and the attempts"},
      {"finish-none", "chat messages", R"(ok text="no end" finish=none requests=1)", R"(error text="no end" requests=1)",
       "theirs refuses an answer that never said why it stopped; ours delivers it with no finish reason, not as complete, "
       "and the loop keeps its text marked as cut"},
      {"length-cut-tool", "messages", R"(ok text="cut " tools=read({"p":"/tm) finish=length requests=1)",
       R"(ok text="cut " tools=read({}) finish=length requests=1)",
       "theirs reads a tool input cut at the output limit with its partial-JSON reader, which drops the cut string and "
       "hands on {}, arguments the model never gave; ours keeps them as they were cut, and the loop runs no call cut off"},
      {"end-then-held", "responses messages", R"(ok text="held" finish=complete requests=1)",
       R"(waiting text="held" requests=1)",
       "theirs reads on past the answer's end mark until the server closes the body; ours ends the answer at its "
       "end and leaves a connection held open"},
      {"finish-none", "responses", R"(ok text="no end" finish=none requests=1)",
       R"(ok text="no end" finish=in_progress requests=1)",
       "theirs takes the last snapshot (status in_progress) as the final response; ours says no finish reason came"},
  };
  return table;
}

// Whether `name` is one of the space-separated names of `list`.
bool names(std::string_view list, std::string_view name) {
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(' ', at), list.size());
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

const Difference* difference_for(std::string_view row, std::string_view protocol) {
  for (const auto& d : differences())
    if (names(d.rows, row) && names(d.protocols, protocol)) return &d;
  return nullptr;
}

TEST(NpmDamagedStreams, OfficialClientsEndEachDamagedStreamAsOursOrAsTheTableSays) {
  const fs::path peer = velkor::testing::source_dir() / "tests/npm/openai-peer";
  ASSERT_TRUE(fs::exists(peer / "node_modules/openai") && fs::exists(peer / "node_modules/@anthropic-ai/sdk"))
      << "tests/npm/openai-peer/node_modules is missing: run scripts/install-deps.sh (a missing peer fails the run)";
  velkor::testing::TempHome home;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
    home.env().set(v, std::nullopt);

  const auto cases = stream_cases(kTimings);
  // Their servers, scripted up front from the same rows with their silences: the clients play every case at
  // once while ours run one by one.
  const auto their_cases = stream_cases(kTheirTimings);
  std::map<std::string, std::unique_ptr<MockModelServer>> theirs_servers;
  Json plan_cases = Json::array();
  for (const auto& c : their_cases) {
    for (const auto& p : kProtocols) {
      const std::string key = std::string(c.id) + "/" + p.name;
      auto server = std::make_unique<MockModelServer>();
      for (auto& r : c.replies(p)) server->push(p.wire, std::move(r));
      plan_cases.push_back(Json{{"key", key},
                                {"protocol", p.name},
                                {"base_url", server->base_url()},
                                {"root_url", server->root_url()},
                                {"timeout_ms", c.id == kLimitRow ? std::chrono::milliseconds(kLimit).count() : kGenerousMs},
                                {"idle_ms", about_silence(c.id) ? std::chrono::milliseconds(kTheirIdle).count() : kGenerousMs},
                                {"phase", c.id == kLimitRow ? 1 : 0},
                                {"quiet", about_silence(c.id) || asks_for_hours(c.id) || holds_open(c.id)},
                                {"deadline_ms", asks_for_hours(c.id) || holds_open(c.id) ? kWaitingDeadlineMs : 0}});
      theirs_servers.emplace(key, std::move(server));
    }
  }
  const Json plan{{"max_retries", wire::kCallAttempts - 1}, {"cases", plan_cases}};

  Result<Captured> run = fail(VelkorError::io("node did not run"));
  std::jthread node([&] {
    SpawnOptions options;
    options.program = "node";
    options.args = {(peer / "damaged-streams.mjs").string(), plan.dump()};
    options.cwd = peer;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    run = run_capture(options, std::chrono::seconds(120));
  });

  // Ours play the rows a protocol a thread, each row on a server and a clock of its own: the rows' real
  // silences and limits are waited out side by side.
  std::map<std::string, Ending> ours;
  std::mutex ours_mutex;
  {
    std::vector<std::jthread> protocols;
    for (const auto& p : kProtocols) {
      protocols.emplace_back([&cases, &ours, &ours_mutex, &p] {
        for (const auto& c : cases) {
          MockModelServer server;
          // Its wall time is the real one, as the peers' clocks are: a Retry-After date is hours from it.
          FakeClock clock(std::chrono::system_clock::now());
          for (auto& r : c.replies(p)) server.push(p.wire, std::move(r));
          TransportTuning tuning = quick_tuning(clock);
          tuning.local_timeout_ceiling = 4s;
          tuning.chunk_timeout = kLimit;
          std::vector<AssistantEvent> received;
          const Status status = transport_to(server, p, tuning, kLimit.count())->call(
              user_request("hi"), {}, [&](AssistantEvent e) { received.push_back(std::move(e)); });
          Ending ending = ours_of(status, received, server.request_count());
          std::lock_guard lock(ours_mutex);
          ours.emplace(std::string(c.id) + "/" + p.name, std::move(ending));
        }
      });
    }
  }
  node.join();
  ASSERT_TRUE(run) << run.error().to_string();
  ASSERT_TRUE(run->status.success()) << run->err;
  const Json results = Json::parse(run->out, nullptr, false);
  ASSERT_TRUE(results.is_object()) << run->out << run->err;

  std::set<const Difference*> used;
  std::string printed = fmt::format("{:<18} {:<10} {:<58} {:<58} {}\n", "row", "protocol", "ours", "theirs", "verdict");
  for (const auto& c : cases) {
    for (const auto& p : kProtocols) {
      const std::string key = std::string(c.id) + "/" + p.name;
      SCOPED_TRACE(key);
      ASSERT_TRUE(results.contains(key));
      const Ending& mine = ours.at(key);
      const Ending theirs = theirs_of(results[key], theirs_servers.at(key)->request_count());
      std::string verdict;
      if (const Difference* d = difference_for(c.id, p.name)) {
        used.insert(d);
        EXPECT_EQ(mine.summary(), d->ours) << mine.message;
        EXPECT_EQ(theirs.summary(), d->theirs) << theirs.message;
        const bool expected = mine.summary() == d->ours && theirs.summary() == d->theirs;
        verdict = expected ? "differs by design: " + std::string(d->reason) : "UNEXPECTED difference";
      } else {
        EXPECT_EQ(mine.summary(), theirs.summary()) << "ours: " << mine.message << "\ntheirs: " << theirs.message;
        verdict = mine.summary() == theirs.summary() ? "agree" : "MISMATCH";
      }
      printed += fmt::format("{:<18} {:<10} {:<58} {:<58} {}\n", c.id, p.name, mine.summary(), theirs.summary(), verdict);
      if (!mine.message.empty() || !theirs.message.empty())
        printed += fmt::format("{:<29} ours: {}\n{:<29} theirs: {}\n", "", wire::first_chars(mine.message, 120), "",
                               wire::first_chars(theirs.message, 120));
    }
  }
  std::fputs(printed.c_str(), stdout);
  EXPECT_EQ(used.size(), differences().size()) << "a difference names a row or protocol the table does not have";
}

}  // namespace
}  // namespace velkor::llm::testing
