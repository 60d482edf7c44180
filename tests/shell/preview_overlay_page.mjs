// Drives the annotation overlay inside a real browser (Debian's Chromium through playwright-core): a parent
// page holds the previewed page in a frame and talks to the overlay with window messages, as the file
// preview does. Prints one line per check: "ok <name>" or "fail <name>: <detail>".
//
// usage: node preview_overlay_page.mjs <playwright peer folder> <parent page>
import { pathToFileURL } from "node:url";

const [peer, parentPage] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(`${peer}/node_modules/playwright-core/index.mjs`).href);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    // Nothing of the page reaches past this machine: every other name is left unresolved.
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
  timeout: 60000,
});
let failed = false;
const check = (name, ok, detail) => {
  if (!ok) failed = true;
  console.log(ok ? `ok ${name}` : `fail ${name}: ${JSON.stringify(detail)}`);
};
try {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  page.setDefaultTimeout(20000);
  await page.goto(pathToFileURL(parentPage).href);
  await page.waitForFunction(() => window.got.some((m) => m.type === "velkor:annotator-ready"));
  const frame = page.frames().find((f) => f.url().endsWith("child.html"));
  const ready = await page.evaluate(() => window.got.find((m) => m.type === "velkor:annotator-ready"));
  check("the overlay announces itself with the page's file name", ready.file === "child.html", ready);

  const send = (cmd) => page.evaluate((c) => document.getElementById("f").contentWindow.postMessage(c, "*"), cmd);
  const count = () => page.evaluate(() => window.got.filter((m) => m.type === "velkor:annotations").length);
  const last = () => page.evaluate(() => window.got.filter((m) => m.type === "velkor:annotations").at(-1).annotations);
  const after = (n) => page.waitForFunction((k) => window.got.filter((m) => m.type === "velkor:annotations").length > k, n);
  const badges = () =>
    frame.evaluate(() => Array.from(document.querySelector("velkor-annotator").shadowRoot.querySelectorAll(".badge"), (b) => b.textContent));
  const box = async (css) => (await frame.locator(css).boundingBox());
  const clickOn = async (css) => {
    const b = await box(css);
    await page.mouse.click(b.x + 5, b.y + 5);
  };
  const drag = async (x, y, dx, dy) => {
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx, y + dy, { steps: 3 });
    await page.mouse.up();
  };
  // A command that always answers with a snapshot: what was sent before it has been handled by then.
  let note = 0;
  const settle = async () => {
    const n = await count();
    await send({ type: "velkor:annotate-comment", index: 0, comment: `settle ${++note}` });
    await after(n);
  };

  // Off: the page's own clicks work and nothing is sent.
  await clickOn("#link");
  check("with the mode off a click reaches the page and sends nothing",
    (await frame.evaluate(() => window.clicked)) === 1 && (await count()) === 0, await count());

  await send({ type: "velkor:annotate-mode", on: true });
  let n = await count();
  await clickOn("#main");
  await after(n);
  let list = await last();
  check("a click marks the element as record 1 with its selector, snippet and box",
    list.length === 1 && list[0].css_selector === "div#main" && list[0].outer_html_snippet.startsWith('<div id="main"') &&
      list[0].rect.w === 300 && list[0].comment === "" && !("region" in list[0]), list);
  n = await count();
  await clickOn("#main");
  await after(n);
  check("a second click on the marked element removes it", (await last()).length === 0, await last());

  n = await count();
  await clickOn('[id="1st"]');
  await after(n);
  list = await last();
  check("an id that is no identifier is not used, and at most two classes are",
    list[0].css_selector === "html > body:nth-child(2) > div.a.b:nth-child(3)", list[0].css_selector);
  n = await count();
  await clickOn('[id="1st"]');
  await after(n);

  const main = await box("#main");
  n = await count();
  await drag(main.x + 20, main.y + 20, 4, 30);
  await after(n);
  list = await last();
  check("a drag of 4 by 30 pixels marks a region", list.length === 1 && list[0].region && list[0].region.w === 4 &&
    list[0].region.h === 30 && list[0].css_selector === "div#main", list);
  const p1 = await box("#p1");
  n = await count();
  await drag(p1.x + 5, p1.y + 5, 4, 4);
  await after(n);
  list = await last();
  check("a drag of 4 by 4 pixels counts as a click",
    list.length === 2 && !("region" in list[1]) && list[1].css_selector === "p#p1", list);

  n = await count();
  await drag(600, 400, 60, 60);
  await settle();
  check("a drag whose centre lies on the body marks nothing", (await count()) === n + 1 && (await last()).length === 2,
    await last());

  await clickOn("#p2");
  await page.waitForFunction(() => window.got.filter((m) => m.type === "velkor:annotations").at(-1).annotations.length === 3);
  n = await count();
  await send({ type: "velkor:annotate-remove", index: 1 });
  await after(n);
  list = await last();
  check("removing mark 2 of 3 renumbers the third", list.length === 2 && list[1].css_selector === "p#p2" &&
    JSON.stringify(await badges()) === JSON.stringify(["1", "2"]), { list, badges: await badges() });

  n = await count();
  await send({ type: "velkor:annotate-comment", index: 2, comment: "past the end" });
  await send({ type: "velkor:annotate-comment", index: 0, comment: "first note" });
  await after(n);
  check("a comment for the index equal to the list's length is ignored",
    (await count()) === n + 1 && (await last())[0].comment === "first note", await last());

  await send({ type: "velkor:annotate-mode", on: false });
  const offBadges = await frame.waitForFunction(() => document.querySelector("velkor-annotator").shadowRoot.querySelectorAll(".badge").length === 0);
  await send({ type: "velkor:annotate-mode", on: true });
  await frame.waitForFunction(() => document.querySelector("velkor-annotator").shadowRoot.querySelectorAll(".badge").length === 2);
  check("turning the mode off and on shows the same marks", offBadges !== null && (await badges()).length === 2, await badges());

  // Only the parent commands the overlay: a message the page posts to itself is ignored.
  await frame.evaluate(() => window.postMessage({ type: "velkor:annotate-clear-all" }, "*"));
  await settle();
  check("a message from a window other than the parent is ignored", (await last()).length === 2, await last());

  n = await count();
  await send({ type: "velkor:annotate-clear-all" });
  await after(n);
  await send({ type: "velkor:annotate-mode", on: false });
  await send({ type: "velkor:annotate-mode", on: true });
  await send({ type: "velkor:annotate-theme", tokens: { accent: "rgb(1, 2, 3)" } });
  await frame.waitForFunction(() => document.documentElement.style.getPropertyValue("--pv-annot-accent") === "rgb(1, 2, 3)");
  check("clearing all leaves no mark to come back", (await last()).length === 0 && (await badges()).length === 0, await badges());

  // Restore re-creates the marks with their comments, drawn even with the mode off.
  await send({ type: "velkor:annotate-mode", on: false });
  n = await count();
  await send({
    type: "velkor:annotations-restore",
    annotations: [
      { css_selector: "div#main", comment: "back", region: { x: 10, y: 20, w: 30, h: 40 } },
      { css_selector: "p#p3", comment: "" },
      { css_selector: "#gone", comment: "x" },
      { css_selector: "[[bad", comment: "x" },
    ],
  });
  await page.waitForFunction((k) => window.got.filter((m) => m.type === "velkor:annotations").length >= k + 3, n);
  list = await last();
  check("restored marks come back with their comments and drawn with the mode off",
    list.length === 2 && list[0].comment === "back" && list[0].region.w === 30 && (await badges()).length === 2, list);
} catch (error) {
  check("the overlay's road", false, String(error && error.stack || error));
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
