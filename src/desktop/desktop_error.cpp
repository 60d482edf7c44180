/*
 * Builds the text users see from an error's kind: most kinds put a fixed Chinese prefix before the
 * payload, two ignore it, and Other returns it unchanged.
 */
#include "desktop/desktop_error.hpp"

namespace velkor::desktop {

std::string DesktopError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "目标未找到: " + text_;
    case Kind::ActivationFailed: return "窗口激活失败: " + text_;
    case Kind::CaptureFailed: return "截图失败: " + text_;
    case Kind::OcrFailed: return "OCR 失败: " + text_;
    case Kind::InputFailed: return "输入发送失败: " + text_;
    case Kind::SearchFailed: return "查找失败: " + text_;
    case Kind::StrategiesExhausted: return "所有策略已耗尽";
    case Kind::SessionNotFound: return "会话不存在: " + text_;
    case Kind::Unsupported: return "平台不支持";
    case Kind::Other: return text_;
  }
  // Reached only if kind_ holds no listed enumerator.
  return text_;
}

}  // namespace velkor::desktop
