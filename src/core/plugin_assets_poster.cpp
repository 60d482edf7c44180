// Built-in release-poster skill and its two HTML templates. Each raw string is the file's exact content.

#include "core/plugin_assets_data.hpp"

namespace velkor::assets {

// Markdown instructions for filling in the two HTML templates below. The ten names in its
// placeholder table are the ones both templates use, so renaming one means editing the table and
// both HTML strings together. {{product}} and {{version}} occur twice in each template, in the
// title and in the body, so replacing just the first occurrence leaves a raw marker in the
// picture. Quotes and parentheses need no escaping here, because only a closing parenthesis
// followed by asset and a quote ends the literal.
constinit const std::string_view kReleasePosterSkill = R"asset(# 发布海报

本技能用于为软件版本发布、活动或公告制作海报图片。模板是 HTML 页面，填好内容后在浏览器中打开并截图，得到 PNG 图片。

## 模板

| 模板 | 尺寸 | 适用 |
|---|---|---|
| `templates/horizontal.html` | 1920×1080 | 网站横幅、演示文稿、桌面壁纸 |
| `templates/vertical.html` | 1080×1920 | 手机朋友圈、社交媒体竖图 |

模板中用 `{{占位符}}` 标出要替换的内容：

| 占位符 | 内容 |
|---|---|
| `{{product}}` | 产品名称 |
| `{{version}}` | 版本号，例如 v2.3.0 |
| `{{headline}}` | 一句话标题（不超过 16 个字） |
| `{{subtitle}}` | 副标题（不超过 30 个字） |
| `{{feature1}}` ~ `{{feature4}}` | 四个亮点，每条不超过 20 个字 |
| `{{date}}` | 发布日期 |
| `{{footer}}` | 底部文字：网址或口号 |

## 制作步骤

1. 向用户确认：产品名、版本、标题、亮点、日期、尺寸；
2. 读取对应模板（`skill_read release-poster` 可查看本说明，模板文件在技能目录的 templates 下）；
3. 复制模板到工作目录，替换所有占位符；没有内容的亮点整行删除；
4. 用浏览器打开填好的 HTML，把窗口设置为模板尺寸，截图保存为 PNG；
5. 查看截图：文字是否溢出、是否有残留的 `{{`、颜色是否清晰；
6. 把图片路径告诉用户。

## 文案建议

- 标题写用户得到的好处，而不是功能名称：“导出速度提升 3 倍”比“导出模块重构”好；
- 亮点用动词开头，长度相近；
- 数字要真实，不夸大。

## 调整样式

- 主色在模板的 CSS 变量 `--accent` 中，可以改成品牌色；
- 背景渐变在 `--bg-from` 和 `--bg-to`；
- 字号已按尺寸调好，文字过长时优先缩短文案，而不是缩小字号。
)asset";

// JSON manifest whose values repeat facts held elsewhere and must change with them: the name is
// the one the instructions pass to skill_read, the two data_sources paths are those in the
// template table, and the sizes in the descriptions are the CSS page sizes. The required tools
// follow the work steps: Read loads a template, Write saves the filled copy, browser_navigate
// opens it. The compiler sees plain text, so a missing comma still builds. Unlike the Markdown and
// HTML strings, this one ends at its last brace without a newline.
constinit const std::string_view kReleasePosterManifest = R"asset({
  "name": "release-poster",
  "version": "1.0.0",
  "display_name": "发布海报",
  "description": "用 HTML 模板制作版本发布、活动或公告海报，填入文案后截图生成 1920×1080 横版或 1080×1920 竖版图片",
  "author": "Velkor",
  "keywords": [
    "海报",
    "发布",
    "版本",
    "宣传图",
    "poster",
    "横版",
    "竖版"
  ],
  "triggers": {
    "auto_suggest": true,
    "context_hints": [
      "做一张海报",
      "发布公告图",
      "宣传图片"
    ]
  },
  "data_sources": [
    {
      "path": "templates/horizontal.html",
      "data_type": "html",
      "description": "1920×1080 横版海报模板"
    },
    {
      "path": "templates/vertical.html",
      "data_type": "html",
      "description": "1080×1920 竖版海报模板"
    }
  ],
  "requires_tools": [
    "Read",
    "Write",
    "browser_navigate"
  ],
  "conflicts": []
})asset";

// Landscape page, 1920 by 1080. The side padding of 140 px leaves 1640 px, and the 96 px gap then
// leaves two columns of 772 px, one for each section. The footer is absolutely positioned, so it
// takes no grid cell and sits inside the 120 px bottom padding. With no positioned ancestor it is
// placed against the browser window, so it lands correctly only when the window has the template's
// size. Hidden overflow cuts long text off instead of scrolling, hence the length limits in the
// instructions.
constinit const std::string_view kReleasePosterHorizontal = R"asset(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>{{product}} {{version}}</title>
<style>
  :root {
    --accent: #4f7cff;
    --bg-from: #0f172a;
    --bg-to: #1e293b;
    --text: #f8fafc;
    --muted: #cbd5e1;
  }
  * { box-sizing: border-box; margin: 0; padding: 0; }
  html, body { width: 1920px; height: 1080px; overflow: hidden; }
  body {
    font-family: "PingFang SC", "Noto Sans CJK SC", "Microsoft YaHei", sans-serif;
    color: var(--text);
    background: linear-gradient(135deg, var(--bg-from), var(--bg-to));
    display: grid;
    grid-template-columns: 1fr 1fr;
    padding: 120px 140px;
    gap: 96px;
  }
  .intro { display: flex; flex-direction: column; justify-content: center; }
  .product { font-size: 36px; letter-spacing: 4px; color: var(--muted); }
  .version {
    display: inline-block;
    margin-top: 24px;
    padding: 8px 24px;
    border-radius: 999px;
    background: var(--accent);
    font-size: 32px;
    font-weight: 600;
    width: fit-content;
  }
  h1 { margin-top: 48px; font-size: 88px; line-height: 1.2; font-weight: 700; }
  .subtitle { margin-top: 32px; font-size: 36px; line-height: 1.5; color: var(--muted); }
  .features { display: flex; flex-direction: column; justify-content: center; gap: 32px; }
  .feature {
    display: flex;
    align-items: center;
    gap: 28px;
    padding: 36px 40px;
    border-radius: 24px;
    background: rgba(255, 255, 255, 0.06);
    border: 1px solid rgba(255, 255, 255, 0.12);
    font-size: 36px;
  }
  .feature::before {
    content: "";
    flex: none;
    width: 16px;
    height: 16px;
    border-radius: 50%;
    background: var(--accent);
  }
  footer {
    position: absolute;
    left: 140px;
    right: 140px;
    bottom: 56px;
    display: flex;
    justify-content: space-between;
    font-size: 26px;
    color: var(--muted);
  }
</style>
</head>
<body>
  <section class="intro">
    <div class="product">{{product}}</div>
    <div class="version">{{version}}</div>
    <h1>{{headline}}</h1>
    <p class="subtitle">{{subtitle}}</p>
  </section>
  <section class="features">
    <div class="feature">{{feature1}}</div>
    <div class="feature">{{feature2}}</div>
    <div class="feature">{{feature3}}</div>
    <div class="feature">{{feature4}}</div>
  </section>
  <footer>
    <span>{{footer}}</span>
    <span>{{date}}</span>
  </footer>
</body>
</html>
)asset";

// Portrait page, 1080 by 1920, with the same placeholders as the landscape one, so one set of
// texts fills either. The body is a single flex column with 888 px of usable width (1080 minus
// twice 96). The footer stays in the flow, and its automatic top margin takes up the spare height,
// so it remains at the bottom when a feature line is deleted. Without align-self the version badge
// would stretch across the column. Overlong text pushes the footer down until the hidden overflow
// cuts it off.
constinit const std::string_view kReleasePosterVertical = R"asset(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>{{product}} {{version}}</title>
<style>
  :root {
    --accent: #4f7cff;
    --bg-from: #0f172a;
    --bg-to: #312e81;
    --text: #f8fafc;
    --muted: #cbd5e1;
  }
  * { box-sizing: border-box; margin: 0; padding: 0; }
  html, body { width: 1080px; height: 1920px; overflow: hidden; }
  body {
    font-family: "PingFang SC", "Noto Sans CJK SC", "Microsoft YaHei", sans-serif;
    color: var(--text);
    background: linear-gradient(180deg, var(--bg-from), var(--bg-to));
    display: flex;
    flex-direction: column;
    padding: 160px 96px 120px;
  }
  .product { font-size: 40px; letter-spacing: 6px; color: var(--muted); text-align: center; }
  .version {
    align-self: center;
    margin-top: 32px;
    padding: 10px 32px;
    border-radius: 999px;
    background: var(--accent);
    font-size: 36px;
    font-weight: 600;
  }
  h1 { margin-top: 72px; font-size: 96px; line-height: 1.25; font-weight: 700; text-align: center; }
  .subtitle { margin-top: 40px; font-size: 40px; line-height: 1.5; color: var(--muted); text-align: center; }
  .features { margin-top: 120px; display: flex; flex-direction: column; gap: 36px; }
  .feature {
    display: flex;
    align-items: center;
    gap: 32px;
    padding: 44px 48px;
    border-radius: 28px;
    background: rgba(255, 255, 255, 0.07);
    border: 1px solid rgba(255, 255, 255, 0.14);
    font-size: 40px;
  }
  .feature::before {
    content: "";
    flex: none;
    width: 20px;
    height: 20px;
    border-radius: 50%;
    background: var(--accent);
  }
  footer {
    margin-top: auto;
    display: flex;
    flex-direction: column;
    align-items: center;
    gap: 16px;
    font-size: 30px;
    color: var(--muted);
  }
</style>
</head>
<body>
  <div class="product">{{product}}</div>
  <div class="version">{{version}}</div>
  <h1>{{headline}}</h1>
  <p class="subtitle">{{subtitle}}</p>
  <section class="features">
    <div class="feature">{{feature1}}</div>
    <div class="feature">{{feature2}}</div>
    <div class="feature">{{feature3}}</div>
    <div class="feature">{{feature4}}</div>
  </section>
  <footer>
    <span>{{date}}</span>
    <span>{{footer}}</span>
  </footer>
</body>
</html>
)asset";

}  // namespace velkor::assets
