// Streaming figures of our model transports beside the official npm clients (`openai` for chat completions
// and responses, `@anthropic-ai/sdk` for messages), on the same mock streams from the same loopback
// servers, in one run, the two sides alternating call by call:
//   stream MB/s          wire bytes per second of a multi-megabyte recorded answer read whole, beside a raw
//                        socket's (the same request written by hand, the reply's bytes read and dropped: the
//                        most the loopback and the server deliver);
//   stream CPU ms/10k    the client's CPU per 10,000 events of that answer (the servers run in a child
//                        process, so only the client's own work counts, on both sides);
//   first text us        microseconds from a call's start to its first text delta, on a short answer sent
//                        at once, beside a raw socket's floor (the same request written by hand, the clock
//                        stopped when the first text's bytes arrive: what no client can beat);
//   waiting CPU ms/s     CPU milliseconds per second of silence between a stream's first and second deltas;
//   decode MB/s          each protocol's decoder alone over the same answer, in process (no peer).
// Both sides are measured in steady state: untimed warm-up calls first (node's JIT compiles the client in
// them), logging quiet. The npm side is one node process (tests/npm/openai-peer/stream-bench.mjs) asked for
// one call at a time. The table gives min / median / max and the ratio of the medians (ours against theirs,
// oriented so that above 1 means we do better).
//
//   build/bench/bench/velkor_bench_llm [rounds]   (a Release build with VELKOR_BUILD_BENCH=ON)

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "llm/transports/anthropic.hpp"
#include "llm/transports/chat_completions.hpp"
#include "llm/transports/reply_decoder.hpp"
#include "llm/transports/responses.hpp"
#include "support/mock_model_server.hpp"
#include "utils/json.hpp"
#include "utils/log_setup.hpp"
#include "utils/process.hpp"

namespace {

using namespace velkor;
using namespace velkor::testing;

constexpr int kWarmup = 3;
constexpr int kStreamRounds = 10;
constexpr int kFirstRounds = 100;
constexpr int kWaitingRounds = 3;
constexpr int kDecodeRounds = 10;
// Long enough that the wake-up at its end weighs little in the per-second figure.
constexpr auto kSilence = std::chrono::milliseconds(2000);
constexpr int kTextPieces = 40'000;

struct Protocol {
  const char* name;
  WireProtocol wire;
  TransportKind kind;
};

constexpr Protocol kChat{"chat", WireProtocol::ChatCompletions, TransportKind::ChatCompletions};
constexpr Protocol kResponses{"responses", WireProtocol::Responses, TransportKind::Responses};
constexpr Protocol kMessages{"messages", WireProtocol::Messages, TransportKind::Anthropic};
constexpr const Protocol* kProtocols[] = {&kChat, &kResponses, &kMessages};

// ---- the streams -------------------------------------------------------------------------------------------

// A long answer in small pieces, the way models stream: mostly text, some reasoning, tool calls and usage.
MockAnswer transcript_answer() {
  MockAnswer a;
  for (int i = 0; i < 2'000; ++i) a.reasoning.push_back("思考 step " + std::to_string(i) + " ");
  for (int i = 0; i < kTextPieces; ++i) a.text.push_back(i % 7 == 0 ? "你好，世界 " : "token" + std::to_string(i % 100) + " ");
  for (int t = 0; t < 20; ++t) {
    MockToolCall call{"call_" + std::to_string(t), "read_file", {}};
    call.argument_pieces.push_back("{\"path\":\"/tmp/");
    for (int k = 0; k < 50; ++k) call.argument_pieces.push_back("seg" + std::to_string(k) + "/");
    call.argument_pieces.push_back("x.txt\"}");
    a.tool_calls.push_back(std::move(call));
  }
  a.usage = MockUsage{1000, kTextPieces, 10};
  return a;
}

const std::string& transcript(WireProtocol p) {
  static const MockAnswer answer = transcript_answer();
  static const std::string chat = chat_completions_sse(answer);
  static const std::string responses = responses_sse(answer);
  static const std::string messages = messages_sse(answer);
  switch (p) {
    case WireProtocol::ChatCompletions: return chat;
    case WireProtocol::Responses: return responses;
    case WireProtocol::Messages: return messages;
  }
  return chat;
}

// The events of a stream: its blank lines.
std::size_t event_count(std::string_view sse) {
  std::size_t n = 0;
  for (std::size_t at = sse.find("\n\n"); at != std::string_view::npos; at = sse.find("\n\n", at + 2)) ++n;
  return n;
}

MockAnswer short_answer() {
  MockAnswer a;
  a.text = {"first", "second"};
  return a;
}

MockReply silent_after_first_text(WireProtocol p) {
  const std::string body = sse_body(p, short_answer());
  auto silent = MockReply::sse(body);
  silent.stall_at = body.find("\n\n", body.find("first")) + 2;
  silent.stall_for = kSilence;
  return silent;
}

enum class Kind { Stream, First, Waiting };
constexpr Kind kKinds[] = {Kind::Stream, Kind::First, Kind::Waiting};

// Every server of the run, in a child process made before any thread starts, so neither side's CPU
// figure includes the server's work.
class ServerProcess {
 public:
  ServerProcess() {
    for (const Protocol* p : kProtocols) (void)transcript(p->wire);
    int ready[2];
    int quit[2];
    if (::pipe(ready) != 0 || ::pipe(quit) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(quit[1]);
      {
        MockModelServer stream;
        MockModelServer first;
        MockModelServer waiting;
        for (const Protocol* p : kProtocols) {
          stream.set_fallback(p->wire, MockReply::sse(transcript(p->wire)));
          first.set_fallback(p->wire, MockReply::sse(sse_body(p->wire, short_answer())));
          waiting.set_fallback(p->wire, silent_after_first_text(p->wire));
        }
        const std::uint16_t ports[3] = {stream.port(), first.port(), waiting.port()};
        (void)!::write(ready[1], ports, sizeof ports);
        char byte;
        while (::read(quit[0], &byte, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(quit[0]);
    quit_ = quit[1];
    if (child_ > 0 && ::read(ready[0], ports_, sizeof ports_) != sizeof ports_) ports_[0] = 0;
    ::close(ready[0]);
  }
  ~ServerProcess() {
    if (quit_ >= 0) ::close(quit_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool up() const { return ports_[0] != 0; }
  std::uint16_t port(Kind kind) const { return ports_[static_cast<int>(kind)]; }
  // The URL of a kind's server: its root, or the base below which chat completions and responses live.
  std::string url(Kind kind, bool root) const {
    return fmt::format("http://127.0.0.1:{}{}", port(kind), root ? "" : "/v1");
  }

 private:
  pid_t child_ = -1;
  int quit_ = -1;
  std::uint16_t ports_[3] = {0, 0, 0};
};

const ServerProcess* g_servers = nullptr;

// ---- measuring -------------------------------------------------------------------------------------------

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Call {
  double wall_s = 0;
  double cpu_s = 0;
  double first_s = 0;
  std::optional<double> waiting_cpu_ms_per_s;
};

// ---- ours --------------------------------------------------------------------------------------------------

MessageRequest request() {
  MessageRequest r;
  r.messages.push_back(Json{{"role", "user"}, {"content", "bench"}});
  r.stream = true;
  return r;
}

std::unique_ptr<llm::Transport> transport_for(WireProtocol protocol, const std::string& base_url) {
  switch (protocol) {
    case WireProtocol::ChatCompletions: {
      llm::ChatCompletionsConfig c;
      c.provider_name = "custom";
      c.base_url = base_url;
      c.api_key = "sk-bench";
      c.model = "mock-model";
      c.provider_kind = ProviderKind::Custom;
      return std::make_unique<llm::ChatCompletionsTransport>(c);
    }
    case WireProtocol::Responses: {
      llm::ResponsesConfig c;
      c.base_url = base_url;
      c.api_key = "sk-bench";
      c.model = "mock-model";
      return std::make_unique<llm::ResponsesTransport>(c);
    }
    case WireProtocol::Messages: {
      llm::AnthropicConfig c;
      c.base_url = base_url;
      c.api_key = "sk-bench";
      c.model = "mock-model";
      return std::make_unique<llm::AnthropicTransport>(c);
    }
  }
  return nullptr;
}

// Our transport to a server, made once (its connection is reused between calls).
const llm::Transport& transport(Kind kind, const Protocol& p) {
  static std::map<std::pair<Kind, WireProtocol>, std::unique_ptr<llm::Transport>> made;
  auto& t = made[{kind, p.wire}];
  if (!t) t = transport_for(p.wire, g_servers->url(kind, false));
  return *t;
}

Result<Call> our_call(Kind kind, const Protocol& p) {
  Call c;
  int texts = 0;
  double silence_start = 0;
  double silence_cpu = 0;
  const double cpu = process_cpu_seconds();
  const double start = now_seconds();
  auto status = transport(kind, p).call(request(), {}, [&](AssistantEvent e) {
    if (!std::holds_alternative<stream::TextDelta>(e)) return;
    if (++texts == 1) {
      c.first_s = now_seconds() - start;
      silence_cpu = process_cpu_seconds();
      silence_start = now_seconds();
    } else if (texts == 2) {
      c.waiting_cpu_ms_per_s = (process_cpu_seconds() - silence_cpu) * 1000.0 / (now_seconds() - silence_start);
    }
  });
  c.wall_s = now_seconds() - start;
  c.cpu_s = process_cpu_seconds() - cpu;
  if (!status) return std::unexpected(std::move(status.error()));
  return c;
}

// ---- the raw socket's floor --------------------------------------------------------------------------------

// One kept connection writing a protocol's request by hand and reading the reply's bytes, timing the first
// text and the whole reply: the loopback and the server, and nothing of any client.
class RawSocket {
 public:
  struct Times {
    std::optional<double> first_text;  // seconds to the first text's bytes, when the reply holds "first"
    double whole = 0;                   // seconds to the reply's last byte
  };

  explicit RawSocket(std::uint16_t port) : port_(port) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  std::optional<Times> exchange(const Protocol& p) {
    if (fd_ < 0 && !connect()) return std::nullopt;
    const char* path = p.wire == WireProtocol::ChatCompletions ? "/v1/chat/completions"
                       : p.wire == WireProtocol::Responses     ? "/v1/responses"
                                                               : "/v1/messages";
    const std::string body = R"({"model":"mock-model","stream":true,"messages":[{"role":"user","content":"bench"}]})";
    const std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nAuthorization: Bearer sk-bench\r\n"
        "x-api-key: sk-bench\r\nContent-Length: {}\r\n\r\n{}",
        path, port_, body.size(), body);
    const double start = now_seconds();
    if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return fail_();
    // The head is kept until it is whole; of the body only the bytes that may end in the first text's word
    // are, so a long reply is read at the socket's pace.
    constexpr std::string_view kFirst = "first";
    std::string head_bytes;
    std::string tail;
    Times times;
    std::optional<std::size_t> left;
    for (int reads = 0; reads < 1'000'000; ++reads) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10'000) != 1) return fail_();
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n <= 0) return fail_();
      std::string_view got(buf_.data(), static_cast<std::size_t>(n));
      if (!left) {
        head_bytes.append(got);
        const std::size_t end = head_bytes.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const std::size_t cl = head_bytes.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return fail_();
        const std::size_t length = std::stoul(head_bytes.substr(cl + 16));
        got = std::string_view(head_bytes).substr(end + 4);
        if (got.size() > length) return fail_();
        left = length;
      }
      if (!times.first_text) {
        tail.append(got);
        if (tail.find(kFirst) != std::string::npos) times.first_text = now_seconds() - start;
        else if (tail.size() > kFirst.size()) tail.erase(0, tail.size() - kFirst.size());
      }
      *left -= std::min(*left, got.size());
      if (*left == 0) {
        times.whole = now_seconds() - start;
        return times;
      }
    }
    return fail_();
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  std::nullopt_t fail_() {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }

  std::uint16_t port_;
  int fd_ = -1;
  // Made (and its pages touched) once, outside every timed exchange.
  std::vector<char> buf_ = std::vector<char>(std::size_t{1} << 20);
};

// ---- the official clients ----------------------------------------------------------------------------------

// The node process of the official clients, asked for one call per line.
class NodePeer {
 public:
  NodePeer() {
    const std::filesystem::path peer = std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/npm/openai-peer";
    if (!std::filesystem::exists(peer / "node_modules/openai") || !std::filesystem::exists(peer / "node_modules/@anthropic-ai/sdk")) {
      error_ = "tests/npm/openai-peer/node_modules is missing: run scripts/install-deps.sh";
      return;
    }
    SpawnOptions options;
    options.program = "node";
    options.args = {(peer / "stream-bench.mjs").string()};
    options.cwd = peer;
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    auto child = spawn(options);
    if (!child) {
      error_ = child.error().to_string();
      return;
    }
    child_.emplace(std::move(*child));
  }
  ~NodePeer() {
    if (!child_) return;
    child_->close_stdin();
    if (auto s = child_->wait_for(std::chrono::seconds(10)); !s || !*s) (void)child_->terminate_group(std::chrono::seconds(2));
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  const std::string& error() const { return error_; }

  Result<Call> call(Kind kind, const Protocol& p) {
    if (!child_) return fail(VelkorError::io(error_));
    const Json ask{{"protocol", p.name}, {"url", g_servers->url(kind, p.wire == WireProtocol::Messages)}};
    const std::string line = ask.dump() + "\n";
    if (::write(child_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return fail(VelkorError::io("node took no request"));
    std::string answer;
    for (;;) {
      if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
        answer = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        break;
      }
      pollfd pfd{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 300'000) != 1) return fail(VelkorError::io("node did not answer within 5 minutes"));
      char buf[4096];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return fail(VelkorError::io("node ended"));
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    const Json out = Json::parse(answer, nullptr, false);
    if (!out.is_object()) return fail(VelkorError::io("node answered: " + answer));
    if (out.contains("error")) return fail(VelkorError::io("node: " + out["error"].dump()));
    Call c;
    c.wall_s = out.value("wall_s", 0.0);
    c.cpu_s = out.value("cpu_s", 0.0);
    c.first_s = out["first_s"].is_number() ? out["first_s"].get<double>() : 0.0;
    if (out["waiting_cpu_ms_per_s"].is_number()) c.waiting_cpu_ms_per_s = out["waiting_cpu_ms_per_s"].get<double>();
    return c;
  }

 private:
  std::optional<Child> child_;
  std::string error_;
  std::string pending_;
};

// ---- the table ---------------------------------------------------------------------------------------------

struct Row {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> floor;
  bool higher_is_better = true;
};

double quantile(const std::vector<double>& v, double at) {
  if (v.empty()) return 0;
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted[static_cast<std::size_t>(at * static_cast<double>(sorted.size() - 1) + 0.5)];
}

std::string cell(const std::vector<double>& v) {
  if (v.empty()) return "-";
  return fmt::format("{:.3g} / {:.3g} / {:.3g}", quantile(v, 0), quantile(v, 0.5), quantile(v, 1));
}

using Table = std::map<std::pair<std::string, std::string>, Row>;

void print_table(const Table& table) {
  fmt::print("\n{:<18} {:<10} {:<26} {:<26} {:>8} {:<24}\n", "figure", "protocol", "velkor min / median / max",
             "npm min / median / max", "ratio", "raw socket");
  for (const auto& [key, row] : table) {
    std::string ratio = "-";
    const double ours = quantile(row.ours, 0.5);
    const double theirs = quantile(row.theirs, 0.5);
    if (!row.ours.empty() && !row.theirs.empty() && ours > 0 && theirs > 0)
      ratio = fmt::format("{:.2f}x", row.higher_is_better ? ours / theirs : theirs / ours);
    fmt::print("{:<18} {:<10} {:<26} {:<26} {:>8} {:<24}\n", key.first, key.second, cell(row.ours), cell(row.theirs),
               ratio, cell(row.floor));
  }
  fmt::print("ratio: velkor against npm, above 1 when velkor does better (more MB/s, less CPU or time)\n");
}

// Runs `ours` and `theirs` alternately, `warmup` untimed pairs first.
bool alternate(int warmup, int rounds, const std::function<bool(bool timed)>& ours,
               const std::function<bool(bool timed)>& theirs) {
  for (int i = 0; i < warmup + rounds; ++i) {
    if (!ours(i >= warmup) || !theirs(i >= warmup)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  ServerProcess servers;
  if (!servers.up()) {
    std::fputs("velkor_bench_llm: the server process did not start\n", stderr);
    return 1;
  }
  g_servers = &servers;
  NodePeer node;
  if (!node.error().empty()) {
    std::fprintf(stderr, "velkor_bench_llm: %s\n", node.error().c_str());
    return 1;
  }
  // Only warnings and errors are logged, to a folder of the run's own: no line is written inside a timed loop.
  const auto log_dir = std::filesystem::temp_directory_path() / fmt::format("velkor-bench-llm-{}", ::getpid());
  int status = 0;
  {
    velkor::log::LoggingOptions logging;
    logging.log_dir = log_dir;
    logging.filter = "velkor=warn";
    velkor::log::LogPipeline pipeline(logging);
    velkor::log::ScopedLogPipeline quiet(pipeline);
    Table table;
    std::string failure;
    auto check = [&](const Result<Call>& c, const char* who) {
      if (c) return true;
      failure = fmt::format("{}: {}", who, c.error().to_string());
      return false;
    };
    for (const Protocol* p : kProtocols) {
      const std::string& text = transcript(p->wire);
      const double mb = static_cast<double>(text.size()) / 1e6;
      const double per_10k = 10'000.0 / static_cast<double>(event_count(text));
      Row& mbs = table[{"stream MB/s", p->name}];
      Row& cpu = table[{"stream CPU ms/10k", p->name}];
      cpu.higher_is_better = false;
      RawSocket raw_stream(servers.port(Kind::Stream));
      auto side = [&](bool velkor) {
        return [&, velkor](bool timed) {
          auto c = velkor ? our_call(Kind::Stream, *p) : node.call(Kind::Stream, *p);
          if (!check(c, velkor ? "velkor" : "npm")) return false;
          if (timed) {
            (velkor ? mbs.ours : mbs.theirs).push_back(mb / c->wall_s);
            (velkor ? cpu.ours : cpu.theirs).push_back(c->cpu_s * 1000.0 * per_10k);
          }
          if (velkor && timed) {
            if (auto floor = raw_stream.exchange(*p); floor && floor->whole > 0) mbs.floor.push_back(mb / floor->whole);
          }
          return true;
        };
      };
      if (!alternate(kWarmup, kStreamRounds * scale, side(true), side(false))) break;

      Row& first = table[{"first text us", p->name}];
      first.higher_is_better = false;
      RawSocket raw(servers.port(Kind::First));
      auto first_side = [&](bool velkor) {
        return [&, velkor](bool timed) {
          auto c = velkor ? our_call(Kind::First, *p) : node.call(Kind::First, *p);
          if (!check(c, velkor ? "velkor" : "npm")) return false;
          if (timed) (velkor ? first.ours : first.theirs).push_back(c->first_s * 1e6);
          if (velkor && timed) {
            if (auto floor = raw.exchange(*p); floor && floor->first_text) first.floor.push_back(*floor->first_text * 1e6);
          }
          return true;
        };
      };
      if (!alternate(kWarmup, kFirstRounds * scale, first_side(true), first_side(false))) break;

      Row& waiting = table[{"waiting CPU ms/s", p->name}];
      waiting.higher_is_better = false;
      auto waiting_side = [&](bool velkor) {
        return [&, velkor](bool timed) {
          auto c = velkor ? our_call(Kind::Waiting, *p) : node.call(Kind::Waiting, *p);
          if (!check(c, velkor ? "velkor" : "npm")) return false;
          if (timed && c->waiting_cpu_ms_per_s) (velkor ? waiting.ours : waiting.theirs).push_back(*c->waiting_cpu_ms_per_s);
          return true;
        };
      };
      if (!alternate(1, kWaitingRounds, waiting_side(true), waiting_side(false))) break;

      Row& decode = table[{"decode MB/s", p->name}];
      for (int i = 0; i < kDecodeRounds * scale; ++i) {
        const double start = now_seconds();
        auto decoded = llm::decode_reply(p->kind, text, true);
        const double s = now_seconds() - start;
        if (!decoded) {
          failure = "decode: " + decoded.error().to_string();
          break;
        }
        decode.ours.push_back(mb / s);
      }
      fmt::print(stderr, "{} done\n", p->name);
    }
    print_table(table);
    if (!failure.empty()) {
      std::fprintf(stderr, "velkor_bench_llm: %s\n", failure.c_str());
      status = 1;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(log_dir, ignored);
  return status;
}
