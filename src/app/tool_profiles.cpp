#include "app/tool_profiles.hpp"

#include <array>
#include <utility>

#include "file_tools/file_tools.hpp"
#include "office/document_reader.hpp"
#include "office/spreadsheet.hpp"
#include "perception/paddle_ocr.hpp"
#include "system_tools/system_tools.hpp"
#include "tools/builtin/registrations.hpp"
#include "utils/log.hpp"

namespace velkor::app {
namespace {

using tools::ToolRegistry;

file_tools::DocumentReaders document_readers() {
  // The readers' failures carry their message for the model in the error's detail.
  auto text = [](const VelkorError& e) { return e.detail(); };
  return file_tools::DocumentReaders{
      .read_office = [text](const std::filesystem::path& path, std::string_view shown, const ServiceBridges* bridges,
                            std::stop_token stop) -> std::optional<std::expected<std::string, std::string>> {
        // PDF pages without a text layer are rendered by the shell and read by the shared OCR engine.
        office::PdfHelpers pdf;
        pdf.bridges = bridges;
        pdf.stop = std::move(stop);
        pdf.ocr = [](const office::PageImage& page) {
          const perception::RgbImage image{page.width, page.height, page.rgb};
          return perception::PaddleOcr::with_engine([&](perception::PaddleOcr& engine) { return engine.ocr_image(image); });
        };
        auto read = office::read_office(path.string(), pdf, shown);
        if (!read) return std::nullopt;
        if (!*read) return std::unexpected(text(read->error()));
        return std::move(**read);
      },
      .read_xlsx = [text](const std::filesystem::path& path) -> std::expected<std::string, std::string> {
        auto read = office::read_xlsx_to_markdown(path);
        if (!read) return std::unexpected(text(read.error()));
        return std::move(*read);
      },
      .write_xlsx = [text](const std::filesystem::path& path, std::string_view content,
                           std::string_view sheet) -> std::expected<void, std::string> {
        auto written = office::write_text_to_xlsx(path, content, sheet);
        if (!written) return std::unexpected(text(written.error()));
        return {};
      },
      .edit_xlsx = [text](const std::filesystem::path& path, std::string_view old_text, std::string_view new_text,
                          bool replace_all) -> std::expected<void, std::string> {
        auto edited = office::edit_xlsx(path, old_text, new_text, replace_all);
        if (!edited) return std::unexpected(text(edited.error()));
        return {};
      },
  };
}

// The areas' tools come after the profile's own, then the declared dependencies, which name tools of
// every area.
ToolRegistry compose(const ToolProfileInputs& inputs, ToolProfile profile, void (*own)(ToolRegistry&)) {
  ToolRegistry registry(inputs.services);
  own(registry);
  // The file, search, diff and shell tools of every profile; relative paths follow the active project, and
  // office documents, PDFs, decks and workbooks go through the document readers.
  file_tools::register_file_tools(
      registry, file_tools::FileToolServices{.project_dir = inputs.project_dir ? inputs.project_dir : [] { return std::string(); },
                                             .documents = document_readers(),
                                             .ledger = registry.services()->ledger});
  system_tools::register_system_tools(registry);
  for (const AreaTools& area : inputs.areas) {
    if (area) area(registry, profile);
  }
  registry.load_depends_from_file();
  return registry;
}

}  // namespace

ToolRegistry exec_tools(const ToolProfileInputs& inputs) {
  ToolRegistry registry = compose(inputs, ToolProfile::Exec, [](ToolRegistry& r) {
    tools::register_base_tools(r);
    // The execution sub-agent works on files and commands only; the leader keeps the desktop.
    r.set_automation_tools_enabled(false);
  });
  VLOG_INFO("Registered {} exec tools", registry.len());
  return registry;
}

ToolRegistry leader_tools(const ToolProfileInputs& inputs) {
  ToolRegistry registry = compose(inputs, ToolProfile::Leader, [](ToolRegistry& r) {
    tools::register_base_tools(r);
    tools::register_request_user_input(r);
    tools::register_leader_only_tools(r);
    tools::register_workflow_run(r);
    tools::register_workflow_validate(r);
  });
  VLOG_INFO("Registered {} leader tools", registry.len());
  return registry;
}

ToolRegistry leader_tools_with_desktop(const ToolProfileInputs& inputs, tools::DesktopClient client) {
  ToolRegistry registry = leader_tools(inputs);
  registry.set_desktop_client(std::move(client));
  VLOG_INFO("Leader registry with desktop tools ({} tools)", registry.len());
  return registry;
}

ToolRegistry work_agent_tools(const ToolProfileInputs& inputs) {
  ToolRegistry registry = compose(inputs, ToolProfile::WorkAgent, [](ToolRegistry& r) {
    tools::register_base_tools(r);
    tools::register_request_user_input(r);
    tools::register_workflow_only_tools(r);
    r.set_desktop_client(tools::DesktopClient());
  });
  VLOG_INFO("Registered {} work_agent tools", registry.len());
  return registry;
}

ToolRegistry builtin_tools(const ToolProfileInputs& inputs) {
  ToolRegistry registry = compose(inputs, ToolProfile::Builtin, [](ToolRegistry& r) {
    tools::register_base_tools(r);
    tools::register_request_user_input(r);
    tools::register_planning_tools(r);
    tools::register_workflow_run(r);
    tools::register_workflow_validate(r);
    tools::register_schedule_cron(r);
    r.register_tool(tools::wf_call_tool());
  });
  VLOG_INFO("Registered {} builtin tools", registry.len());
  return registry;
}

namespace {

constexpr std::array<std::pair<ToolProfile, std::string_view>, 4> kProfileNames{{
    {ToolProfile::Exec, "exec"},
    {ToolProfile::Leader, "leader"},
    {ToolProfile::WorkAgent, "work_agent"},
    {ToolProfile::Builtin, "builtin"},
}};

std::string_view profile_name(ToolProfile profile) {
  for (const auto& [p, name] : kProfileNames) {
    if (p == profile) return name;
  }
  return {};
}

}  // namespace

ToolRegistry compose_profile(const ToolProfileInputs& inputs, ToolProfile profile) {
  switch (profile) {
    case ToolProfile::Exec: return exec_tools(inputs);
    case ToolProfile::Leader: return leader_tools(inputs);
    case ToolProfile::WorkAgent: return work_agent_tools(inputs);
    case ToolProfile::Builtin: return builtin_tools(inputs);
  }
  return ToolRegistry(inputs.services);
}

void compose_profiles_from(tools::SharedToolRegistry& application, ToolProfileInputs inputs) {
  application.set_profile_composer([inputs = std::move(inputs)](std::string_view name) {
    for (const auto& [profile, profile_text] : kProfileNames) {
      if (profile_text == name) return compose_profile(inputs, profile);
    }
    VLOG_WARN("[Tools] no tool profile is named '{}': its registry is empty", name);
    return ToolRegistry(inputs.services);
  });
}

std::optional<ToolRegistry> profile_view(const tools::SharedToolRegistry& application, ToolProfile profile) {
  auto view = application.profile_view(profile_name(profile));
  if (!view) return view;
  if (profile == ToolProfile::Leader) {
    if (auto client = application.current()->desktop_client()) view->set_desktop_client(std::move(*client));
  }
  return view;
}

ToolRegistry builtin_tools_with_desktop(const ToolProfileInputs& inputs) {
  ToolRegistry registry = builtin_tools(inputs);
  registry.set_desktop_client(tools::DesktopClient());
  const auto& family = registry.services()->desktop_family;
  VLOG_INFO("Registered {} builtin tools + {} desktop tools", registry.len(),
            family ? family->desktop_schemas().size() : 0);
  return registry;
}

}  // namespace velkor::app
