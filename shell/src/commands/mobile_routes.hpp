#pragma once
// The phone's routes into the agent and the application, on the phone server's router: messages, run
// control, conversations and modes, the model switch, answers to security prompts and requests for input,
// workflow control, the identity and status records, the rating and the picture fetch. Each route reads
// its query and body first, then checks the token, then calls the same operation the window's command
// calls.

#include <memory>

#include "mobile/file_route.hpp"

namespace velkor::mobile {
class Router;
struct MobileCtx;
}  // namespace velkor::mobile

namespace velkor::shell {

class AppState;
class WindowShell;
namespace run {
class RunService;
}

struct PhoneRouteDeps {
  AppState& state;
  std::shared_ptr<WindowShell> shell;
  std::shared_ptr<run::RunService> runs;
  // Where GET /file serves pictures from.
  mobile::FileRoots files;
};

// The program's folders a picture may come from: home, data, captures and generated media.
mobile::FileRoots phone_file_roots(const AppState& state);

void register_phone_routes(mobile::Router& router, const mobile::MobileCtx& ctx,
                           std::shared_ptr<const PhoneRouteDeps> deps);

}  // namespace velkor::shell
