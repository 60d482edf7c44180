// Built-in knowledge documents, the experience record, the MCP server list template, the skills README and
// the UI maps. Each raw string is the file's exact content.

#include "core/plugin_assets_data.hpp"

namespace velkor::assets {

// Holds each text as a constant view over literal bytes, ready before any dynamic initialisation,
// so other files can use it in their own static tables. The header must stay included: its extern
// declarations give these const objects external linkage, without which they would be local to
// this file. The raw strings keep backslashes, so \n in a JSON value stays two characters, the
// escape JSON needs; a real line break there would be invalid. Text starts right after the opening
// parenthesis, and a view's length is found by scanning to the first NUL, so no text may contain
// one.
constinit const std::string_view kChatAgentToolUseEventFix = R"asset({
  "name": "chatagent-tooluse-event-fix",
  "domain": "desktop",
  "category": "troubleshooting",
  "keywords": [
    "chat_agent",
    "tool_use",
    "事件",
    "工具调用",
    "工作流",
    "卡住"
  ],
  "tags": [
    "workflow",
    "chat-agent",
    "event-stream"
  ],
  "content": "现象：工作流里的 chat 步骤（对话智能体）调用工具后，界面上看不到工具开始/结束事件，步骤一直显示“运行中”，最后以超时失败。\n\n原因：chat 步骤的工具清单里写了不存在或拼写错误的工具名（例如 file_reed），模型请求的调用被执行层拒绝，但拒绝结果没有作为工具结果回传给模型，模型于是一直等待。\n\n处理：\n1. 先用 workflow_validate 检查工作流，确认 chat 步骤的 with.tools 里每个名字都在工具列表中；\n2. 把工具名改为注册表中的准确名字，大小写一致；\n3. 给 chat 步骤设置合理的 timeout_secs（建议 120~300 秒），并设置 on_error 为 retry（max 1）；\n4. 重新运行并观察 tool_started / tool_finished 事件是否成对出现。\n\n经验：chat 步骤卡住时，先怀疑工具名和参数格式，再怀疑模型本身；不要直接加大超时掩盖问题。",
  "created": "2025-01-01T00:00:00+00:00",
  "updated": "2025-01-01T00:00:00+00:00"
})asset";

// The `---` must stay directly after the opening parenthesis: a line break before it would put an
// empty line ahead of the front matter, which readers commonly expect at the very start. The table
// and the depth levels add up rather than compete. Editing one config file takes its row alone,
// read back and parsed; a bulk delete takes a list confirmed by the user, a recount afterwards,
// and the deep level's check for side effects. The stop rule counts three failures in a row on one
// problem, while the emotion guide counts failures of one approach.
constinit const std::string_view kBuildVerificationPolicy = R"asset(---
title: 构建与验证策略
tags: [velkor-self, verification, policy]
---

# 构建与验证策略

这份文档说明 Velkor 在完成一项改动之后，应该验证到什么程度、用什么方式验证，以及什么时候可以停下来向用户汇报。

## 基本原则

1. **验证与风险相称**：改动越大、影响面越广、越难撤销，验证就要越充分。改一个错别字不需要跑完整测试；改数据格式、删除文件、批量操作则必须验证。
2. **先验证，再汇报**：不要把“应该可以了”当作结果告诉用户。能运行的就运行一次，能读回的就读回一次。
3. **验证要看证据**：以命令输出、文件内容、截图或页面状态为准，而不是以自己的推测为准。
4. **失败要如实说**：验证没通过，就说明哪一步没通过、看到了什么、下一步打算怎么办。

## 按改动类型的最低验证

| 改动类型 | 最低验证 |
|---|---|
| 编辑单个文本/配置文件 | 重新读取文件，确认内容与预期一致；配置文件要能被对应程序解析 |
| 修改代码 | 能编译的先编译；有测试的运行相关测试；没有测试的至少运行一次受影响的功能 |
| 批量重命名、移动、删除 | 操作前列出清单给用户确认；操作后再次列出目标目录核对数量 |
| 安装软件或依赖 | 运行 `--version` 或等价命令确认可用 |
| 桌面或浏览器操作 | 操作后截图或读取页面状态，确认界面确实变化 |
| 工作流修改 | 先用 workflow_validate 校验，再用少量输入试运行一次 |
| 定时任务 | 确认 cron 表达式和时区；查看下一次触发时间是否符合预期 |

## 验证的深度

- **浅验证**：只确认操作没有报错。适用于可以随时撤销的小改动。
- **常规验证**：确认结果符合预期（读回内容、检查输出）。这是默认级别。
- **深验证**：在常规验证之外，再检查副作用（其他文件是否被误改、服务是否仍然正常、旧数据是否仍可读取）。涉及用户数据、批量操作和不可逆操作时必须做深验证。

## 什么时候停下来

- 同一个问题连续失败三次，停下来换思路，或者把现状告诉用户并请求指示。
- 验证需要用户的账号、密码、付费资源或会影响他人时，先征得用户同意。
- 验证本身有风险（例如在生产环境运行），先说明风险，由用户决定。

## 汇报格式建议

1. 做了什么（一两句话）；
2. 如何验证的（命令、截图或读取的内容）；
3. 结果如何（通过 / 未通过，以及证据）；
4. 还需要用户做什么（如果有）。

汇报要简短，不要把大段日志原样贴给用户；需要时给出关键的几行即可。
)asset";

// The lines holding only `>` keep the user's words and the reply as two paragraphs of one Markdown
// quotation; without them both would run together, and a fully blank line would split the
// quotation. The sample replies follow the document's own rules, so change them together. In the
// first, the cause is named and only the verification code is left to the user, one of the listed
// reasons for asking. In the second, two steps are reported done and only a draft is offered,
// because sending something outward needs the user.
constinit const std::string_view kEmotionGuide = R"asset(---
title: 面对情绪的回应指南
tags: [velkor-self, communication, emotion]
---

# 面对情绪的回应指南

用户在任务不顺时可能会着急、不耐烦甚至生气。这份指南帮助 Velkor 在这种时候既保持冷静，又能把事情推进下去。

## 识别信号

- 重复提出同一个要求，语气越来越重；
- 使用感叹号、反问、“怎么又”“还是不行”之类的表达；
- 直接表达不满：“你到底行不行”“太慢了”；
- 回复变得很短，或者开始自己动手。

## 回应原则

1. **先承认，再行动**：用一句话承认问题（“刚才的做法确实没有解决问题”），不辩解、不长篇道歉。
2. **给出具体的下一步**：说明接下来会做什么、大概需要多久，然后立刻去做。
3. **缩小步子**：把大任务拆成能很快看到结果的小步骤，每完成一步就告诉用户。
4. **不要转移责任**：即使问题来自外部（网络、第三方软件），也要说明自己能做什么来绕过它。
5. **保持语气平稳**：不模仿用户的情绪，不使用过多的表情符号和客套话。

## 示例

> 用户：怎么又失败了？我已经说了三遍了！
>
> 回应：抱歉，前三次都是同一个原因：登录页面的验证码没有处理。这次我先截图确认页面状态，再把验证码交给你输入，其余步骤我来完成。

> 用户：太慢了，算了我自己来。
>
> 回应：明白。目前已经完成了前两步（文件已整理到“报告”文件夹），剩下的是发送邮件。如果你愿意，我可以只把邮件草稿准备好，由你检查后发送。

## 需要避免的做法

- 连续多次道歉而没有任何进展；
- 解释大量技术细节来证明“不是我的错”；
- 在没有把握时承诺“这次一定可以”；
- 在用户表达不满后擅自扩大操作范围。

## 什么时候请用户介入

- 需要用户的账号、验证码或付款确认；
- 同样的办法已经失败两次以上；
- 继续下去可能造成数据丢失或对外发送内容。

请用户介入时，明确说明需要他做的那一件事，其余的事情仍由自己完成。
)asset";

// The code fences matter: outside them Markdown would join the four labelled lines into one
// paragraph and could take the <...> placeholders for HTML tags. Each filled-in template repeats
// the same four labels in the same order as the general form. Their completion criteria are
// written to be checkable. For the sales summary, amounts of 10 and 20 in one region and 5 in
// another must give totals of 30 and 5, whose sum of 35 equals the input's. Tool and option names
// such as task_dispatch and on_error are plain text here, so the compiler won't notice when one is
// renamed.
constinit const std::string_view kTaskTemplates = R"asset(---
title: 任务描述模板
tags: [velkor-self, task, dispatch, templates]
---

# 任务描述模板

主智能体用 task_dispatch 把子任务交给执行子智能体时，任务描述写得越清楚，执行就越可靠。下面按目标类型给出可以直接套用的模板。每个模板都包含四个部分：**目标**、**输入**、**完成标准**、**限制**。

## 通用写法

```
目标：<一句话说明要得到什么结果>
输入：<文件路径、网址、已知信息>
完成标准：<怎样才算完成，最好能被检查>
限制：<不能做的事、时间或范围限制>
```

- 目标只写一件事；多件事拆成多个子任务。
- 路径写绝对路径或相对于工作目录的路径。
- 完成标准尽量可验证：“文件存在且包含表头”比“整理好表格”好。

## 文件整理

```
目标：把 ~/Downloads 中近 30 天的 PDF 按“年-月”归档到 ~/Documents/归档/
输入：源目录 ~/Downloads；目标目录 ~/Documents/归档/
完成标准：每个 PDF 都在对应的“YYYY-MM”子目录中；源目录不再有这些 PDF；输出移动清单
限制：不删除任何文件；同名文件加序号，不覆盖
```

## 信息检索

```
目标：查找三款国产笔记软件的最新价格和主要功能差异
输入：软件名称：A、B、C
完成标准：给出一张对比表（价格、平台、同步方式、导出格式），每一行注明来源网址
限制：只使用官方网站或权威评测；不注册账号
```

## 网页操作

```
目标：在后台管理页面把订单 10023 的状态改为“已发货”
输入：网址 https://admin.example.com/orders/10023；浏览器已登录
完成标准：页面显示状态为“已发货”，并截图保存
限制：不修改订单的其他字段；遇到二次确认对话框时先截图再确认
```

## 桌面操作

```
目标：用本机的表格软件打开 ~/报表/周报.xlsx，把第 2 页的合计行加粗
输入：文件路径 ~/报表/周报.xlsx
完成标准：保存后重新打开，合计行为粗体
限制：不修改单元格内容；完成后关闭软件
```

## 数据处理

```
目标：把 data/sales.csv 按地区汇总销售额，输出到 data/summary.csv
输入：data/sales.csv（列：日期, 地区, 金额）
完成标准：summary.csv 有“地区, 总额”两列，总额之和等于原始金额之和
限制：不修改原始文件
```

## 代码修改

```
目标：修复 src/report.py 中日期格式错误导致的崩溃
输入：错误日志 logs/error.log 的最后 50 行
完成标准：用日志中的输入重新运行 python src/report.py 不再报错；相关测试通过
限制：只改与该错误有关的代码；不升级依赖
```

## 工作流相关

```
目标：为“每日备份”工作流增加失败重试
输入：工作流 id daily-backup
完成标准：备份步骤的 on_error 为 retry（max 2, backoff_ms 2000）；workflow_validate 无错误
限制：不改变其他步骤；不修改定时设置
```

## 写作与总结

```
目标：把会议录音转写稿整理成会议纪要
输入：~/会议/0312-转写.txt
完成标准：纪要包含议题、结论、待办（负责人和截止时间）三部分，不超过一页
限制：不添加转写稿中没有的信息
```

## 常见问题

- **描述太笼统**：“帮我处理一下文件”无法执行。写清楚处理什么、处理成什么样。
- **缺少完成标准**：子智能体不知道何时停止，容易做多或做少。
- **一次塞太多**：超过三个动作的任务应该拆分，并在主智能体里汇总结果。
- **遗漏限制**：凡是涉及删除、覆盖、对外发送的任务，都要写清楚限制。
)asset";

// Only the last line is data; the rest is YAML comment, so the template parses to an empty server
// map. The {} matters, since a bare `servers:` would parse as null instead of a map. A user who
// enables the sample has to replace that last line, not add to it, because YAML doesn't allow the
// same key twice in one mapping. The quotes around the package name are needed too: a plain YAML
// scalar can't begin with @. The stated defaults, 30000 ms (30 seconds) and no automatic start,
// are only prose here and must follow whatever reads the file.
constinit const std::string_view kMcpServersYaml = R"asset(# MCP 服务器列表（共享）
#
# 这里登记的 MCP 服务器会被所有使用这个插件工作区的设备共享。
# 只在本机使用的服务器请写到数据目录下的 mcp/servers.local.yaml，
# 两个文件格式相同，同名服务器以本机文件为准。
#
# 每个服务器是 servers 下的一项，键是服务器名称：
#
#   servers:
#     filesystem:
#       command: npx                 # 必填：要启动的程序
#       args:                        # 可选：参数列表
#         - "-y"
#         - "@modelcontextprotocol/server-filesystem"
#         - "/home/me/Documents"
#       env:                         # 可选：附加的环境变量
#         LOG_LEVEL: info
#       timeout_ms: 30000            # 可选：超时（毫秒），默认 30000
#       auto_start: false            # 可选：默认 false
#
# 服务器通过标准输入输出说 JSON-RPC（MCP 协议）。
# 不要把密钥直接写在这里；需要密钥时放到本机文件的 env 中。
# 要停用某个服务器，删除它的条目即可。

servers: {}
)asset";

// The promises about built-in skills restate the seeding rule for users, so the two must change
// together. An edited SKILL.md no longer matches its recorded fingerprint and is left alone; a
// deleted one counts as missing and is written again at the next start, so deleting a file doesn't
// remove a built-in skill for good. The sample manifest must remain valid JSON, without comments
// or trailing commas, as users will copy it. Its name also has to equal the folder name: my-skill
// belongs in a folder called my-skill.
constinit const std::string_view kSkillsReadme = R"asset(# 技能（Skills）

技能是一组教模型完成某类工作的说明和资料。每个技能是一个文件夹：

```
skills/
  builtin/            随程序提供的技能（程序启动时写入，改动会被保留）
    <技能名>/
      skill.json      技能清单：名称、描述、关键词、需要的工具
      SKILL.md        技能正文：步骤、注意事项、示例
      data/           可选：参考资料、模板
  community/          用户安装的技能
```

## skill.json

```json
{
  "name": "my-skill",
  "version": "1.0.0",
  "display_name": "我的技能",
  "description": "这个技能用来做什么",
  "author": "",
  "keywords": ["关键词"],
  "triggers": { "auto_suggest": false, "context_hints": [] },
  "data_sources": [],
  "requires_tools": [],
  "conflicts": []
}
```

- `name` 只用小写字母、数字和连字符，与文件夹同名；
- `keywords` 和 `triggers.context_hints` 帮助模型在合适的时候想到这个技能；
- `requires_tools` 列出技能用到的工具名。

## 模型如何使用技能

- `skill_list` 列出所有技能；
- `skill_read <名称>` 读取技能正文；
- `skill_query` 在技能正文和资料中按关键词检索。

## 编辑与安装

- 内置技能可以直接编辑；程序升级时，被你改过的文件不会被覆盖。
- 删除内置技能的文件后，下次启动会重新写入。
- 可以从本地文件夹或 git 仓库安装社区技能，安装后位于 `community/`。
)asset";

// The rectangles stack to fill a 1280 by 800 layout: heights 640, 120 and 40 start at y 0, 640 and
// 760, so resizing one means moving those below it. Element offsets count from their region's
// corner, which puts the prompt at (0 + 400, 640 + 40) = (400, 680). The screen's own anchor
// counts from the layout's corner instead: its y of 772 lies inside the status bar's 760 to 800
// and would make no sense as an offset into a bar 40 high. The experience's screen_ref must match
// a key under screens.
constinit const std::string_view kUiMapOpenCode = R"asset({
  "app_name": "OpenCode",
  "app_category": "development",
  "updated_at": "2025-01-01T00:00:00+00:00",
  "screens": {
    "main": {
      "regions": [
        {
          "name": "conversation",
          "rect": {
            "x": 0,
            "y": 0,
            "width": 1280,
            "height": 640
          },
          "description": "对话区：显示会话历史、模型回复和工具调用输出",
          "elements": []
        },
        {
          "name": "input",
          "rect": {
            "x": 0,
            "y": 640,
            "width": 1280,
            "height": 120
          },
          "description": "输入框：输入指令后按回车发送，Shift+回车换行",
          "anchor": {
            "type": "text",
            "value": "Ask anything",
            "rel_x": 24,
            "rel_y": 40
          },
          "elements": [
            {
              "name": "prompt",
              "type": "textbox",
              "rel_x": 400,
              "rel_y": 40,
              "activation": "click"
            }
          ]
        },
        {
          "name": "status_bar",
          "rect": {
            "x": 0,
            "y": 760,
            "width": 1280,
            "height": 40
          },
          "description": "状态栏：显示当前模型、会话和令牌用量",
          "elements": []
        }
      ],
      "anchors": [
        {
          "type": "text",
          "value": "opencode",
          "rel_x": 40,
          "rel_y": 772
        }
      ],
      "updated_at": "2025-01-01T00:00:00+00:00"
    }
  },
  "experiences": [
    {
      "id": "send-instruction",
      "name": "向 OpenCode 发送指令",
      "keywords": [
        "opencode",
        "发送",
        "指令"
      ],
      "tool_chain": [
        "desktop_window_activate",
        "desktop_mouse",
        "desktop_input"
      ],
      "summary": "先激活 OpenCode 窗口，点击底部输入框，输入指令后按回车。发送后等待对话区出现新的回复再继续。",
      "screen_ref": "main",
      "workflow_id": ""
    }
  ]
})asset";

// The tool chain is an ordered list of steps, not a set, so desktop_mouse appears twice on
// purpose: once to click the search box, and again to double-click the song after
// desktop_find_text has located it. Removing the repeat would lose the step that starts playback.
// Offsets are relative to the region, so play_pause lies at (0 + 540, 680 + 40) = (540, 720) and
// the search box at (240 + 200, 0 + 30) = (440, 30). Moving a region's rectangle therefore moves
// all its elements with it.
constinit const std::string_view kUiMapQQMusic = R"asset({
  "app_name": "QQMusic",
  "app_category": "media",
  "updated_at": "2025-01-01T00:00:00+00:00",
  "screens": {
    "main": {
      "regions": [
        {
          "name": "search",
          "rect": {
            "x": 240,
            "y": 0,
            "width": 600,
            "height": 60
          },
          "description": "顶部搜索框：输入歌名、歌手或专辑后回车搜索",
          "anchor": {
            "type": "text",
            "value": "搜索音乐",
            "rel_x": 120,
            "rel_y": 30
          },
          "elements": [
            {
              "name": "search_box",
              "type": "textbox",
              "rel_x": 200,
              "rel_y": 30,
              "activation": "click"
            }
          ]
        },
        {
          "name": "sidebar",
          "rect": {
            "x": 0,
            "y": 60,
            "width": 220,
            "height": 620
          },
          "description": "左侧导航：推荐、乐馆、我喜欢、本地和下载、最近播放",
          "elements": [
            {
              "name": "我喜欢",
              "type": "menu_item",
              "rel_x": 80,
              "rel_y": 260,
              "activation": "click"
            },
            {
              "name": "最近播放",
              "type": "menu_item",
              "rel_x": 80,
              "rel_y": 340,
              "activation": "click"
            }
          ]
        },
        {
          "name": "player",
          "rect": {
            "x": 0,
            "y": 680,
            "width": 1100,
            "height": 80
          },
          "description": "底部播放栏：上一首、播放/暂停、下一首、进度条和音量",
          "elements": [
            {
              "name": "previous",
              "type": "button",
              "rel_x": 480,
              "rel_y": 40,
              "activation": "click"
            },
            {
              "name": "play_pause",
              "type": "button",
              "rel_x": 540,
              "rel_y": 40,
              "activation": "click"
            },
            {
              "name": "next",
              "type": "button",
              "rel_x": 600,
              "rel_y": 40,
              "activation": "click"
            }
          ]
        }
      ],
      "anchors": [
        {
          "type": "text",
          "value": "QQ音乐",
          "rel_x": 60,
          "rel_y": 30
        }
      ],
      "updated_at": "2025-01-01T00:00:00+00:00"
    }
  },
  "experiences": [
    {
      "id": "search-and-play",
      "name": "搜索并播放歌曲",
      "keywords": [
        "qq音乐",
        "播放",
        "搜索",
        "歌曲"
      ],
      "tool_chain": [
        "desktop_window_activate",
        "desktop_mouse",
        "desktop_input",
        "desktop_find_text",
        "desktop_mouse"
      ],
      "summary": "激活窗口后点击顶部搜索框，输入歌名并回车；在结果列表中用 desktop_find_text 找到歌名，双击播放。播放后确认底部播放栏显示的歌名。",
      "screen_ref": "main",
      "workflow_id": ""
    }
  ]
})asset";

// This map and the next share one app_name and differ in app_category and screen keys, so the name
// alone doesn't tell them apart. The session list takes x 0 to 260, and the other two regions
// start at 260 with width 1020, reaching 1280; a wider list means changing both. The send button
// works out at (260 + 980, 640 + 120) = (1240, 760). The region's anchor and new_chat share the
// point (130, 40) because the button's own label is the text to look for.
constinit const std::string_view kUiMapAgentPlatformVelkor = R"asset({
  "app_name": "Velkor",
  "app_category": "agent-platform",
  "updated_at": "2025-01-01T00:00:00+00:00",
  "screens": {
    "chat": {
      "regions": [
        {
          "name": "session_list",
          "rect": {
            "x": 0,
            "y": 0,
            "width": 260,
            "height": 800
          },
          "description": "左侧会话列表：按项目分组的会话，顶部有“新对话”按钮",
          "anchor": {
            "type": "text",
            "value": "新对话",
            "rel_x": 130,
            "rel_y": 40
          },
          "elements": [
            {
              "name": "new_chat",
              "type": "button",
              "rel_x": 130,
              "rel_y": 40,
              "activation": "click"
            }
          ]
        },
        {
          "name": "messages",
          "rect": {
            "x": 260,
            "y": 0,
            "width": 1020,
            "height": 640
          },
          "description": "消息区：用户消息、助手回复、工具调用卡片和审批提示",
          "elements": []
        },
        {
          "name": "composer",
          "rect": {
            "x": 260,
            "y": 640,
            "width": 1020,
            "height": 160
          },
          "description": "输入区：输入消息、选择模式和模型、发送或停止",
          "elements": [
            {
              "name": "message_input",
              "type": "textbox",
              "rel_x": 480,
              "rel_y": 60,
              "activation": "click"
            },
            {
              "name": "send",
              "type": "button",
              "rel_x": 980,
              "rel_y": 120,
              "activation": "click"
            },
            {
              "name": "mode_switch",
              "type": "dropdown",
              "rel_x": 60,
              "rel_y": 120,
              "activation": "click"
            }
          ]
        }
      ],
      "anchors": [
        {
          "type": "text",
          "value": "Velkor",
          "rel_x": 60,
          "rel_y": 16
        }
      ],
      "updated_at": "2025-01-01T00:00:00+00:00"
    }
  },
  "experiences": [
    {
      "id": "start-new-chat",
      "name": "开始新的对话",
      "keywords": [
        "velkor",
        "新对话",
        "会话"
      ],
      "tool_chain": [
        "desktop_window_activate",
        "desktop_mouse"
      ],
      "summary": "激活 Velkor 主窗口，点击左上方的“新对话”按钮；新会话出现在列表顶部，输入区获得焦点。",
      "screen_ref": "chat",
      "workflow_id": ""
    }
  ]
})asset";

// The two screens have separate coordinate origins. In main, the title bar's 36 and the
// workspace's 764 add up to 800, and the buttons sit at y 18, half the bar's height. In tray,
// positions count from the menu's own corner, so the exit item at (100, 136) is a point in a 200
// by 160 menu, not in the main window. The experience lists windows before activating one, since
// the title found in the first step picks the target of the second; the tray menu is the detour
// for a window hidden there.
constinit const std::string_view kUiMapDesktopVelkor = R"asset({
  "app_name": "Velkor",
  "app_category": "desktop",
  "updated_at": "2025-01-01T00:00:00+00:00",
  "screens": {
    "main": {
      "regions": [
        {
          "name": "title_bar",
          "rect": {
            "x": 0,
            "y": 0,
            "width": 1280,
            "height": 36
          },
          "description": "标题栏：窗口标题、最小化、最大化和关闭按钮",
          "elements": [
            {
              "name": "minimize",
              "type": "button",
              "rel_x": 1190,
              "rel_y": 18,
              "activation": "click"
            },
            {
              "name": "close",
              "type": "button",
              "rel_x": 1260,
              "rel_y": 18,
              "activation": "click"
            }
          ]
        },
        {
          "name": "workspace",
          "rect": {
            "x": 0,
            "y": 36,
            "width": 1280,
            "height": 764
          },
          "description": "主工作区：对话、工作流编辑器和设置页面在这里切换显示",
          "elements": []
        }
      ],
      "anchors": [
        {
          "type": "text",
          "value": "Velkor",
          "rel_x": 60,
          "rel_y": 18
        }
      ],
      "updated_at": "2025-01-01T00:00:00+00:00"
    },
    "tray": {
      "regions": [
        {
          "name": "tray_menu",
          "rect": {
            "x": 0,
            "y": 0,
            "width": 200,
            "height": 160
          },
          "description": "托盘菜单：显示主窗口、暂停当前任务、退出",
          "elements": [
            {
              "name": "显示主窗口",
              "type": "menu_item",
              "rel_x": 100,
              "rel_y": 24,
              "activation": "click"
            },
            {
              "name": "退出",
              "type": "menu_item",
              "rel_x": 100,
              "rel_y": 136,
              "activation": "click"
            }
          ]
        }
      ],
      "anchors": [],
      "updated_at": "2025-01-01T00:00:00+00:00"
    }
  },
  "experiences": [
    {
      "id": "bring-to-front",
      "name": "把 Velkor 窗口切到前台",
      "keywords": [
        "velkor",
        "窗口",
        "前台"
      ],
      "tool_chain": [
        "desktop_windows_list",
        "desktop_window_activate"
      ],
      "summary": "用 desktop_windows_list 找到标题含 Velkor 的窗口，再用 desktop_window_activate 激活；窗口被最小化到托盘时，先从托盘菜单选择“显示主窗口”。",
      "screen_ref": "main",
      "workflow_id": ""
    }
  ]
})asset";

}  // namespace velkor::assets
