// The model settings' error codes render the texts the settings pages have always shown, with their values
// in place. (A code without a text does not build: the rendering switch has no default.)

#include <gtest/gtest.h>

#include <string>

#include "app/model_settings/settings_error.hpp"

namespace velkor::app::settings_error_test {
namespace {

using app::ConfigSourceKind;
using app::ModelSettingsCode;
using app::ModelSettingsError;
using C = ModelSettingsCode;

// Each row is built the way callers build errors, through a factory or by naming the fields, and
// its rendered text must match to the last character. A changed punctuation mark or missing space
// in a message fails here, so a wording change needs its row changed too.
TEST(ModelSettingsErrors, EachCodeRendersThePagesTextWithItsValues) {
  // The two halves of a row are independent: the text is written out by hand and not computed from
  // the error, so a mistake in the rendering cannot hide in the expectation.
  struct Case {
    // A field that a message leaves out is pinned as well: the ClearKeyFailed row carries the
    // subject "p", yet only its detail appears in the text.
    ModelSettingsError error;
    std::string text;
  };
  // A refused model list has two forms: 404 names the address and adds advice, while 500 and 799
  // give the short form, 799 with a placeholder because it has no standard reason phrase. In the
  // switch row 150001 / 200000 is 0.750005, which prints as 75.0% just like the threshold, so only
  // the token counts show that the limit of 200000 * 0.75 = 150000 was passed.
  const Case cases[] = {
      {ModelSettingsError::config("自定义服务商名称已重复: custom-a"), "自定义服务商名称已重复: custom-a"},
      {{.code = C::ContextWindowOutOfRange, .number = 0}, "Context Window 需在 1 ~ 10,000,000 之间，收到: 0"},
      {ModelSettingsError::about(C::EntryNotFound, "p", "m"),
       "未在配置中找到 p/m 模型条目，未写入（请先连接/配置该模型）"},
      {ModelSettingsError::about(C::ProviderNotConfigured, "kimi"),
       "provider \"kimi\" is not configured; add it on the models page first"},
      {ModelSettingsError::about(C::ClearKeyFailed, "p", "未找到模型配置文件"), "清除 API Key 失败: 未找到模型配置文件"},
      {ModelSettingsError::about(C::ProviderNotSaved, "deepseek"), "服务商 deepseek 尚未保存配置，请先保存基本信息"},
      {ModelSettingsError::about(C::ProviderNotRegistered, "deepseek"), "服务商 deepseek 尚未登记，请先保存基本信息"},
      {{.code = C::ModelListRefused, .subject = "https://x/v1/models", .detail = "bad", .number = 500},
       "API 错误 (500 Internal Server Error): bad"},
      {{.code = C::ModelListRefused, .subject = "https://x/v1/models", .detail = "未知错误", .number = 404},
       "未找到模型列表接口 (404 Not Found): 未知错误。当前拼接地址 = https://x/v1/models；请确认该服务商是否提供 /models "
       "路由、以及地址栏填写的应是站点根地址还是包含版本前缀的完整接入地址（参考其文档的 curl 示例）。"},
      {{.code = C::ModelListRefused, .detail = "m", .number = 799}, "API 错误 (799 <unknown status code>): m"},
      {ModelSettingsError::about(C::ResponseUnreadable, "u", "not JSON"), "解析响应失败: not JSON"},
      {ModelSettingsError::unloadable(ConfigSourceKind::Environment, "x"), "load from env failed: x"},
      {ModelSettingsError::unloadable(ConfigSourceKind::Override, "x"), "load providers.toml failed: x"},
      {ModelSettingsError::unloadable(ConfigSourceKind::File, "x"), "load config failed: x"},
      {ModelSettingsError::about(C::ConfigNotLoaded, {}, "x"), "加载模型配置失败: x"},
      {ModelSettingsError::about(C::NoModelForMode, "workflow"), "no model configured for mode 'workflow'"},
      {ModelSettingsError::about(C::AmbiguousModel, "m1"), "model 'm1' has multiple providers; provider binding is required"},
      {ModelSettingsError::about(C::KeyNeeded, "kimi"), "kimi 需要 API Key 才能接入：请输入密钥后重试"},
      {ModelSettingsError::about(C::KeySaveFailed, "p", "disk full"), "保存 API Key 到配置文件失败: disk full"},
      {{.code = C::ContextTooLargeForSwitch, .subject = "small", .number = 150001,
        .figures = {.window = 200000, .limit = 150000, .ratio = 0.75}},
       "当前会话用量约 150001 tokens，已占目标模型「small」上下文窗口的 75.0%，超过切换阈值 75.0%（= 150000 tokens）。"
       "请先提炼上下文，或选择上下文窗口更大的模型"},
      {ModelSettingsError::of(C::Poisoned), "poisoned lock: another task failed inside"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the two strings printed on failure
  // are what identifies the row.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace velkor::app::settings_error_test
