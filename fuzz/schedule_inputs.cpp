// What reaches the schedules from outside, chosen by the first byte: the schedules file as read at start-up
// (what it wrote reads back the same, and each binding's inputs open against a workflow's declarations, the
// sealed ones too), the history filter the window sends, and the schedule_cron tool's arguments from the
// model, answered by a service over a scratch folder whose user says no to every add.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/bounded_json.hpp"
#include "fuzz_check.hpp"
#include "utils/json.hpp"
#include "vault/vault.hpp"
#include "wfengine/schedule_service.hpp"
#include "wfengine/schedule_tool.hpp"
#include "workflow/schedule_binding.hpp"
#include "workflow/schedule_history.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"

namespace {

class SayNo final : public velkor::wfengine::ScheduleConfirmer {
 public:
  bool confirm(const velkor::wfengine::ScheduleProposal&, const velkor::wfengine::ScheduleCall&) override { return false; }
};

struct Scratch {
  std::filesystem::path dir;
  std::unique_ptr<velkor::vault::SecretVault> vault;
  std::unique_ptr<velkor::workflow::WorkflowStore> store;
  std::unique_ptr<velkor::workflow::SchedulerEngine> scheduler;
  std::unique_ptr<velkor::wfengine::ScheduleService> service;
  SayNo no;

  Scratch() {
    char pattern[] = "/tmp/velkor-fuzz-schedule-XXXXXX";
    dir = ::mkdtemp(pattern);
    vault = std::make_unique<velkor::vault::SecretVault>(dir / "vault.key");
    store = std::make_unique<velkor::workflow::WorkflowStore>(dir / "workflows");
    velkor::workflow::Workflow wf;
    wf.id = "wf";
    wf.name = "wf";
    (void)store->save(wf);
    scheduler = std::make_unique<velkor::workflow::SchedulerEngine>(dir / "data", velkor::system_clock(), *vault);
    service = std::make_unique<velkor::wfengine::ScheduleService>(
        *scheduler, *store, [](velkor::wfengine::ScheduledRun) -> velkor::Result<std::string> { return "done"; });
  }
  ~Scratch() {
    service.reset();
    scheduler.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One scratch folder for the whole fuzzing process.
Scratch& scratch() {
  static Scratch made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::workflow;
  std::string_view text = velkor::fuzz::as_text(data, size);
  switch (velkor::fuzz::take_choice(text) % 3) {
    case 0: {
      auto read = read_persisted_schedules(text);
      if (!read) {
        FUZZ_CHECK(!read.error().message.empty(), "an error without a message");
        break;
      }
      auto again = read_persisted_schedules(write_persisted_schedules(*read));
      FUZZ_CHECK(again.has_value(), "written schedules do not read back");
      FUZZ_CHECK(*again == *read, "schedules read back as others");
      const std::vector<InputSpec> specs = {InputSpec{.name = "a", .sensitive = true}, InputSpec{.name = "b"},
                                            InputSpec{.name = "n", .type = InputKind::Number}};
      for (const auto& [id, binding] : *read) {
        const auto held = held_binding_inputs(binding, specs);
        FUZZ_CHECK(!held.contains("a"), "a sensitive input counted as held");
        auto opened = decode_binding_inputs(binding, specs, *scratch().vault);
        if (!opened) FUZZ_CHECK(!opened.error().to_string().empty(), "an error without a message");
      }
      break;
    }
    case 1: {
      auto value = velkor::parse_json(text);
      if (!value) break;
      if (auto query = read_history_query(*value); !query)
        FUZZ_CHECK(!query.error().to_string().empty(), "an error without a message");
      break;
    }
    default: {
      auto value = velkor::parse_json(text);
      if (!value) break;
      Scratch& scratched = scratch();
      auto answer = velkor::wfengine::handle_schedule_tool(*scratched.service, &scratched.no, *value, {});
      if (answer) FUZZ_CHECK(answer->success != answer->error.has_value(), "a result both failed and not");
      FUZZ_CHECK(scratched.scheduler->list_schedules().empty(), "a schedule was added without the user's yes");
      break;
    }
  }
  return 0;
}
