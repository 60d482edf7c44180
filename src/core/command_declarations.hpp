#pragma once
// The declaration of every command the pages may call: its name, the area that answers it, the arguments it
// reads, the answer it gives and whether the program answers it yet. It is the one place a command's name,
// argument keys and answer are written down. A registration names its command by a declared name and is
// refused at compile time otherwise (core/command_registry.hpp, DeclaredCommand); the page's command types
// are generated from it (velkor_command_types_gen writes commands.gen.ts), and a page calling a name outside
// it is refused. Light on purpose: every command area includes it.

#include <cstddef>
#include <iterator>
#include <string_view>

namespace velkor {

// How the program answers a command: through the registry (built), not yet (a declared command no area
// registers answers the shell's "not found" text; the page's types mark it so no page calls it
// unknowingly), or in the window shell itself, which acts on the window that sent the call.
enum class CommandState { Built, NotBuilt, Window };

struct CommandSurfaceEntry {
  std::string_view name;
  // The area that answers the command, by its number in the system overview.
  int owner = 0;
  // "key: type, [optionalKey: type], ..." in reading order; empty when the command reads no argument.
  std::string_view arguments;
  // Context values the handler receives besides its arguments: "state", "handle", "window".
  std::string_view context;
  // The answer in the same notation as one argument's type ("text", "bool", "list of text", a record's
  // name); empty when the answer's shape is not declared (the page reads it as unknown JSON), "null" when
  // the command answers nothing.
  std::string_view answer = {};
  CommandState state = CommandState::Built;
};

namespace command_list {

// Owner numbers follow the system overview: 3 providers, 5 sessions, 8 tools, 11 message submission, 13 run
// control, 14 session shelf, 21 memory, 22 knowledge and skills, 23 MCP, 30 chat-agent steps, 31 workflow
// commands, 33 traces, 38 browser, 39 desktop decisions, 40 desktop client, 42 dictionary OCR, 47 model
// configuration, 48 configuration editing, 49 preferences, 50 provider sign-in, 51 external agents, 53 phone
// server, 55 relay, 56 plugin apps, 57 speech, 58 media, 59 toolbar and small modules.
// The fifth member is the answer (empty: not declared, read as unknown JSON); kNotBuilt marks a command no
// area registers yet, kWindow one the window shell answers itself.
constexpr auto kNotBuilt = CommandState::NotBuilt;
constexpr auto kWindow = CommandState::Window;
inline constexpr CommandSurfaceEntry kSurface[] = {
    {"add_annotation", 59, "keyword: text, description: text, [keywords: list of text], [paths: list of text], [tags: list of text], [group: text], [priority: i32]", "", "Annotation"},
    {"add_provider_model", 47, "provider: text, modelId: text", "", "null"},
    {"add_tenet", 21, "content: text, [priority: text], [projectPath: text]", "", "null"},
    {"agent_init", 51, "agent: text, description: text", "", "text"},
    {"agent_status", 51, "agent: text", "", "json"},
    {"append_instruction", 13, "actionId: text, instruction: text", "state", "text"},
    {"approve_once_security", 13, "actionId: text", "state", "text"},
    {"approve_pending", 13, "actionId: text", "state", "text"},
    {"approve_session_security", 13, "actionId: text, tool: text", "state", "text"},
    {"archive_session", 14, "id: text", "handle, state", "null"},
    {"audio_convert", 58, "inputPath: text, outputPath: text, [bitrate: text]", "", "MediaOutput"},
    {"browser_open_url", 38, "url: text", "", "null"},
    {"browser_show_window", 38, "[defaultUrl: text]", "", "null"},
    {"chat_agent_delete", 30, "name: text", "", "null"},
    {"chat_agent_get_active", 30, "", "", "ChatAgentConfig or null"},
    {"chat_agent_list", 30, "", "", "list of ChatAgentConfig"},
    {"chat_agent_list_inline", 30, "workflowId: text", "state", "list of InlineChatAgentEntry"},
    {"chat_agent_save", 30, "config: ChatAgentConfig", "", "ChatAgentConfig"},
    {"chat_agent_set_active", 30, "name: text", "", "ChatAgentConfig"},
    {"chat_agent_update_inline", 30, "workflowId: text, stepId: text, config: ChatAgentInlineConfig", "state", "null"},
    {"chatgpt_accounts", 50, "", "", "list of ChatgptAccount"},
    {"chatgpt_cancel_login", 50, "", "", "null"},
    {"chatgpt_login", 50, "[accountId: text]", "", "ChatgptAccount"},
    {"chatgpt_logout", 50, "accountId: text", "state", "bool"},
    {"chatgpt_models", 50, "accountId: text", "", "list of ChatgptModel"},
    {"check_update", 59, "", "", "UpdateCheck"},
    {"clear_dravik_api_key", 49, "", "state", "null"},
    {"clear_provider_api_key", 47, "provider: text", "state", "null"},
    {"clear_provider_models", 47, "provider: text", "", "u64"},
    {"clear_sovel_api_key", 49, "", "state", "null"},
    {"configure_llm", 47, "apiKey: text, [model: text], [provider: text], [baseUrl: text], [contextWindow: u64]", "handle, state", "text"},
    {"continue_execution", 13, "actionId: text", "state", "text"},
    {"count_retained_background_tasks", 8, "", "state", "u64"},
    {"create_custom_provider", 47, "name: text, displayName: text, providerType: text, baseUrl: text, apiKey: text, headers: header list, [oauth: OauthConfigDto]", "state", "ProviderInfo"},
    {"create_project_chat", 14, "", "handle, state", "ProjectChatDraft"},
    {"delete_agent_deliverable", 51, "agent: text, relPath: text", "", "null"},
    {"delete_custom_agent", 22, "id: text", "", "null"},
    {"delete_external_agent", 51, "key: text", "state", "bool"},
    {"delete_knowledge", 59, "relPath: text", "state", "bool"},
    {"delete_knowledge_item", 21, "category: text, id: text", "", "u32"},
    {"delete_memory", 21, "id: text", "state", "null"},
    {"delete_tenet", 21, "id: text", "", "bool"},
    {"desktop_clipboard_read_file_paths", 40, "", "", "list of text"},
    {"desktop_clipboard_write", 40, "text: text", "state", "DesktopClipboardWritten"},
    {"desktop_mouse_position", 40, "", "", "DesktopPointerPosition"},
    {"desktop_register_application", 40, "", "handle", "null"},
    {"detect_cdp_browsers", 49, "", "", "list of DetectedBrowser"},
    {"dialog_open", 59, "[multiple: bool], [directory: bool], [title: text], [filters: list of FileFilter]", "window", "list of text or null", kWindow},
    {"dialog_save", 59, "[title: text], [defaultPath: text], [filters: list of FileFilter]", "window", "text or null", kWindow},
    {"dict_delete", 42, "dictName: text", "", "DictDeleted"},
    {"dict_list", 42, "", "", "list of text"},
    {"dict_load", 42, "dictName: text", "", "DictContents"},
    {"dict_ocr_analyze", 42, "imagePath: text", "", "DictRegionAnalysis"},
    {"dict_ocr_auto_gaps", 42, "imagePath: text, r: u8, g: u8, b: u8, dr: u8, dg: u8, db: u8", "", "DictGaps"},
    {"dict_ocr_auto_match", 42, "imagePath: text, r: u8, g: u8, b: u8, dr: u8, dg: u8, db: u8", "", "DictAutoMatch"},
    {"dict_ocr_binarize_preview", 42, "imagePath: text, r: u8, g: u8, b: u8, dr: u8, dg: u8, db: u8", "", "DictBinarizePreview"},
    {"dict_ocr_extract", 42, "imagePath: text, r: u8, g: u8, b: u8, dr: u8, dg: u8, db: u8, [minColGap: u32], [minRowGap: u32], [wordGap: u32], [lineHeight: u32]", "", "DictExtraction"},
    {"dict_ocr_identify_segments", 42, "dictName: text, segments: list of MatchSegmentParam", "", "DictSegmentMatches"},
    {"dict_ocr_list_dicts", 42, "", "", "list of DictSummary"},
    {"dict_ocr_recognize", 42, "imagePath: text, dictName: text, r: u8, g: u8, b: u8, dr: u8, dg: u8, db: u8, [minColGap: u32], [minRowGap: u32], [wordGap: u32], [lineHeight: u32], [sim: f32], [word: text]", "", "DictRecognition"},
    {"dict_ocr_save_char", 42, "imagePath: text, dictName: text, char: text, x: u32, y: u32, width: u32, height: u32, r: u8, g: u8, b: u8, dr: u8, dg: u8, db: u8", "", "DictCharSaved"},
    {"dict_remove_char", 42, "dictName: text, char: text", "", "DictCharRemoved"},
    {"doc_extract_text", 58, "path: text", "", "DocumentText"},
    {"execute_session_refine", 13, "", "handle, state", "text"},
    {"execute_tool", 13, "toolName: text, params: json", "state", "ManualToolRun"},
    {"exit_app", 59, "", "", "null"},
    {"export_error_log", 59, "content: text", "handle", "text"},
    {"extract_agent_icon", 51, "path: text", "", "text"},
    {"finish_startup", 59, "", "handle", "null"},
    {"force_reset", 13, "", "state", "text"},
    {"get_active_custom_agent", 22, "", "", "CustomAgentConfig or null"},
    {"get_agent_models", 47, "", "state", "AgentModels"},
    {"get_annotations", 5, "", "", "list of Annotation"},
    {"get_app_version", 59, "", "", "AppVersion"},
    {"get_append_queue", 13, "", "state", "list of text"},
    {"get_browser_cdp_url", 49, "", "", "text"},
    {"get_browser_connection", 49, "", "", "BrowserConnection"},
    {"get_capabilities", 47, "", "state", "CapabilityBindings"},
    {"get_changelog", 59, "", "", "text"},
    {"get_chat_history", 11, "", "state", "list of ChatRecord"},
    {"get_context_limit", 47, "", "state", "u64"},
    {"get_current_config", 47, "", "state", "CurrentConfig or null"},
    {"get_current_mode", 11, "", "state", "text"},
    {"get_default_model", 47, "", "state", "text"},
    {"get_desktop_status", 58, "", "state", "DesktopStatus"},
    {"get_dravik_config", 49, "", "state", "DecisionServiceStatus"},
    {"get_effective_model", 47, "mode: text", "state", "text"},
    {"get_execution_state", 13, "", "state", "ExecutionState"},
    {"get_hooks_status", 58, "", "", "HooksStatus"},
    {"get_knowledge_items", 59, "category: text", "", "list of json"},
    {"get_language", 49, "", "", "text"},
    {"get_macos_permission_status", 59, "", "", "PlatformPermissionReport"},
    {"get_memory_overview", 21, "", "state", "MemoryOverview"},
    {"get_memory_stats", 21, "", "state", "MemoryStats"},
    {"get_pending_details", 13, "actionId: text", "state", "PendingApprovalDetails"},
    {"get_project_bookmarks", 49, "", "", "list of ProjectBookmark"},
    {"get_project_dir", 49, "", "", "ProjectDir"},
    {"get_provider_base_url", 48, "provider: text", "", "text or null"},
    {"get_provider_context", 47, "mode: text", "state", "ModeBinding"},
    {"get_reasoning_effort", 48, "provider: text", "state", "text or null"},
    {"get_session_detail", 21, "sessionId: text", "", "list of SessionTurn"},
    {"get_session_history", 21, "", "", "list of MemorySessionSummary"},
    {"get_session_info", 11, "", "", "SessionInfo"},
    {"get_session_refine_config", 48, "", "state", "SessionRefineConfig"},
    {"get_sovel_config", 49, "", "state", "DecisionServiceStatus"},
    {"get_supported_providers", 47, "", "", "list of ProviderInfo"},
    {"get_tenets", 21, "", "", "TenetList"},
    {"get_timeline_index_stats", 21, "", "state", "TimelineIndexStats"},
    {"get_tool_permissions", 48, "", "state", "text"},
    {"get_tools", 8, "", "state", "list of ToolSchema"},
    {"get_vision_resolution", 48, "", "", "VisionResolution"},
    {"get_workflow_enhanced_mode", 49, "", "state", "EnhancedMode"},
    {"graceful_stop", 13, "", "state", "text"},
    {"handoff_ensure", 51, "agent: text, taskId: text, brief: text, [workspace: text]", "", "text"},
    {"has_resume_candidate", 14, "", "", "bool"},
    {"hud_hide", 59, "", "handle", "null"},
    {"hud_pause", 59, "", "state", "null"},
    {"hud_resume", 59, "", "state", "null"},
    {"hud_stop", 59, "", "state", "null"},
    {"hud_update", 59, "text: text, [phase: text]", "handle", "null"},
    {"image_compress", 58, "inputPath: text, outputPath: text, [maxWidth: u32], [maxHeight: u32], [quality: u8]", "", "MediaOutput"},
    {"image_compress_batch", 58, "inputPaths: list of text, outputDir: text, [maxWidth: u32], [maxHeight: u32], [quality: u8]", "", "MediaBatch"},
    {"image_convert", 58, "inputPath: text, outputPath: text", "", "MediaOutput"},
    {"image_convert_batch", 58, "inputPaths: list of text, outputDir: text, format: text", "", "MediaBatch"},
    {"image_info", 58, "path: text", "", "ImageInfo"},
    {"image_resize", 58, "inputPath: text, outputPath: text, width: u32, height: u32", "", "MediaOutput"},
    {"image_resize_batch", 58, "inputPaths: list of text, outputDir: text, width: u32, height: u32", "", "MediaBatch"},
    {"image_stitch", 58, "inputPaths: list of text, outputPath: text, [direction: text]", "", "MediaOutput"},
    {"install_update", 59, "", "", "UpdateInstalled"},
    {"interrupt", 13, "", "state", "text"},
    {"is_busy", 13, "", "state", "bool"},
    {"is_llm_configured", 47, "", "state", "bool"},
    {"kill_background_task", 11, "id: text", "state", "text"},
    {"list_agent_deliverables", 51, "agent: text", "", "list of AgentDeliverable"},
    {"list_agent_statuses", 51, "", "state", "list of json"},
    {"list_background_tasks", 8, "", "", "list of BackgroundTaskView"},
    {"list_custom_agents", 22, "", "", "list of CustomAgentConfig"},
    {"list_data_dirs", 49, "", "", "list of DataDir"},
    {"list_external_agents", 51, "", "", "list of ExternalAgentView"},
    {"list_knowledge", 59, "", "state", "list of KnowledgeItem"},
    {"list_knowledge_tags", 59, "", "state", "list of text"},
    {"list_mcp_servers", 23, "", "", "McpServerList"},
    {"list_mcp_tools", 23, "server: text", "", "json"},
    {"list_memories", 21, "[filter: MemoryFilter]", "state", "MemoryPage"},
    {"list_models", 47, "", "state", "list of ModelInfo"},
    {"list_provider_models", 47, "apiKey: text, provider: text, [baseUrl: text]", "", "list of ProviderModelBrief"},
    {"list_shelf_sessions", 14, "", "state", "ShelfList"},
    {"mobile_password_set", 53, "password: text", "state", "null"},
    {"mobile_server_ensure", 53, "", "handle, state", "MobileServerStatus"},
    {"mobile_server_start", 53, "[port: u16]", "handle, state", "MobileServerStatus"},
    {"mobile_server_status", 53, "", "state", "MobileServerStatus"},
    {"mobile_server_stop", 53, "", "state", "null"},
    {"mobile_token_regenerate", 53, "", "state", "text"},
    {"new_chat_session_cmd", 14, "[title: text]", "handle, state", "text"},
    {"notify_ext_agent_removed", 51, "agent: text", "state", "null"},
    {"oauth_begin", 50, "provider: text", "handle", "OauthStart"},
    {"oauth_logout", 50, "provider: text", "", "null"},
    {"oauth_status", 50, "provider: text", "", "OauthStatus"},
    {"open_external", 59, "url: text", "", "null"},
    {"open_macos_permission_settings", 59, "id: text", "", "null"},
    {"open_path", 59, "path: text, [confirmed: bool]", "", "null"},
    {"overlay_capture_cancel", 59, "", "handle", "null"},
    {"overlay_capture_confirm", 59, "x: i32, y: i32, width: u32, height: u32, [mode: text]", "handle", "CaptureSelection"},
    {"overlay_capture_done", 59, "path: text, x: i32, y: i32, width: u32, height: u32, [base64: text]", "handle", "null"},
    {"overlay_capture_save_only", 59, "path: text", "handle", "text"},
    {"overlay_capture_session", 59, "", "", "CaptureSession or null"},
    {"overlay_magnifier_region", 59, "x: i32, y: i32, size: u32", "", "text"},
    {"overlay_pick_color", 59, "x: i32, y: i32", "handle", "null"},
    {"pause_execution", 13, "", "handle, state", "text"},
    {"pdf_compress", 58, "inputPath: text, outputPath: text", "", "PdfOutput"},
    {"pdf_extract_pages", 58, "inputPath: text, pages: list of u32, outputPath: text", "", "PdfOutput"},
    {"pdf_extract_text", 58, "path: text, [maxPages: u32]", "", "PdfText"},
    {"pdf_images_to_pdf", 58, "inputPaths: list of text, outputPath: text", "", "PdfOutput"},
    {"pdf_merge", 58, "inputPaths: list of text, outputPath: text", "", "PdfOutput"},
    {"pdf_page_count", 58, "path: text", "", "PdfPageCount"},
    {"pdf_render_done", 58, "requestId: text, pages: list of text", "", "null"},
    {"pdf_render_error", 58, "requestId: text, error: text", "", "null"},
    {"pdf_rotate", 58, "inputPath: text, outputPath: text, degrees: u32, [pages: list of u32]", "", "PdfOutput"},
    {"plugin_agent_chat", 56, "id: text, message: text, [history: list of HistoryMessage]", "state", "text"},
    {"plugin_app_install", 56, "path: text", "", "PluginManifest"},
    {"plugin_app_list", 56, "", "", "list of PluginAppSummary"},
    {"plugin_app_pack", 56, "id: text, destPath: text", "", "null"},
    {"plugin_app_set_enabled", 56, "id: text, enabled: bool", "", "null"},
    {"plugin_app_uninstall", 56, "id: text", "", "null"},
    {"plugin_export_sample", 56, "sampleId: text, destDir: text", "", "text"},
    {"plugin_kv_delete", 56, "id: text, key: text", "", "null"},
    {"plugin_kv_get", 56, "id: text, key: text", "", "json"},
    {"plugin_kv_keys", 56, "id: text", "", "list of text"},
    {"plugin_kv_set", 56, "id: text, key: text, value: json", "", "null"},
    {"plugin_workflow_list", 56, "[pluginId: text]", "state", "list of PluginWorkflowSummary"},
    {"plugin_workflow_run", 56, "pluginId: text, workflowId: text", "state", "PluginWorkflowRunOutcome"},
    {"preload_model", 59, "", "handle", "bool"},
    {"preload_ocr", 59, "", "handle", "bool"},
    {"preview_grant", 58, "path: text", "", "text"},
    {"read_file", 59, "path: text", "", "text"},
    {"read_file_base64", 59, "path: text", "", "text"},
    {"read_image_base64", 42, "imagePath: text", "", "ImageBase64"},
    {"refine_skip", 11, "", "handle, state", "text"},
    {"refresh_provider_models", 47, "provider: text, [baseUrl: text], [sync: bool]", "", "ProviderModelRefresh"},
    {"reject_pending", 13, "actionId: text", "state", "text"},
    {"reject_security", 13, "actionId: text", "state", "text"},
    {"reject_user_input", 13, "actionId: text", "state", "text"},
    {"relay_caller_token_rotate", 55, "", "handle", "text"},
    {"relay_client_reset_official", 55, "", "handle", "text"},
    {"relay_client_set_enabled", 55, "enabled: bool", "handle", "text"},
    {"relay_client_status", 55, "", "", "RelayClientStatus"},
    {"relay_client_update_node", 55, "url: text, token: text, publicUrl: text", "handle", "text"},
    {"remove_annotation", 5, "keyword: text", "", "null"},
    {"remove_append_queue_item", 13, "index: u64", "state", "list of text"},
    {"remove_custom_provider", 47, "name: text", "state", "bool"},
    {"rename_session_cmd", 14, "id: text, title: text", "handle, state", "null"},
    {"request_macos_permission", 59, "id: text", "", "PlatformPermissionReport"},
    {"restart_app", 59, "", "", "null"},
    {"resume_latest_session", 14, "", "state", "list of ChatRecord"},
    {"retry_agent", 13, "", "handle, state", "ProcessInputResponse"},
    {"reveal_path", 59, "path: text", "", "null"},
    {"save_custom_agent", 22, "config: CustomAgentConfig", "", "CustomAgentConfig"},
    {"save_dravik_config", 49, "[apiKey: text], baseUrl: text, model: text, timeoutMs: u64, maxRetries: u32, fallbackToPrimaryModel: bool, [confidenceFloor: f64]", "state", "DecisionServiceStatus"},
    {"save_dropped_file", 59, "fileName: text, base64Data: text", "", "DroppedFile"},
    {"save_sovel_config", 49, "baseUrl: text, [model: text], enabled: bool, [timeoutMs: u64], [maxRetries: u32], [fallbackToPrimaryModel: bool], [apiKey: text]", "state", "DecisionServiceStatus"},
    {"save_temp_image", 42, "imageB64: text", "", "TempImage"},
    {"save_user_image", 59, "sourcePath: text", "", "text"},
    {"search_knowledge", 59, "query: text, [tags: list of text], [maxResults: u64]", "state", "list of KnowledgeItem"},
    {"send_message_cmd", 11, "message: text, [images: list of text], [history: list of HistoryMessage], [relation: RelationConfig], [mode: text], [references: list of ChatReference], [sendId: text], [newSession: bool]", "handle, state", "ProcessInputResponse"},
    {"set_active_custom_agent", 22, "id: text", "state", "CustomAgentConfig"},
    {"set_agent_model", 47, "agent: text, model: text, [provider: text]", "state", "text"},
    {"set_browser_cdp_url", 38, "url: text, [identity: BrowserIdentity]", "", "null"},
    {"set_capability", 48, "key: text, value: text", "state", "null"},
    {"set_capability_binding", 48, "kind: text, model: text, provider: text", "state", "null"},
    {"set_language", 49, "lang: text", "", "text"},
    {"set_mode", 13, "mode: text", "handle, state", "null"},
    {"set_model_context_window", 47, "provider: text, model: text, contextWindow: u64", "state", "text"},
    {"set_model_supports_image_generation", 47, "provider: text, model: text, supportsImageGeneration: bool", "state", "text"},
    {"set_model_supports_vision", 47, "provider: text, model: text, supportsVision: bool", "state", "text"},
    {"set_model_transport", 47, "provider: text, model: text, [transport: TransportKind]", "", "null"},
    {"set_pinned_sessions", 49, "ids: list of text", "", "list of text"},
    {"set_project_bookmarks", 49, "bookmarks: list of ProjectBookmark", "", "list of ProjectBookmark"},
    {"set_project_dir", 49, "path: text", "state", "ProjectDir"},
    {"set_project_folder_archived", 49, "path: text, archived: bool", "", "list of ProjectBookmark"},
    {"set_reasoning_effort", 47, "provider: text, [effort: text]", "state", "text"},
    {"set_relation", 49, "relation: RelationConfig", "state", "null"},
    {"set_session_group_collapsed_limit", 49, "limit: u32", "", "u32"},
    {"set_session_refine_config", 48, "[forceThreshold: f64]", "state", "text"},
    {"set_session_sort_prefs", 49, "groupOrder: text, sortKey: text", "", "SessionSortPrefs"},
    {"set_tool_permissions", 13, "fileAccess: bool, webSearch: bool, systemAutomation: bool", "state", "null"},
    {"set_workflow_enhanced_mode", 49, "enabled: bool", "state", "EnhancedMode"},
    {"skill_install", 59, "path: text", "", "SkillManifest"},
    {"skill_install_git", 59, "url: text", "", "SkillManifest"},
    {"skill_list", 59, "", "", "list of Skill"},
    {"skill_remove", 59, "name: text", "", "null"},
    {"splash_bootstrap_status", 3, "", "", "json"},
    {"splash_skip_download", 59, "", "handle", "null"},
    {"splash_status_update", 59, "text: text, [pct: u8]", "handle", "null"},
    {"start_overlay_mask", 59, "[mode: text]", "handle", "u64"},
    {"stt_cancel", 57, "", "state", "null"},
    {"stt_download_model", 57, "", "handle", "null"},
    {"stt_recognize_file", 57, "path: text", "state", "text"},
    {"stt_start", 57, "", "handle, state", "null"},
    {"stt_status", 57, "", "state", "SttStatus"},
    {"stt_stop", 57, "", "state", "null"},
    {"submit_execution_rating", 21, "goal: text, rating: u8, comment: text, toolsSummary: text, stepsJson: text, sessionId: text", "", "text"},
    {"submit_user_input", 13, "actionId: text, value: text", "state", "text"},
    {"switch_model", 47, "model: text, provider: text, [baseUrl: text], [contextWindow: u64], [mode: text]", "handle, state", "text"},
    {"switch_session", 14, "id: text, [mode: text]", "handle, state", "null"},
    {"take_capture_result", 59, "[capture: u64]", "", "CaptureResult or null"},
    {"terminate_execution", 13, "actionId: text", "state", "text"},
    {"test_browser_cdp_url", 49, "url: text", "", "text"},
    {"test_dravik_connection", 39, "", "state", "DravikConnectionStatus"},
    {"test_llm_connection", 47, "apiKey: text, model: text, provider: text, baseUrl: text, [headers: header list]", "state", "text"},
    {"test_sovel_connection", 39, "", "state", "SovelConnectionStatus"},
    {"test_vision_model", 48, "", "", "VisionTestOutcome"},
    {"theme_snapshot_save", 56, "base: text, overrides: text map", "state", "null"},
    {"toggle_mark_memory", 21, "id: text", "state", "UserMemory"},
    {"update_annotation", 59, "keyword: text, [description: text], [paths: list of text], [tags: list of text], [group: text], [priority: i32]", "", "Annotation"},
    {"update_custom_provider", 47, "name: text, displayName: text, providerType: text, baseUrl: text, apiKey: text, headers: header list, [oauth: OauthConfigDto]", "state", "ProviderInfo"},
    {"update_memory", 21, "id: text, updates: MemoryUpdates", "state", "UserMemory"},
    {"update_tenet", 21, "id: text, content: text, [priority: text]", "", "bool"},
    {"upsert_external_agent", 51, "agent: json", "state", "text"},
    {"video_compress", 58, "inputPath: text, outputPath: text, [quality: text]", "", "MediaOutput"},
    {"video_cut", 58, "inputPath: text, outputPath: text, [startSec: f64], [endSec: f64]", "", "MediaOutput"},
    {"video_extract_audio", 58, "inputPath: text, outputPath: text, [format: text]", "", "MediaOutput"},
    {"video_extract_frames", 58, "inputPath: text, outputDir: text, [intervalSecs: f64]", "", "VideoFrames"},
    {"video_extract_subtitles", 57, "input: text", "handle, state", "VideoSubtitles"},
    {"video_info", 58, "path: text", "", "VideoInfo"},
    {"video_to_gif", 58, "inputPath: text, outputPath: text, [fps: f64], [scale: u32]", "", "MediaOutput"},
    {"vision_models_status", 3, "", "", "json"},
    {"voice_clone", 58, "referencePath: text, text: text, outputPath: text", "", "VoiceCloneResult"},
    {"wf_debug_control", 33, "workflowId: text, runId: text, action: text", "state", "null"},
    {"wf_debug_run", 33, "request: DebugRequest", "state", "WfDebugRunStarted"},
    {"wf_delete", 31, "id: text", "state", "null"},
    {"wf_gate_status", 31, "", "state", "WfGateStatus"},
    {"wf_layout_get", 31, "id: text", "", "json"},
    {"wf_layout_save", 31, "id: text, layout: json", "", "null"},
    {"wf_list", 31, "", "state", "WorkflowList"},
    {"wf_pause", 31, "id: text", "handle, state", "null"},
    {"wf_propose_scoped_edit", 33, "request: json", "window, state", "WfScopedEditProposal"},
    {"wf_resume", 31, "id: text", "handle, state", "null"},
    {"wf_run", 31, "id: text, [fresh: bool], [inputs: json]", "state", "text"},
    {"wf_save", 31, "workflow: Workflow", "state", "WfSaveAnswer"},
    {"wf_schedule_get", 31, "id: text", "state", "WfScheduleState"},
    {"wf_schedule_history_delete", 31, "[filter: WfScheduleHistoryFilter]", "state", "u64"},
    {"wf_schedule_history_get", 31, "runId: text", "state", "ScheduleRunRecord"},
    {"wf_schedule_history_list", 31, "[filter: WfScheduleHistoryFilter]", "state", "WfScheduleHistoryPage"},
    {"wf_schedule_preview", 31, "config: ScheduleConfig", "", "list of text"},
    {"wf_schedule_remove", 31, "id: text", "state", "null"},
    {"wf_schedule_set", 31, "id: text, config: ScheduleConfig, inputs: json, preserveSensitive: list of text", "state", "null"},
    {"wf_stop", 31, "id: text", "handle, state", "text"},
    {"wf_tools", 31, "", "state", "list of WfStepTool"},
    {"wf_trace_list", 33, "workflowId: text, debug: bool", "state", "list of WfTraceRun"},
    {"wf_trace_read", 33, "workflowId: text, runId: text, debug: bool, invocationId: u64", "state", "WfTraceInvocation"},
    {"wf_validate", 31, "workflow: Workflow", "state", "WfValidationReport"},
    {"window_close", 59, "", "window", "null", kWindow},
    {"window_hide", 59, "", "window", "null", kWindow},
    {"window_minimize", 59, "", "window", "null", kWindow},
    {"window_start_dragging", 59, "", "window", "null", kWindow},
    {"window_toggle_maximize", 59, "", "window", "null", kWindow},
};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kSurface); ++i) {
    if (!(kSurface[i - 1].name < kSurface[i].name)) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "the command list must stay sorted by name with no name twice");

inline constexpr std::size_t kNotFound = std::size(kSurface);

// The index of the entry of exactly this name (byte for byte); kNotFound for any other. Usable at compile
// time, where it is an index rather than a pointer: with the undefined-behaviour sanitizer GCC 12 no longer
// takes a pointer's comparison with null as a constant.
constexpr std::size_t index_of(std::string_view name) {
  std::size_t low = 0;
  std::size_t high = std::size(kSurface);
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (kSurface[mid].name < name) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < std::size(kSurface) && kSurface[low].name == name ? low : kNotFound;
}

// The entry of exactly this name; null for any other.
inline const CommandSurfaceEntry* find(std::string_view name) {
  const auto at = index_of(name);
  return at == kNotFound ? nullptr : &kSurface[at];
}

}  // namespace command_list

}  // namespace velkor
