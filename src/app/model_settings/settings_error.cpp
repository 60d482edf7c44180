#include "app/model_settings/settings_error.hpp"

#include <fmt/format.h>

#include "app/model_settings/llm.hpp"
#include "config/config_file.hpp"
#include "config/custom_provider.hpp"
#include "config/refine_threshold.hpp"
#include "llm/providers/http_status.hpp"
#include "utils/locked.hpp"

namespace velkor::app {

namespace {

std::string status_text(std::uint64_t status) {
  std::string text = llm::status_with_reason(static_cast<int>(status));
  return text == std::to_string(status) ? fmt::format("{} <unknown status code>", status) : text;
}

std::string model_list_refusal(std::uint64_t status, std::string_view message, std::string_view url) {
  if (status == 401 || status == 403) {
    return fmt::format(
        "API 密钥未通过当前服务商验证 ({}: {})。三个最常见原因：① 密钥与所选服务商不同源——例如拿火山引擎/订阅计划签发的密钥填进了通义千问（阿里云百炼）模板，两家的接入地址与密钥互不通用；② 该服务给你的接入地址与所选模板默认地址不同（订阅类服务常有专用域名），需在下方地址栏显式填写；③ 密钥已过期或未开通对应模型的访问权限。请核对「所选服务商 ↔ 接入地址 ↔ 密钥」三者同源后重试。",
        status_text(status), message);
  }
  if (status == 404) {
    return fmt::format(
        "未找到模型列表接口 ({}): {}。当前拼接地址 = {}；请确认该服务商是否提供 /models 路由、以及地址栏填写的应是站点根地址还是包含版本前缀的完整接入地址（参考其文档的 curl 示例）。",
        status_text(status), message, url);
  }
  return fmt::format("API 错误 ({}): {}", status_text(status), message);
}

}  // namespace

// No default: a code added without its text fails the build here.
std::string ModelSettingsError::to_string() const {
  using C = ModelSettingsCode;
  switch (code) {
    case C::ConfigRefused:
    case C::ProviderFailed:
      return detail;
    case C::BlankProviderOrModel:
      return "provider 与 model 不能为空";
    case C::ContextWindowOutOfRange:
      return fmt::format("Context Window 需在 1 ~ 10,000,000 之间，收到: {}", number);
    case C::RefineThresholdOutOfRange:
      return fmt::format("force_threshold must be between {} ~ {}", config::kRefineForceMin, config::kRefineForceMax);
    case C::BlankProviderName:
      return "provider name must not be empty";
    case C::EntryNotFound:
      return fmt::format("未在配置中找到 {}/{} 模型条目，未写入（请先连接/配置该模型）", subject, detail);
    case C::ProviderNotConfigured:
      return fmt::format("provider \"{}\" is not configured; add it on the models page first", subject);
    case C::ProviderConfigMissing:
      return "Provider configuration not found";
    case C::ConfigFileMissing:
      return "config.toml 未找到";
    case C::ConfigPathUnknown:
      return "无法定位 config.toml 配置路径";
    case C::ClearKeyFailed:
      return fmt::format("清除 API Key 失败: {}", detail);
    case C::ProviderNotSaved:
      return fmt::format("服务商 {} 尚未保存配置，请先保存基本信息", subject);
    case C::CustomProviderNotSaved:
      return "该自定义模型尚未创建，请先保存基本信息";
    case C::BlankModelId:
      return "模型代号不能为空";
    case C::ProviderNotRegistered:
      return fmt::format("服务商 {} 尚未登记，请先保存基本信息", subject);
    case C::KeyNotConfigured:
      return "该服务商尚未配置 API Key，请先在连接区域输入并保存";
    case C::KeyRequired:
      return "API Key 不能为空";
    case C::OAuthIncomplete:
      return std::string(config::kOauthIncompleteText);
    case C::UnknownProvider:
      return fmt::format("Unknown provider: {}", subject);
    case C::NoBaseUrl:
      return std::string(llm_config::kNoBaseUrlText);
    case C::RequestFailed:
      return fmt::format("请求失败: {}", detail);
    case C::ModelListRefused:
      return model_list_refusal(number, detail, subject);
    case C::ResponseUnreadable:
      return fmt::format("解析响应失败: {}", detail);
    case C::NoModels:
      return "API 未返回任何可用模型";
    case C::ConfigFileNotLocated:
      return "Unable to locate config file";
    case C::ConfigUnloadable:
      switch (static_cast<ConfigSourceKind>(number)) {
        case ConfigSourceKind::Environment:
          return fmt::format("load from env failed: {}", detail);
        case ConfigSourceKind::Override:
          return fmt::format("load providers.toml failed: {}", detail);
        case ConfigSourceKind::File:
          break;
      }
      return fmt::format("load config failed: {}", detail);
    case C::ConfigNotLoaded:
      return fmt::format("加载模型配置失败: {}", detail);
    case C::UnknownCapabilityKind:
      return fmt::format("未知能力类型: {}", subject);
    case C::NoModelForMode:
      return fmt::format("no model configured for mode '{}'", subject);
    case C::AmbiguousModel:
      return fmt::format("model '{}' has multiple providers; provider binding is required", subject);
    case C::ModelNotFound:
      return fmt::format("model '{}' not found", subject);
    case C::StoredKeyUnreadable:
      return std::string(config::kStoredKeyUnreadableText);
    case C::KeyNeeded:
      return subject + " 需要 API Key 才能接入：请输入密钥后重试";
    case C::ProviderKeyMissing:
      return fmt::format("Provider '{}' 尚未配置 API Key，请先在模型配置页面输入密钥", subject);
    case C::SignInRequired:
      return "请先完成该账号的 OAuth 授权登录";
    case C::ClearTextAddress:
      return config::clear_text_address_text(subject);
    case C::KeySaveFailed:
      return "保存 API Key 到配置文件失败: " + detail;
    case C::BindingSaveFailed:
      return "保存当前模型失败: " + detail;
    case C::BaseUrlSaveFailed:
      return "保存接口地址失败: " + detail;
    case C::SwitchFailed:
      return detail;
    case C::ContextTooLargeForSwitch: {
      const double share = figures.window == 0 ? 0.0
                                               : static_cast<double>(number) / static_cast<double>(figures.window) * 100.0;
      return fmt::format(
          "当前会话用量约 {} tokens，已占目标模型「{}」上下文窗口的 {:.1f}%，超过切换阈值 {:.1f}%（= {} tokens）。请先提炼上下文，"
          "或选择上下文窗口更大的模型",
          number, subject, share, figures.ratio * 100.0, figures.limit);
    }
    case C::Poisoned:
      return kPoisonedLockText;
  }
  return detail;
}

}  // namespace velkor::app
