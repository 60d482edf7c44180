#define VLOG_TARGET "velkor::relay"
#include "relay/task_channel.hpp"

#include "relay_wire/frames.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/blocking_pool.hpp"
#include "core/texts.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::relay {

namespace asio = boost::asio;

namespace task_channel_detail {

constexpr std::size_t kUnknownLogBytes = 200;

// The blocking half of one task: owns what it uses, since it may outlive the awaiting coroutine.
struct TaskJob {
  std::shared_ptr<TaskHandler> handler;
  std::string content;
  TaskOutcome operator()(const CancelFlag& cancel) { return (*handler)(std::move(content), cancel); }
};

// Tells the hook the connection is gone, however the loop ends.
struct Unhook {
  ConnectionHook& hook;
  ~Unhook() {
    if (hook) hook(nullptr);
  }
};

}  // namespace task_channel_detail

using task_channel_detail::kUnknownLogBytes;
using task_channel_detail::TaskJob;
using task_channel_detail::Unhook;

TaskOutcome answer_for(const std::expected<SubmissionView, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->rejected) return std::unexpected(std::string("busy"));
  if (!outcome->success) return std::unexpected(std::string("task failed"));
  if (trim_white_space(outcome->message).empty()) return std::string("done");
  return outcome->message;
}

std::string task_url(std::string_view relay_url, std::string_view device_id) {
  while (!relay_url.empty() && relay_url.back() == '/') relay_url.remove_suffix(1);
  return std::string(relay_url) + "/ws/device?device_id=" + std::string(device_id);
}

asio::awaitable<ConnectError> connect_once(std::string url, std::string token, TaskHandler handler,
                                           std::shared_ptr<BlockingPool> pool, RelayStateStore& store,
                                           DialOptions dial, ConnectionHook hook) {
  auto connect = connect_ws_with_keepalive(url, token, dial);
  auto connected = co_await std::move(connect);
  if (!connected) co_return connected.error();
  std::unique_ptr<RelayWs> ws = std::move(*connected);
  if (hook) hook(ws.get());
  Unhook unhook{hook};
  VLOG_INFO("[Relay] 已连接中继");
  store.set(Channel::Relay, Connected{});
  auto shared_handler = std::make_shared<TaskHandler>(std::move(handler));
  for (;;) {
    WsRead got = co_await ws->read();
    switch (got.kind) {
      case WsRead::Kind::Eof: co_return ConnectError::disconnected("connection closed");
      case WsRead::Kind::Closed: co_return ConnectError::disconnected("server closed");
      case WsRead::Kind::Error: co_return ConnectError::disconnected(render(TextCode::RelayReadFailed, {got.data}));
      case WsRead::Kind::Binary: continue;
      case WsRead::Kind::Text: break;
    }
    auto task = parse_server_msg(got.data);
    if (!task) {
      std::string_view shown = got.data;
      shown = shown.substr(0, floor_char_boundary(shown, std::min(shown.size(), kUnknownLogBytes)));
      VLOG_DEBUG("[Relay] 收到未知消息: {}", shown);
      continue;
    }
    VLOG_INFO("[Relay] 收到任务 {} ({} 字符)", task->task_id, char_count(task->content));
    auto run = run_blocking(*pool, TaskJob{shared_handler, std::move(task->content)});
    auto outcome = co_await std::move(run);
    // The pool's own failure (stopped, full) is an error answer like the handler's.
    std::string reply;
    if (!outcome) {
      reply = device_error(task->task_id, outcome.error().detail());
    } else if (*outcome) {
      reply = device_result(task->task_id, **outcome);
    } else {
      reply = device_error(task->task_id, outcome->error());
    }
    // A failed send shows at the next read.
    auto send = ws->write_text(std::move(reply));
    (void)co_await std::move(send);
  }
}

}  // namespace velkor::relay
