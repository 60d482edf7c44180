// Built-in workflow skills: designing, interacting with and recovering workflows. Each raw string is the
// file's exact content.

#include "core/plugin_assets_data.hpp"

namespace velkor::assets {

// Describes the workflow document, its steps and the actions a step can hold. Step ids carry the
// most weight: a resumed run skips finished steps by id, a rule the two skills below rely on too,
// so ids must be unique and stay unchanged. A value stored by capture is read later through double
// braces, as {{date}} is in the sample address, and an unknown name is reported at validation.
// Loops need max as their upper bound. The mcp step in the MCP skill has this same step shape.
constinit const std::string_view kWorkflowDesignSkill = R"asset(# 工作流设计

工作流是保存下来的、可以反复运行的自动化流程：一个 JSON 文档，包含按顺序执行的步骤。本技能说明如何设计、编写和校验工作流。

## 什么时候做成工作流

- 同样的操作会重复做（每天、每周，或每次有新文件时）；
- 步骤固定，只是输入不同；
- 需要定时运行，或者希望出错时自动重试。

一次性的任务不必做成工作流，直接完成即可。

## 文档结构

```json
{
  "id": "daily-report",
  "name": "每日报表",
  "status": "draft",
  "steps": [],
  "doc": "这个工作流做什么、输入是什么、产出在哪里",
  "schedule": null,
  "run_history": [],
  "dry_run": false
}
```

- `id`：唯一标识，只用小写字母、数字和连字符；其他工作流通过它调用本工作流；
- `doc`：用 markdown 写清楚用途、输入、产出和注意事项；
- `inputs`：运行前由用户填写的输入（可选）；
- `timeout_secs`：整个运行的时间上限（可选）。

## 步骤

每个步骤：

```json
{
  "id": "fetch",
  "name": "下载数据",
  "description": "从接口下载昨天的销售数据",
  "on_error": { "retry": { "max": 2, "backoff_ms": 2000, "backoff_multiplier": 2.0 } },
  "capture": "raw",
  "timeout_secs": 120,
  "do": { "tool": "web_extract", "with": { "url": "https://example.com/sales?date={{date}}" } }
}
```

- `id` 在工作流内唯一；恢复运行时按 id 跳过已完成的步骤，所以不要随意改 id；
- `capture`：把步骤输出存到变量，后续步骤用 `{{变量名}}` 引用；
- `on_error`：`"abort"`（默认，失败即终止）、`"skip"`（跳过继续）、`retry`（重试）、`allow_codes`（把某些退出码视为成功）。

## 动作类型

| 动作 | 写法 | 用途 |
|---|---|---|
| tool | `{"tool": "名称", "with": {参数}}` | 调用一个工具 |
| seq | `{"seq": [步骤...]}` | 顺序执行一组步骤 |
| loop | `{"loop": {"for_each": {"items": ..., "as": "item"}, "max": 100, "do": [步骤...]}}` | 遍历列表或重复执行 |
| if | `{"if": {"condition": ..., "then": [...], "else": [...]}}` | 条件分支 |
| call | `{"call": "工作流id", "with": {"inputs": {...}, "outputs": {...}}}` | 调用另一个工作流 |
| wait | `{"wait": "提示文字", "auto": [...]}` | 等待用户确认后继续 |
| chat | `{"chat": "任务描述", "with": {...}}` | 让模型完成一个开放性的子任务 |
| script | `{"script": {"runtime": "python", "code": "..."}}` | 运行脚本（python、node 等） |
| assert | `{"assert": {"condition": ..., "message": "..."}}` | 条件不满足时让步骤失败 |
| mcp | `{"mcp": {"server": "...", "tool": "...", "with": {...}}}` | 调用 MCP 工具 |
| sleep | `{"sleep": 5}` | 等待若干秒 |
| break / continue | `{"break": true}` | 跳出或继续最内层循环 |

循环必须写 `max`，防止无限循环。

## 变量与模板

- `{{变量}}` 引用运行中的变量（capture 的结果、输入、循环变量）；
- 模板可以出现在 `with` 的参数值、脚本代码和 chat 描述中；
- 引用不存在的变量会在校验时报告，先修正再运行。

## 设计原则

1. **一个工作流做一件事**：太长时拆成子工作流，用 `call` 组合；
2. **确定的步骤用 tool，开放的步骤用 chat**：能用固定工具完成的，不要交给模型；
3. **每个可能失败的外部操作都设置 on_error**：网络请求用 retry，可选的步骤用 skip；
4. **给耗时步骤设置 timeout_secs**；
5. **关键结果用 assert 检查**：例如文件存在、数量大于零；
6. **需要人确认的地方用 wait**：例如发送邮件之前。

## 编写流程

1. 先在对话中手动完成一遍，记下用到的工具和参数；
2. 按上面的结构写出工作流；
3. 用 `workflow_validate` 校验，逐条修正错误和警告；
4. 用真实但少量的输入试运行（`workflow_run`）；
5. 检查运行记录中每一步的输出；
6. 需要定时时，再用 `schedule_cron` 设置。

## 校验常见问题

| 问题 | 说明 | 修正 |
|---|---|---|
| 未知工具 | tool 的名称不存在 | 使用工具列表中的准确名称 |
| 未定义变量 | 模板引用了不存在的变量 | 检查 capture 名称和拼写 |
| 循环缺少 max | 可能无限循环 | 加上合理的 max |
| sleep 不是正数 | 等待时间无效 | 改为大于 0 的秒数 |
| 步骤 id 重复 | 恢复运行会出错 | 改成唯一的 id |
| 无法识别的动作 | 动作写法不对，被当作自定义动作 | 按上表的写法修改 |
)asset";

// Lists the validate and run tools, which the writing procedure uses in that order: check first,
// then a trial run with little input. schedule_cron appears in the text only as an optional last
// step and is not among the requirements.
constinit const std::string_view kWorkflowDesignManifest = R"asset({
  "name": "workflow-design",
  "version": "1.0.0",
  "display_name": "工作流设计",
  "description": "设计、编写和校验可复用的工作流：文档结构、步骤与动作、变量模板、错误策略和编写流程",
  "author": "Velkor",
  "keywords": [
    "工作流",
    "workflow",
    "自动化",
    "步骤",
    "校验"
  ],
  "triggers": {
    "auto_suggest": true,
    "context_hints": [
      "做成工作流",
      "自动化流程",
      "定时运行"
    ]
  },
  "data_sources": [],
  "requires_tools": [
    "workflow_validate",
    "workflow_run"
  ],
  "conflicts": []
})asset";

// Covers running a workflow in conversation, from collecting inputs to reporting the result.
// Pausing and stopping differ: a paused run continues where it was, while running again after a
// stop starts from the beginning and does not undo outside effects, so a message already sent
// could be sent twice. For failures the text points to the recovery skill by its display name,
// 工作流恢复, which must stay equal to the display_name in that skill's manifest.
constinit const std::string_view kWorkflowInteractionSkill = R"asset(# 工作流交互

本技能说明在对话中如何运行工作流、传入输入、查看进度和结果，以及如何与需要用户参与的步骤配合。

## 运行工作流

1. 先确认要运行的是哪个工作流（名称和 id），有歧义时让用户选择；
2. 查看工作流的输入定义，向用户收集必需的输入；有默认值的可以直接使用；
3. 用 `workflow_run` 启动，传入输入；
4. 告诉用户工作流已经开始，以及大概会做什么。

## 查看进度

- 运行过程中会产生步骤开始、完成、失败等事件，界面上实时显示；
- 长时间运行的工作流不必一直等待，可以先回复用户，完成后再汇报；
- 运行结束后查看运行记录：每个步骤的状态、输出和耗时。

## 需要用户参与的步骤

- `wait` 步骤会显示提示并暂停，直到用户点击继续；向用户说明需要他做什么；
- 工作流中的 chat 步骤可能会向用户提问，按提问内容回答即可；
- 需要审批的操作（例如删除文件）会弹出确认，让用户自己决定。

## 暂停、继续和停止

- 用户可以随时暂停运行，之后从暂停的位置继续；
- 停止后再次运行会从头开始，已完成的外部操作不会撤销；
- 恢复运行时，已经完成的步骤按 id 跳过。

## 汇报结果

- 成功：说明产出在哪里（文件路径、网址），给出关键数字；
- 失败：说明哪一步失败、错误信息是什么、建议怎么处理（参考“工作流恢复”技能）；
- 部分成功（有步骤被跳过）：列出被跳过的步骤和原因。

## 定时运行

- 用户希望定期运行时，用 `schedule_cron` 设置 cron 表达式和时区；
- 设置后告诉用户下一次运行的时间；
- 定时运行的结果保存在运行历史中，可以随时查看。

## 注意事项

- 不要在用户没有要求时修改工作流定义；发现问题时先说明，再征得同意修改；
- 运行会对外产生影响（发送消息、提交表单）的工作流前，先向用户确认；
- 同一个工作流不要同时运行多次，除非它明确支持。
)asset";

// Both required tools are used in the text, workflow_run to start a run and schedule_cron for
// regular ones. workflow_validate is absent because this skill runs existing definitions and asks
// for the user's consent before changing one.
constinit const std::string_view kWorkflowInteractionManifest = R"asset({
  "name": "workflow-interaction",
  "version": "1.0.0",
  "display_name": "工作流交互",
  "description": "在对话中运行工作流、收集输入、查看进度、配合等待步骤、暂停继续和汇报结果",
  "author": "Velkor",
  "keywords": [
    "运行工作流",
    "工作流输入",
    "进度",
    "暂停",
    "定时"
  ],
  "triggers": {
    "auto_suggest": true,
    "context_hints": [
      "运行工作流",
      "执行流程"
    ]
  },
  "data_sources": [],
  "requires_tools": [
    "workflow_run",
    "schedule_cron"
  ],
  "conflicts": []
})asset";

// Leads from the first failed step to a repair and a resumed run. The order matters: validate
// after the change, then resume. Take steps a, b and c where c failed: resuming skips a and b, but
// if the repair renamed b, b runs again along with anything it sends or uploads. The retry sample
// has the same numbers as the one in the design skill, so change them together.
constinit const std::string_view kWorkflowRecoverySkill = R"asset(# 工作流恢复

工作流运行失败时，按本技能定位原因、修复问题，并从合适的位置恢复运行。

## 定位

1. 查看运行记录，找到第一个失败的步骤；
2. 阅读它的错误信息和输入（模板展开后的参数）；
3. 判断失败类型：

| 类型 | 典型信息 | 处理 |
|---|---|---|
| 临时故障 | 超时、连接被重置、服务繁忙 | 重试；给步骤加上 retry |
| 输入问题 | 文件不存在、参数无效 | 修正输入或上游步骤的输出 |
| 定义问题 | 未知工具、变量未定义、动作无法识别 | 修改工作流并重新校验 |
| 环境问题 | 权限不足、软件未安装、未登录 | 先解决环境，必要时请用户协助 |
| 外部变化 | 网页改版、接口变化 | 更新对应步骤 |

## 修复

- 只修改与失败有关的步骤，不要顺手重构整个工作流；
- 修改后先用 `workflow_validate` 校验；
- 对临时故障，给步骤设置 `{"retry": {"max": 2, "backoff_ms": 2000, "backoff_multiplier": 2.0}}`；
- 对可有可无的步骤，可以改为 `"skip"`，但要在汇报中说明；
- 对外部程序的已知非零退出码，使用 `allow_codes`。

## 恢复运行

- 恢复运行会跳过已完成的步骤（按步骤 id），从失败处继续；
- 如果修复时改了已完成步骤的 id，这些步骤会被重新执行；
- 已经产生外部影响的步骤（发送、上传）不要重复执行：确认它们确实完成，再恢复。

## 不要做的事

- 不要不看错误就原样重试多次；
- 不要为了“让它通过”删除 assert 检查；
- 不要把 on_error 全部改成 skip，这会掩盖真正的问题；
- 不要在用户不知情时修改定时设置。

## 汇报

告诉用户：失败在哪一步、原因是什么、做了什么修改、恢复后的结果；如果需要他处理环境问题，明确说出需要做的那一件事。
)asset";

// workflow_validate is the check the text asks for after each repair. The display_name is quoted
// by the interaction skill, so renaming it here breaks that reference. The hint 工作流失败 is also a
// keyword, so the phrase has to be edited in both lists.
constinit const std::string_view kWorkflowRecoveryManifest = R"asset({
  "name": "workflow-recovery",
  "version": "1.0.0",
  "display_name": "工作流恢复",
  "description": "工作流运行失败时定位原因、修复步骤并从失败处恢复运行",
  "author": "Velkor",
  "keywords": [
    "工作流失败",
    "恢复",
    "重试",
    "错误",
    "修复"
  ],
  "triggers": {
    "auto_suggest": true,
    "context_hints": [
      "工作流失败",
      "运行出错"
    ]
  },
  "data_sources": [],
  "requires_tools": [
    "workflow_validate",
    "workflow_run"
  ],
  "conflicts": []
})asset";

}  // namespace velkor::assets
