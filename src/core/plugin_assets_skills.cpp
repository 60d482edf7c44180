// Built-in skills: agent orchestration, MCP tools, the internal tool guide and UI design. Each raw string
// is the file's exact content.

#include "core/plugin_assets_data.hpp"

namespace velkor::assets {

// Instructions for splitting a request, handing out the parts and checking what comes back. The
// four headings of a task description (目标, 输入, 完成标准, 限制) stand both in step 4 and in the fenced
// pattern, so they have to change together. Descriptions must carry paths and known facts because
// a sub-agent does not see the whole main conversation. The ranges work together: 2 to 6 subtasks
// of about 3 to 15 calls each make a plan of roughly 6 to 90 calls.
constinit const std::string_view kAgentOrchestrationSkill = R"asset(# 智能体编排

本技能说明主智能体（leader）如何把一个复杂请求拆成子任务、分派给执行子智能体或外部智能体、跟踪进度并汇总结果。

## 什么时候需要编排

- 请求包含多个相互独立的部分（例如“整理三个文件夹并分别写总结”）；
- 某一部分需要长时间运行，而用户还想继续别的事情；
- 某一部分需要专门的能力（桌面操作、浏览器、代码修改），适合交给专门的执行者；
- 请求本身很简单时**不要**编排：直接调用工具完成更快、更可靠。

## 编排的基本流程

1. **理解目标**：用一两句话复述用户真正想要的结果。不清楚的地方先问，不要猜。
2. **拆分**：把目标拆成 2~6 个子任务。每个子任务只有一个明确的产出。
3. **确定依赖**：哪些子任务必须先完成，哪些可以并行。
4. **分派**：用 `task_dispatch` 发出子任务，任务描述按“目标 / 输入 / 完成标准 / 限制”四段写（参考知识库中的《任务描述模板》）。
5. **跟踪**：子任务完成或失败时会通知主智能体；用 `task_runs` 查看状态和结果。
6. **汇总**：检查每个子任务的产出是否满足完成标准，再向用户汇报整体结果。

## 拆分的原则

- **按产出拆，不按步骤拆**：“生成对比表”是好的子任务；“打开浏览器”不是。
- **粒度适中**：一个子任务大约对应 3~15 次工具调用。太细会增加协调成本，太粗则难以验证。
- **减少共享状态**：两个子任务不要同时修改同一个文件或同一个网页。
- **把风险集中**：删除、覆盖、对外发送等不可逆操作放在单独的子任务里，并在描述中写明需要的确认。

## 任务描述要点

```
目标：<一句话>
输入：<路径、网址、已知数据；尽量给绝对路径>
完成标准：<可以检查的条件>
限制：<禁止的操作、范围、时间>
```

- 子智能体看不到主对话的全部上下文，描述里必须包含它需要的一切信息。
- 给出已经知道的事实，避免子智能体重复探索。
- 写明产出放在哪里（文件路径或在结果中返回）。

## 外部智能体

用户可以在团队中登记外部智能体（其他编程助手或桌面程序）。把任务交给它们时：

- 任务通过交接目录中的简报（brief）下发，外部智能体在自己的窗口里执行；
- 它们通过门铃（doorbell）回报进度和完成情况，主智能体会在提示中看到这些事件；
- 外部智能体适合长时间的编码或需要其自身环境的任务；
- 简报要自包含：目标、背景、验收标准、交付物位置。

## 跟踪与处理失败

- 子任务失败时，先读失败原因。是描述不清、输入缺失，还是环境问题？
- 描述问题：改写描述后重新分派；
- 环境问题（网络、权限、软件缺失）：先解决环境，或者告诉用户需要他处理的事；
- 同一子任务失败两次以上，不要无限重试，向用户说明情况并给出选项。

## 汇总

- 对照完成标准逐项检查，不要只转述子智能体的自述；
- 把多个子任务的结果整合成用户关心的形式（一份报告、一张表、一个结论）；
- 明确列出未完成的部分和原因。

## 常见错误

| 错误 | 后果 | 改进 |
|---|---|---|
| 简单请求也拆分 | 慢、容易出错 | 直接完成 |
| 描述缺少输入路径 | 子智能体到处搜索 | 给出绝对路径 |
| 没有完成标准 | 结果不可验证 | 写出可检查的条件 |
| 并行修改同一文件 | 内容互相覆盖 | 串行执行或拆分文件 |
| 只转述子任务结果 | 错误被带给用户 | 汇总前自己检查 |
)asset";

// The two required tools are the ones the instructions name, task_dispatch for handing out work
// and task_runs for following it. data_sources is empty because the skill is the Markdown text
// alone, with no side files like the poster's templates. The key stays present, so this object has
// the same keys as the other manifests.
constinit const std::string_view kAgentOrchestrationManifest = R"asset({
  "name": "agent-orchestration",
  "version": "1.0.0",
  "display_name": "智能体编排",
  "description": "把复杂请求拆成子任务，分派给执行子智能体或外部智能体，跟踪进度并汇总结果",
  "author": "Velkor",
  "keywords": [
    "编排",
    "子任务",
    "分派",
    "task_dispatch",
    "外部智能体"
  ],
  "triggers": {
    "auto_suggest": true,
    "context_hints": [
      "拆分任务",
      "并行",
      "交给其他智能体"
    ]
  },
  "data_sources": [],
  "requires_tools": [
    "task_dispatch",
    "task_runs"
  ],
  "conflicts": []
})asset";

// The two samples belong together: the key filesystem under servers in the YAML is the value of
// server in the workflow step, and the text requires such names to match. An entry in the local
// list replaces a shared one of the same name, which is why secrets go into the local file's env.
// The timeout_ms of 30000 is 30 seconds. Double braces here are workflow template syntax shown to
// the reader, not placeholders to fill in this text.
constinit const std::string_view kMcpToolsSkill = R"asset(# 使用 MCP 工具

MCP（Model Context Protocol）让 Velkor 调用外部工具服务器提供的工具，例如文件系统、数据库、设计软件或公司内部系统。

## 服务器从哪里来

- 共享列表：插件工作区中的 `plugin/mcp/servers.yaml`，随工作区同步；
- 本机列表：数据目录下的 `mcp/servers.local.yaml`，只在这台电脑上生效，同名服务器以它为准。

两个文件的格式相同：

```yaml
servers:
  filesystem:
    command: npx
    args: ["-y", "@modelcontextprotocol/server-filesystem", "/home/me/Documents"]
    env: {}
    timeout_ms: 30000
    auto_start: false
```

## 使用步骤

1. **查看有哪些服务器**：列出已配置的服务器；没有合适的服务器时，告诉用户可以添加什么。
2. **查看工具**：列出某个服务器提供的工具和参数说明，不要凭记忆猜参数。
3. **调用工具**：按工具的参数结构传入参数；参数是 JSON 对象。
4. **检查结果**：MCP 工具的结果可能是文本、结构化数据或错误；失败时阅读错误信息再决定下一步。

## 在工作流中使用

工作流的 `mcp` 步骤直接调用 MCP 工具：

```json
{
  "id": "list-docs",
  "name": "列出文档",
  "description": "",
  "on_error": "abort",
  "capture": "docs",
  "do": { "mcp": { "server": "filesystem", "tool": "list_directory", "with": { "path": "/home/me/Documents" } } }
}
```

`server` 必须是服务器列表中的名称；`with` 中可以使用 `{{变量}}` 模板。

## 添加服务器的建议

- 优先使用官方或广泛使用的 MCP 服务器；
- 需要密钥的服务器，把密钥放在本机列表的 `env` 中，不要写进共享列表；
- 添加后先列出工具确认服务器能启动，再在任务中使用。

## 常见问题

| 现象 | 可能原因 | 处理 |
|---|---|---|
| 服务器找不到 | 名称拼写不一致 | 核对 servers.yaml 中的键名 |
| 启动失败 | command 不存在（例如没有安装 node） | 安装运行环境或改用绝对路径 |
| 调用超时 | 服务器处理慢或卡住 | 缩小请求范围；检查服务器日志 |
| 参数错误 | 参数名或类型不对 | 重新查看工具的参数结构 |
)asset";

// requires_tools is empty because the instructions describe listing servers and calling their
// tools without naming a built-in tool. The list_directory in the sample belongs to the sample
// server, so it does not count as a requirement either.
constinit const std::string_view kMcpToolsManifest = R"asset({
  "name": "mcp-tools",
  "version": "1.0.0",
  "display_name": "MCP 工具",
  "description": "配置和调用 MCP 服务器提供的外部工具，包括在工作流中使用 mcp 步骤",
  "author": "Velkor",
  "keywords": [
    "mcp",
    "外部工具",
    "servers.yaml",
    "服务器"
  ],
  "triggers": {
    "auto_suggest": true,
    "context_hints": [
      "mcp",
      "外部工具服务器"
    ]
  },
  "data_sources": [],
  "requires_tools": [],
  "conflicts": []
})asset";

// Reference tables that help choose among the built-in tools, grouped by area. The names are what
// the reader will call, so a renamed tool has to be changed here and, where it is listed, in the
// manifest below. The order of steps matters in the browser part: element numbers come from the
// last page map and go stale once the page changes. The glob sample contains a slash followed by a
// star, which opens no comment inside a string literal.
constinit const std::string_view kToolsInternalSkill = R"asset(# 内置工具使用指南

本技能汇总 Velkor 内置工具的用途和使用要点，帮助选择合适的工具、避免常见错误。

## 文件与命令

| 工具 | 用途 | 要点 |
|---|---|---|
| Read | 读取文件 | 大文件分段读取；先读再改 |
| Write | 写入整个文件 | 会覆盖原内容；改动少时用 Edit |
| Edit | 替换文件中的一段文本 | 旧文本必须能在文件中唯一定位 |
| Append | 在文件末尾追加 | 适合日志、清单 |
| Glob | 按模式查找文件 | 例如 `**/*.md` |
| Grep | 在文件中搜索文本 | 先缩小目录范围 |
| Diff | 比较两个文件 | 修改前后核对 |
| Copy / Rename / Delete | 复制、重命名、删除 | 删除前确认清单 |
| 命令执行 | 运行 shell 命令 | 长时间命令放到后台；注意超时 |

相对路径以当前项目目录为准；没有选择项目时以工作目录为准。

## 网络

| 工具 | 用途 | 要点 |
|---|---|---|
| web_search | 搜索网页 | 关键词要具体；结果只是线索，重要信息要打开原文核实 |
| web_extract | 提取网页正文 | 返回可读文本，适合阅读文章 |
| HTTP 请求 | 调用接口 | 不能访问内网地址 |

## 浏览器

- `browser_navigate` / `browser_open_url`：打开网址；
- 读取页面地图后，用编号引用元素进行 `browser_click`、`browser_type` 等操作；
- 页面变化后重新读取页面地图，不要使用过期的编号；
- 需要登录的网站，优先使用用户已登录的浏览器。

## 桌面

- 先 `desktop_screenshot` 或 `desktop_perceive` 了解屏幕，再操作；
- 窗口操作：`desktop_windows_list`、`desktop_window_activate`、`desktop_window_move`、`desktop_window_resize`；
- 输入：`desktop_mouse`、`desktop_input`、热键；
- 查找：`desktop_find_text`、`desktop_find_image`、`desktop_find_color`；
- 语义桌面工具（`desktop_targets_list`、`desktop_target_bind`、`desktop_semantic_observe`、`desktop_semantic_execute`）在可用时优先使用，它们按控件而不是坐标操作，更稳定；
- 操作后用截图或 `desktop_verify_state` 确认结果。

## 记忆与知识

- `memory_search`：检索以前的记忆；
- 项目记忆日志：记录对当前项目有用的事实和决定；
- `knowledge_search`：检索知识库文档；
- `skill_list` / `skill_read` / `skill_query`：查找和阅读技能。

## 工作流与定时

- `workflow_validate`：校验工作流定义；
- `workflow_run`：运行工作流；
- `schedule_cron`：设置定时运行。

## 通用建议

1. **先看后做**：读取文件、截图、列出目录，再行动；
2. **小步验证**：每个关键步骤后检查结果；
3. **不可逆操作先确认**：删除、覆盖、发送、付款；
4. **出错先读错误信息**：不要原样重试三次；
5. **结果要简洁**：向用户汇报时给出结论和关键证据。
)asset";

// auto_suggest is false here, while the other three manifests in this file set it to true; the
// context hints are filled in all the same. The thirteen required tools are a selection from the
// guide. Others it describes, such as Append, Diff and schedule_cron, are not listed, so a tool's
// absence here does not mean the guide omits it.
constinit const std::string_view kToolsInternalManifest = R"asset({
  "name": "tools-internal",
  "version": "1.0.0",
  "display_name": "内置工具指南",
  "description": "Velkor 内置工具（文件、命令、网络、浏览器、桌面、记忆、工作流）的用途和使用要点",
  "author": "Velkor",
  "keywords": [
    "工具",
    "文件",
    "浏览器",
    "桌面",
    "记忆",
    "工作流"
  ],
  "triggers": {
    "auto_suggest": false,
    "context_hints": [
      "用哪个工具",
      "工具怎么用"
    ]
  },
  "data_sources": [],
  "requires_tools": [
    "Read",
    "Write",
    "Edit",
    "Glob",
    "Grep",
    "web_search",
    "web_extract",
    "browser_navigate",
    "desktop_screenshot",
    "memory_search",
    "knowledge_search",
    "workflow_validate",
    "workflow_run"
  ],
  "conflicts": []
})asset";

// Design rules with concrete numbers that fit together. The spacings are multiples of the 8 px
// grid, and a line of 35 to 40 Chinese characters at 16 px is 560 to 640 px wide, so running text
// should fill only part of the 960 to 1200 px content width. The font list is the same one both
// poster templates use. The closing checklist turns earlier rules into yes-or-no questions, so a
// changed limit may need changing in both places.
constinit const std::string_view kUiDesignSkill = R"asset(# 界面设计

本技能帮助设计和实现清晰、易用的界面：网页、小工具页面、插件应用的页面以及演示原型。

## 设计流程

1. **明确用户和任务**：谁用、在什么场景下、要完成什么。一页只服务一个主要任务。
2. **列出内容**：页面上必须出现的信息和操作，按重要性排序。
3. **确定布局**：先画结构（区块和层级），再考虑颜色和装饰。
4. **实现**：用语义化的 HTML 和简单的 CSS；交互用少量原生 JavaScript。
5. **检查**：在浏览器中打开，截图查看；检查窄屏、长文本和空状态。

## 布局

- 使用 8 像素网格：间距取 8、16、24、32、48；
- 内容最大宽度 960~1200 像素，居中；
- 相关的元素靠近，无关的元素分开（间距比边框更好用）；
- 主要操作放在用户视线的终点（表单右下、卡片底部）。

## 文字

- 正文 14~16 像素，行高 1.5~1.7；
- 标题层级不超过三级，字号差距明显（例如 28 / 20 / 16）；
- 中文字体：`"PingFang SC", "Noto Sans CJK SC", "Microsoft YaHei", sans-serif`；
- 一行不超过 35~40 个汉字。

## 颜色

- 一个主色、一个强调色、若干灰色；
- 文字与背景的对比度至少 4.5:1；
- 颜色不能是传达信息的唯一方式（错误提示同时用图标或文字）；
- 深色模式：背景不用纯黑，文字不用纯白。

## 组件

| 组件 | 要点 |
|---|---|
| 按钮 | 主按钮一个；文字写动作（“保存”而不是“确定”）；加载中禁用并显示状态 |
| 表单 | 标签在输入框上方；错误提示紧贴字段；必填项明确标出 |
| 表格 | 数字右对齐；表头固定；行数多时分页或虚拟滚动 |
| 空状态 | 说明为什么是空的，并给出下一步操作 |
| 对话框 | 只用于需要打断的确认；标题说明后果 |

## 交互

- 每个操作都要有反馈：点击后 100 毫秒内有视觉变化；
- 耗时操作显示进度；可取消的要提供取消；
- 破坏性操作需要确认，并说明后果；
- 键盘可用：Tab 顺序合理，回车提交，Esc 关闭。

## 插件应用页面

- 页面随插件包一起分发，使用相对路径引用资源；
- 数据通过插件的键值存储保存，不要依赖浏览器本地存储；
- 保持轻量：不引入大型框架，首屏尽快可用。

## 自查清单

- [ ] 一眼能看出页面是做什么的
- [ ] 主要操作容易找到
- [ ] 窄屏（375 像素）下不出现横向滚动
- [ ] 长文本、空数据、错误状态都有处理
- [ ] 对比度足够，字号不小于 12 像素
)asset";

// The required tools match the last two steps of the design process: Write and Edit produce the
// page, browser_navigate opens it for the visual check. The description also mentions plugin
// pages, which have their own section in the instructions, so removing that section would leave
// both the description and the keyword 插件页面 without content behind them.
constinit const std::string_view kUiDesignManifest = R"asset({
  "name": "ui-design",
  "version": "1.0.0",
  "display_name": "界面设计",
  "description": "设计和实现清晰易用的界面：布局、文字、颜色、组件、交互和自查清单，也适用于插件应用页面",
  "author": "Velkor",
  "keywords": [
    "界面",
    "设计",
    "UI",
    "网页",
    "布局",
    "配色",
    "插件页面"
  ],
  "triggers": {
    "auto_suggest": true,
    "context_hints": [
      "做一个页面",
      "界面设计",
      "原型"
    ]
  },
  "data_sources": [],
  "requires_tools": [
    "Write",
    "Edit",
    "browser_navigate"
  ],
  "conflicts": []
})asset";

}  // namespace velkor::assets
