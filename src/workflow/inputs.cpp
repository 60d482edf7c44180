#include "workflow/inputs.hpp"

#include <cctype>
#include <set>

#include "utils/utf8.hpp"
#include "workflow/capture.hpp"

namespace velkor::workflow {

namespace {

bool valid_name(const std::string& name);
std::string kind_name(InputKind k) { return std::string(input_kind_name(k)); }

}  // namespace

bool input_value_fits(InputKind kind, const Json& v) {
  switch (kind) {
    case InputKind::String:
    case InputKind::Path:
    case InputKind::Enum: return v.is_string();
    case InputKind::Number: return v.is_number();
    case InputKind::Boolean: return v.is_boolean();
    case InputKind::Json: return true;
  }
  return false;
}

namespace {

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  const auto head = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(head) || head == '_')) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || u == '_') || u >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> validate_specs(const std::vector<InputSpec>& specs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : specs) {
    if (!valid_name(s.name)) out.push_back("输入声明名称 '" + s.name + "' 非法（必须匹配 [A-Za-z_][A-Za-z0-9_]*）");
    if (s.name == "inputs" || s.name == "params" || s.name == "_index")
      out.push_back("输入声明名称 '" + s.name + "' 是保留名");
    if (!seen.insert(s.name).second) out.push_back("重复的输入声明名称: '" + s.name + "'");
    if (s.default_value && !input_value_fits(s.type, *s.default_value))
      out.push_back("输入 '" + s.name + "': 默认值类型必须是 " + kind_name(s.type));
    // A secret's default would be written in clear into workflow.json; the value belongs to the caller.
    if (s.sensitive && s.default_value)
      out.push_back("输入 '" + s.name + "': 敏感输入不能设置默认值（默认值会以明文写入 workflow.json）");
    if (s.type == InputKind::Enum) {
      bool blank = !s.options || s.options->empty();
      if (s.options)
        for (const auto& o : *s.options) blank = blank || trim_white_space(o).empty();
      if (blank) {
        out.push_back("输入 '" + s.name + "': type=enum 必须提供非空 options 档位列表");
        continue;
      }
      if (s.default_value) {
        const std::string text = s.default_value->is_string() ? s.default_value->get<std::string>() : std::string();
        bool listed = false;
        for (const auto& o : *s.options) listed = listed || o == text;
        if (!listed) out.push_back("输入 '" + s.name + "': 默认值不在 options 档位列表内");
      }
    } else if (s.options) {
      out.push_back("输入 '" + s.name + "': 仅 type=enum 支持 options 字段");
    }
  }
  return out;
}

Result<Json> resolve_declared_inputs(const std::vector<InputSpec>& specs, const Json& given,
                                     const std::set<std::string>& held) {
  Json out = Json::object();
  for (const auto& s : specs) {
    const Json* value = nullptr;
    if (given.is_object()) {
      if (auto it = given.find(s.name); it != given.end()) value = &*it;
    }
    if (!value && s.default_value) value = &*s.default_value;
    if (!value) {
      if (s.required) return fail(VelkorError::agent("缺少必填输入：" + s.name));
      continue;
    }
    if (!input_value_fits(s.type, *value))
      return fail(VelkorError::agent("输入 '" + s.name + "': 值类型必须是 " + kind_name(s.type)));
    if (s.type == InputKind::Enum) {
      const auto text = value->get<std::string>();
      bool listed = false;
      std::string list;
      if (s.options) {
        for (const auto& o : *s.options) {
          listed = listed || o == text;
          if (!list.empty()) list += ", ";
          list += o;
        }
      }
      if (!listed) {
        const std::string shown = s.sensitive || held.contains(s.name) ? std::string(kSecretMask) : text;
        return fail(VelkorError::agent("输入 '" + s.name + "': 值 '" + shown + "' 不在档位列表 [" + list + "]"));
      }
    }
    out[s.name] = *value;
  }
  return out;
}

Result<Json> resolve_declared_only(const std::vector<InputSpec>& specs, const Json& given,
                                   const std::set<std::string>& held) {
  if (given.is_object()) {
    std::set<std::string> declared;
    for (const auto& s : specs) declared.insert(s.name);
    for (auto it = given.begin(); it != given.end(); ++it)
      if (!declared.contains(it.key())) return fail(VelkorError::agent("输入 '" + it.key() + "' 未在目标工作流中声明"));
  }
  return resolve_declared_inputs(specs, given, held);
}

}  // namespace velkor::workflow
