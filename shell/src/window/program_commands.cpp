#include "src/window/program_commands.hpp"

#include "app/application.hpp"
#include "app/emitter.hpp"
#include "app/chatgpt_signin.hpp"
#include "app/model_settings/llm.hpp"
#include "app/oauth_signin.hpp"
#include "app/settings_service.hpp"
#include "core/texts.hpp"
#include "dict_ocr/commands.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "browser_tools/window_commands.hpp"
#include "embed/embedder_service.hpp"
#include "imaging/codec.hpp"
#include "media/media_commands.hpp"
#include "net/http_client.hpp"
#include "pdf/pdf_commands.hpp"
#include "pdf/render_bridge.hpp"
#include "perception/paddle_ocr.hpp"
#include "speech/commands.hpp"
#include "speech/recognize.hpp"
#include "speech/service.hpp"
#include "plugins/commands.hpp"
#include "src/commands.hpp"
#include "src/commands/desktop_commands.hpp"
#include "src/commands/export_log.hpp"
#include "src/commands/external.hpp"
#include "src/commands/local_file_commands.hpp"
#include "app/phone_routes.hpp"
#include "src/commands/mobile_server.hpp"
#include "relay/commands.hpp"
#include "relay/service.hpp"
#include "src/commands/relay_client.hpp"
#include "src/commands/model_commands.hpp"
#include "src/commands/preload.hpp"
#include "src/commands/run_commands.hpp"
#include "src/window/updater.hpp"
#include "store/db.hpp"
#include "utils/data_folder.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/scoped_edit.hpp"

namespace velkor::shell {
using namespace velkor::app;

namespace {

// The main window's page renders and reads PDF pages for the core (pdf.js); it answers through
// pdf_render_done and pdf_render_error.
std::shared_ptr<pdf::RenderBridge> make_render_bridge(std::shared_ptr<WindowShell> shell) {
  return std::make_shared<pdf::RenderBridge>(pdf::RenderPage{
      .main_window = [shell] { return shell->get_window(kMainWindow) != nullptr; },
      .evaluate = [shell](std::string script) -> std::expected<void, std::string> {
        auto window = shell->get_window(kMainWindow);
        if (!window) return std::unexpected(render(TextCode::PdfNoMainWindow));
        if (auto queued = window->evaluate_script(std::move(script)); !queued) {
          return std::unexpected(queued.error().to_string());
        }
        return {};
      }});
}

// A separate OCR engine per text extraction (not the shared one), reading the page images it is given.
std::expected<pdf::OcrReader, std::string> make_pdf_ocr() {
  auto engine = perception::PaddleOcr::create();
  if (!engine) return std::unexpected(engine.error());
  auto shared = std::make_shared<perception::PaddleOcr>(std::move(*engine));
  return pdf::OcrReader([shared](std::string_view encoded) -> std::expected<std::string, std::string> {
    auto image = imaging::decode_image(encoded);
    if (!image) return std::unexpected(image.error());
    return shared->ocr_image(perception::RgbImage{image->width, image->height, imaging::to_rgb(*image)});
  });
}

}  // namespace

ProgramServices register_program_commands(CommandRegistry& registry, Application& app,
                                          std::shared_ptr<WindowShell> shell, ProgramCommandParts parts) {
  Services& services = app.services();
  ModelState& model = app.model();
  Automation& automation = app.automation();
  Workflows& workflows = app.workflows();
  PhoneDoor& phone = app.phone();
  Appearance& appearance = app.appearance();
  // Files, folders and links handed to the desktop's default programs, by the local-file commands and
  // the provider sign-in alike.
  auto opener = std::make_shared<local_files::DesktopOpener>();
  register_app_commands(registry, shell, services.startup, std::move(parts.controls));
  // Every area's commands.
  register_application_commands(registry, services, model, app.signals(), app.inbox(), app.agents(), app.runs(), automation,
                                workflows, phone, app.conversations(), app.approvals(), app.hidden_agents());
  // The dictionary editor; its comparison with every dictionary tells the windows how far it has come.
  dict_ocr::register_dict_ocr_commands(registry, [folder = services.folder] { return folder->dicts(); },
                                       [shell](const Json& payload) {
                                         if (auto sent = shell->emit_all("auto-match-progress", dump_compact(payload)); !sent) {
                                           VLOG_DEBUG("[DictOcr] progress not delivered: {}", sent.error().to_string());
                                         }
                                       });
  shell::desktop::register_desktop_commands(registry, automation.gate(), std::move(parts.pick_application_file));
  toolbar::register_toolbar_commands(
      registry, parts.captures ? parts.captures
                               : std::make_shared<toolbar::CaptureService>(
                                     toolbar::desktop_capture_deps(toolbar::no_capture_windows(), [] { return std::nullopt; })));
  browser_tools::register_browser_window_commands(registry, {.preferences_file = services.folder->preferences_file()});
  // The preloaded sentence embedder is the one memory reads and writes with; until it has loaded (or where
  // it cannot load) the store works without vectors.
  auto embedder = preload::register_preload_commands(registry, shell, services.startup, services.folder);
  if (services.database) {
    store::StoreHooks hooks = *services.database->hooks();
    hooks.embedder = [embedder]() -> std::shared_ptr<store::SentenceEmbedder> { return embedder->get(); };
    services.database->set_hooks(std::move(hooks));
  }
  // Before the run commands: the configuration's own status check answers is_llm_configured.
  llm_config::register_llm_commands(
      registry, model_settings_deps(services, model, app.agents(), app.runs()),
      {.agent_events = [shell, events = app.event_sources()] {
         return std::make_shared<CompoundEmitter>(CompoundEmitter::create(shell, events));
       },
       .hud = [shell](std::string text, std::string phase) { shell->hud_show(std::move(text), std::move(phase)); },
       .discovery = std::move(parts.discovery),
       .models_changed = {}});
  // Provider sign-in: the outcome of a sign-in finished in the background reaches the windows as an event.
  oauth_signin::register_oauth_commands(
      registry, std::make_shared<oauth_signin::SignIns>(oauth_signin::SignInDeps{
                     .where = services.config,
                     .runtime = services.runtime,
                     .emit = [shell](std::string_view event, std::string payload) {
                       return shell->emit_all(event, std::move(payload));
                     }}));
  chatgpt_signin::register_chatgpt_commands(
      registry, std::make_shared<chatgpt_signin::ChatgptSignIn>(chatgpt_signin::ChatgptDeps{
                     .where = services.config,
                     .runtime = services.runtime,
                     // The service's own sign-in page, through the gate every link to the desktop's
                     // browser passes.
                     .open_browser = [opener](const std::string& url) -> Status {
                       if (auto opened = external::open_external(*opener, url); !opened) {
                         return fail(VelkorError::agent(opened.error()));
                       }
                       return {};
                     },
                     .signed_out = [&model](const std::string& provider) {
                       // A failed holder: the next run reads the configuration anew.
                       (void)model.forget_sign_in(provider);
                     }}));
  auto runs = app.runs();
  run::register_run_commands(registry, runs);
  auto mobile_host = make_mobile_host(services, app.signals(), app.events(), workflows, phone, appearance, runs);
  auto relay_host = make_relay_host(services, runs, mobile_host);
  // The relay host tunnels into the phone server, so the phone's routes see the relay only weakly.
  auto relay_snapshot = [weak = std::weak_ptr<relay::RelayHost>(relay_host)]() -> RelaySnapshot {
    const auto host = weak.lock();
    if (!host) return {};
    return {.config = relay::load_config(host->config_path), .state = host->service->state()};
  };
  add_phone_routes(*mobile_host, std::make_shared<const PhoneRouteDeps>(
                                     phone_route_deps(services, model, app.events(), app.agents(), automation,
                                                      workflows, phone, app.conversations(), app.approvals(), shell,
                                                      app.runs(), std::move(relay_snapshot))));
  register_mobile_server_commands(registry, mobile_host);
  register_relay_client_commands(registry, relay_host);
  plugins::register_plugin_commands(
      registry, appearance,
      plugins::plugin_run_deps(services, app.signals(), app.inbox(), app.closing(), app.event_sources(), automation, workflows, appearance, shell,
                               app.runs()));
  wfengine::scoped_edit::register_scoped_edit_commands(
      registry,
      {.workflow_client = [engine = workflows.engine()]()
           -> std::expected<std::shared_ptr<const llm::ApiClient>, std::string> {
         // An edit talks to the model a workflow run would, as the settings are when it begins.
         auto models = engine->resolve_models();
         if (!models) return std::unexpected(models.error());
         if (models->client) return models->client;
         return std::unexpected(render(TextCode::NoMainModel));
       },
       .tool_definitions = [shared = services.tool_registry] {
         return shared->snapshot()->get_schemas();
       },
       .emit = [shell](std::string_view event, const Json& payload) {
         if (auto sent = shell->emit_all(event, dump_compact(payload)); !sent) {
           VLOG_WARN("[workflow] {} not delivered: {}", event, sent.error().to_string());
         }
       }});
  auto render = make_render_bridge(shell);
  render->install(*services.bridges);
  pdf::register_pdf_commands(
      registry, {.render = render,
                 .bridges = services.bridges,
                 .make_ocr = make_pdf_ocr,
                 .config_dir = services.folder->config(),
                 .tool_names = [shared = services.tool_registry] { return shared->snapshot()->tool_names(); },
                 .tool_count = [shared = services.tool_registry] { return shared->snapshot()->len(); }});
  // Speech: dictation, file recognition and the model download, with the recognizer preloaded beside the
  // rest of the start-up. A window that misses an event has nothing to retry: the miss is only logged.
  const auto emit_speech = [shell](std::string_view event, const Json& payload) {
    if (auto sent = shell->emit_all(event, dump_compact(payload)); !sent) {
      VLOG_WARN("[speech] {} not delivered: {}", event, sent.error().to_string());
    }
  };
  auto speech = std::make_shared<speech::SpeechService>(
      app.speech(),
      speech::program_speech_deps(emit_speech, services.settings ? services.settings->config_source() : nullptr),
      speech::SttDownloadOptions{.dir = speech::default_stt_models_dir()},
      [emit_speech](const Json& payload) { emit_speech("stt:download", payload); });
  speech::register_speech_commands(registry, speech);
  speech->start_preload();
  // Media: images, video and audio conversions, and video subtitles, also for the agent's tool through the
  // video bridge. A video without subtitles is heard by the shared speech recognizer; addresses are fetched
  // with the cookies the agent's browser holds for their host.
  {
    auto subtitles = std::make_shared<const media::SubtitleServices>(media::SubtitleServices{
        .progress = [shell](const Json& payload) {
          if (auto sent = shell->emit_all("video:progress", dump_compact(payload)); !sent) {
            VLOG_WARN("[video] video:progress not delivered: {}", sent.error().to_string());
          }
        },
        .recognizer = [cache = app.speech().cache](const std::filesystem::path& wav, std::stop_token stop)
            -> std::expected<std::vector<media::RecognizedSegment>, std::string> {
          speech::Recognition heard = speech::recognize_wav_file(*cache, wav, std::move(stop));
          if (!heard.reason.empty()) return std::unexpected(std::move(heard.reason));
          std::vector<media::RecognizedSegment> segments;
          segments.reserve(heard.segments.size());
          for (auto& s : heard.segments) {
            segments.push_back({.text = std::move(s.text),
                                .start_ms = static_cast<std::int64_t>(s.start_ms),
                                .end_ms = static_cast<std::int64_t>(s.end_ms)});
          }
          return segments;
        },
        .cookies = [](const std::string& host, bool refresh) {
          return browser_tools::vault().cookies_for_host_inner(host, refresh);
        },
        .runner = media::real_runner()});
    media::register_media_commands(registry, subtitles);
    media::install_video_bridge(*services.bridges, subtitles);
  }
  export_log::register_export_log_commands(registry);
  register_updater_commands(registry, std::make_shared<net::HttpClient>(), services.folder->config(),
                            services.folder->data() / "updates", std::string(kAppVersion),
                            [shell](const Json& report) {
                              if (auto sent = shell->emit_all("update:progress", dump_compact(report)); !sent) {
                                VLOG_WARN("[update] update:progress not delivered: {}", sent.error().to_string());
                              }
                            });
  // Local files: previews (each grants its file's folder to the `preview` scheme), inline reads, the
  // desktop's opener, user pictures and dropped files.
  // Previews and inline reads read where the phone's pictures come from: one rule for every local-file door.
  auto places = phone_file_roots(services);
  auto grants = std::make_shared<preview::PreviewGrants>(places);
  local_files::register_local_file_commands(
      registry, {.grants = grants, .opener = opener, .places = std::move(places), .data_dir = services.folder->data()});
  return ProgramServices{.mobile = std::move(mobile_host),
                         .relay = std::move(relay_host),
                         .preview = std::move(grants),
                         .embedder = std::move(embedder)};
}

}  // namespace velkor::shell
