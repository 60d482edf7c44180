#pragma once
// A desktop of scripted windows for the target service, without a display: the window list is what the
// test puts in, each window belonging to the application its title's prefix names. Activation always
// succeeds.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "semantic_desktop/targets.hpp"
#include "tools/desktop_handles.hpp"

namespace velkor::semantic_desktop::testing {

class ScriptedDesk {
 public:
  struct Listed {
    std::string title;
    std::int32_t hwnd;
  };

  ScriptedDesk() { install_on(handle); }

  // Makes `service` (a registry's, say) list this desk's windows.
  void install_on(const tools::DesktopTargetService& service) {
    install_target_state(service, TargetOptions{
                                      .platform = std::make_shared<Platform>(),
                                      .display = {.windows_list = [this]() -> Result<Json> { return listing(); },
                                                  .window_activate = [](std::int32_t) -> Result<Json> {
                                                    return Json{{"success", true}, {"result", Json::object()}};
                                                  }},
                                      .clock = nullptr,
                                      .own_pid = 1});
  }

  // Windows whose title starts with "fake" belong to "fake.app".
  void show(std::vector<Listed> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
  }
  int listings() const { return listings_.load(); }
  TargetService service() const { return TargetService(handle); }

  tools::DesktopTargetService handle{tools::DesktopClient()};

 private:
  class Platform final : public TargetPlatform {
   public:
    std::vector<std::pair<Application, Window>> resolve_windows(const Json& records) const override {
      std::vector<std::pair<Application, Window>> out;
      for (const Json& r : records) {
        const auto title = r.value("title", std::string());
        if (!title.starts_with("fake")) continue;
        const Application app{.id = "fake.app", .name = "Fake", .launch = std::nullopt};
        out.emplace_back(app, Window{.app_id = app.id, .title = title,
                                     .hwnd = static_cast<std::int32_t>(r.at("hwnd").get<std::int64_t>()), .pid = 42});
      }
      return out;
    }
    std::vector<Application> installed_applications() const override { return {}; }
    TargetResult<void> launch(std::string_view) const override { return std::unexpected(std::string("no launch")); }
  };

  Json listing() const {
    ++listings_;
    std::lock_guard lock(mutex_);
    Json result = Json::array();
    for (const Listed& w : windows_) result.push_back(Json{{"hwnd", w.hwnd}, {"title", w.title}, {"process_id", 42}});
    return Json{{"success", true}, {"result", result}};
  }

  mutable std::mutex mutex_;
  std::vector<Listed> windows_;
  mutable std::atomic<int> listings_{0};
};

}  // namespace velkor::semantic_desktop::testing
