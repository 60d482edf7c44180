// The phone page's scenarios in Debian's Chromium (Playwright, mobile emulation), run by
// tests/shell/phone_page_test.cpp against the real phone server and the mock relay.
//
//   node phone_page.mjs '{"scenario":..,"port":..,"relay":..,"device":..,"token":..,"password":..,"shots":..}'
//   node phone_page.mjs --serve
//
// The first runs one scenario and ends with its line of JSON. The second keeps one browser for a test
// suite: it reads one such object per line on its input and answers each with its line of JSON, running each
// scenario in browser contexts of its own that are closed, with its forwarders, before the next begins.
//
// relay.test is mapped to 127.0.0.1 in the browser, so the relay's public port is a non-private origin
// while every byte stays on loopback. A loopback forwarder in front of the phone server stands for the
// LAN address, so a test can take the "LAN" away while the relay still reaches the server.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium, devices } from 'playwright-core';

import readline from 'node:readline';

// The scenario running and its addresses.
let cfg = null;
let DIRECT = '';
let RELAY = '';
const PHONE = devices['Pixel 7'];
const LIMIT = 60_000;

function check(cond, message) {
  if (!cond) throw new Error('check failed: ' + message);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const within = (p, ms, what) =>
  Promise.race([p, new Promise((_r, reject) => setTimeout(() => reject(new Error('no answer within ' + ms + ' ms: ' + what)), ms))]);

let current = null; // the page a scenario looks at, for the report of a failure

async function until(what, f, limit = LIMIT, period = 100) {
  step(what);
  const end = Date.now() + limit;
  for (;;) {
    const v = await within(f(), 10_000, what);
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(period);
  }
}

// The HTTP requests of each page of a phone context still waiting for their answer (a WebSocket is none),
// followed from the page's creation.
const waiting = new WeakMap();
function follow(page) {
  const open = new Set();
  page.on('request', (r) => open.add(r));
  page.on('requestfinished', (r) => open.delete(r));
  page.on('requestfailed', (r) => open.delete(r));
  waiting.set(page, open);
}

// Until none of the page's requests but those `held` (by the scenario, on purpose) waits for its answer, or
// for `bound` ms at most.
async function answered(page, held, bound) {
  const open = waiting.get(page);
  const end = Date.now() + bound;
  while (open && [...open].some((r) => !held(r)) && Date.now() < end) await sleep(5);
}

// As until, on a page whose clock the scenario installed: before each look the page's clock moves on a
// quarter of a second, so the page's own periods and limits come due in a fraction of their time while its
// network stays real. The clock moves on only once the page's requests have their answers (a second at most
// for each step), so a request in flight is never cut short by the test's clock, and otherwise at once; a
// step the page misses while it loads again is made up by the next.
const untilAhead = (page, what, f, limit = LIMIT, held = () => false) =>
  until(what, async () => {
    await answered(page, held, 1000);
    await page.clock.fastForward(250).catch(() => undefined);
    return f();
  }, limit, 0);

// A forwarder on loopback: `refuse` stops new connections (and cuts plain HTTP ones, keeping sockets that
// were upgraded to WebSocket when asked); `stop` cuts everything.
// What a scenario opened (browser contexts, forwarders, folders of files given to the page), closed or
// removed when it ends.
const opened = { contexts: new Set(), forwarders: new Set(), folders: new Set() };

function forwarder(target) {
  const conns = new Set();
  let server = null;
  let port = 0;
  const make = () =>
    net.createServer((c) => {
      const up = net.connect(target, '127.0.0.1');
      const conn = { c, up, ws: false };
      conns.add(conn);
      c.on('data', (d) => {
        if (/^GET [^\r\n]*\r\n[\s\S]*upgrade: websocket/i.test(d.toString('latin1'))) conn.ws = true;
      });
      c.pipe(up);
      up.pipe(c);
      const drop = () => {
        c.destroy();
        up.destroy();
        conns.delete(conn);
      };
      c.on('error', drop);
      up.on('error', drop);
      c.on('close', drop);
      up.on('close', drop);
    });
  const f = {
    async listen() {
      server = make();
      await new Promise((r) => server.listen(port, '127.0.0.1', r));
      port = server.address().port;
      return port;
    },
    async refuse({ keepSockets = false } = {}) {
      // close() only stops listening here: its callback would wait for the connections kept.
      if (server) server.close();
      server = null;
      for (const conn of [...conns]) {
        if (keepSockets && conn.ws) continue;
        conn.c.destroy();
        conn.up.destroy();
        conns.delete(conn);
      }
    },
    async stop() {
      await this.refuse();
    },
    get port() {
      return port;
    },
  };
  opened.forwarders.add(f);
  return f;
}

async function browser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP relay.test 127.0.0.1',
    ],
  });
}

// A context as a phone; `seed` writes the pairing and the relay cache into the given origin's storage.
async function phone(b, seed) {
  const ctx = await b.newContext({ ...PHONE, serviceWorkers: seed?.serviceWorkers ?? 'block' });
  opened.contexts.add(ctx);
  ctx.on('page', follow);
  if (seed) {
    await ctx.addInitScript((s) => {
      if (location.host !== s.host) return;
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      if (s.token) localStorage.setItem('velkor_mobile_token', s.token);
      if (s.relayCfg) localStorage.setItem('velkor_relay_cfg', JSON.stringify({ ...s.relayCfg, ts: Date.now() }));
      for (const [k, v] of Object.entries(s.session ?? {})) sessionStorage.setItem(k, v);
    }, seed);
  }
  return ctx;
}

async function shot(page, name) {
  fs.mkdirSync(cfg.shots, { recursive: true });
  await page.screenshot({ path: path.join(cfg.shots, name + '.png') });
}

const pill = (page) => page.locator('.m-pill');
const pillText = async (page) => ((await pill(page).count()) ? await pill(page).innerText() : '');
const route = (page) => page.evaluate(() => window.__velkorMobile?.get().route ?? 'none');

// Every address the page asked for, to show the token never went into one.
function watchAddresses(page) {
  const seen = [];
  page.on('request', (r) => seen.push(r.url()));
  page.on('websocket', (w) => seen.push(w.url()));
  page.on('framenavigated', (f) => seen.push(f.url()));
  return seen;
}

// The frames the page's /ws sockets receive from now on, heartbeats left out, as parsed JSON.
function heardFrames(page) {
  const frames = [];
  page.on('websocket', (ws) =>
    ws.on('framereceived', (f) => {
      try {
        const v = JSON.parse(f.payload);
        if (v && v.type !== 'heartbeat') frames.push(v);
      } catch {
        // not JSON: the page ignores it too
      }
    }),
  );
  return frames;
}

// A phone paired with the scenario's token, on the direct route and online, hearing its /ws frames.
async function onlineOnTheLan(b) {
  const ctx = await phone(b, { host: `127.0.0.1:${cfg.port}`, token: cfg.token });
  const page = await ctx.newPage();
  current = page;
  const frames = heardFrames(page);
  await page.goto(DIRECT + '/');
  await until('online', async () => (await pillText(page)).includes('局域网 · 已连接'));
  return { page, frames };
}

// A finger's swipe through the DevTools protocol (the page reads touch events).
async function swipe(page, from, to) {
  const cdp = await page.context().newCDPSession(page);
  const at = (i, n) => ({ x: from[0] + ((to[0] - from[0]) * i) / n, y: from[1] + ((to[1] - from[1]) * i) / n });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [at(0, 1)] });
  for (let i = 1; i <= 6; i++) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [at(i, 6)] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

// The page paired on the LAN address, once it shows the approval card the desktop's events bring.
async function approvalCard(b) {
  const ctx = await phone(b, { host: `127.0.0.1:${cfg.port}`, token: cfg.token });
  const page = await ctx.newPage();
  current = page;
  await page.goto(DIRECT + '/');
  const approval = page.getByRole('region', { name: 'approval' });
  await approval.waitFor();
  return { page, approval };
}

const scenarios = {
  async rendering(b) {
    // The picture the answer names, made here as a PNG under the desktop's home.
    const ctx = await phone(b, { host: `127.0.0.1:${cfg.port}`, token: cfg.token });
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: DIRECT });
    const page = await ctx.newPage();
    current = page;
    const files = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/file') files.push(u.searchParams.get('path'));
    });
    await page.goto(DIRECT + '/');
    await until('online', async () => (await pillText(page)).includes('局域网 · 已连接'));
    const png = await page.evaluate(async () => {
      const c = new OffscreenCanvas(480, 270);
      const g = c.getContext('2d');
      g.fillStyle = '#204080';
      g.fillRect(0, 0, 480, 270);
      g.fillStyle = '#f0b429';
      g.fillRect(40, 40, 400, 190);
      const blob = await c.convertToBlob({ type: 'image/png' });
      return [...new Uint8Array(await blob.arrayBuffer())];
    });
    fs.mkdirSync(path.dirname(cfg.picture), { recursive: true });
    fs.writeFileSync(cfg.picture, Buffer.from(png));
    const input = page.getByLabel('消息输入');
    await input.fill('截个图');
    await input.press('Enter');
    const answer = page.locator('.m-msg-assistant', { hasText: '截图' }).first();
    await answer.waitFor();
    // The run's end reads the listing again (its stage locks the drawer), well before the 30 s refresh.
    await until(
      'the listing idle after the run',
      () => page.evaluate(() => !window.__velkorMobile.get().conv.activity.running && window.__velkorMobile.get().sessions?.stage === 'idle'),
      15_000,
    );
    // Pictures load as they come near what the list shows: each is scrolled to until it has arrived.
    await until('both pictures shown', async () =>
      (await answer.locator('.m-local-image:not(.m-local-image-failed)').evaluateAll((els) => {
        let shown = 0;
        for (const el of els) {
          const img = el.querySelector('img');
          if (img && img.complete && img.naturalWidth === 480) shown++;
          else el.scrollIntoView({ block: 'center' });
        }
        return shown;
      })) === 2,
    );
    const srcs = await answer.locator('.m-local-image img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src')));
    check(srcs[0].startsWith('blob:') && srcs[0] === srcs[1], 'one object URL for both: ' + srcs);
    check(files.filter((p) => p === cfg.picture).length === 1, 'fetched once: ' + JSON.stringify(files));
    // The missing one: its path and a reload button, which asks again.
    const failed = answer.locator('.m-local-image-failed');
    await answer.locator('.m-local-image').nth(2).scrollIntoViewIfNeeded();
    await failed.waitFor();
    check((await failed.innerText()).includes(cfg.missing), 'the missing path shows');
    const reload = failed.getByRole('button', { name: '重新加载图片' });
    await reload.click();
    await until('asked again', async () => files.filter((p) => p === cfg.missing).length === 2);
    await reload.waitFor();
    // The table's columns, the task marks, the coloured code.
    const widths = await answer.locator('th').evaluateAll((th) => th.map((h) => h.style.width));
    check(JSON.stringify(widths) === '["29%","71%"]', 'column widths ' + widths);
    const marks = await answer.locator('.m-task-mark').allInnerTexts();
    check(JSON.stringify(marks) === '["✓","○"]', 'task marks ' + marks);
    check((await answer.locator('.m-task-done s').innerText()).includes('截图'), 'the done item is struck');
    check((await answer.locator('.m-code[data-lang=yml] .token.comment').count()) === 1, 'the yml comment is coloured');
    check((await answer.locator('.m-code[data-lang=ts] .token.keyword').count()) > 0, 'the ts keywords are coloured');
    await answer.locator('.m-code[data-lang=yml]').getByRole('button', { name: '复制代码' }).click();
    await answer.locator('.m-code[data-lang=yml]').getByText('已复制').waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check(copied === '# 配置\nname: velkor\nport: 8080', 'the code was copied: ' + JSON.stringify(copied));
    // Markup and a script link as text.
    check(!(await page.evaluate(() => window.__pwned)), 'nothing of the markup ran');
    check((await answer.locator('img[src="x"]').count()) === 0, 'no element from the markup');
    check((await answer.locator('a', { hasText: '危险' }).count()) === 0, 'the script link is text');
    check((await answer.locator('a[target=_blank][rel="noopener noreferrer"]', { hasText: '网页' }).count()) === 1, 'the web link opens in a new tab');
    check((await answer.innerText()).includes('<img src=x onerror='), 'the markup shows as its text');
    await shot(page, 'rendering-dark');
    await answer.locator('.m-local-image img').first().click();
    const preview = page.getByRole('dialog', { name: '图片预览' });
    await preview.waitFor();
    await shot(page, 'image-preview');
    await preview.getByRole('button', { name: '关闭预览' }).click();
    await preview.waitFor({ state: 'detached' });
    await page.getByLabel('切换到亮色主题').click();
    await answer.locator('.m-code').first().scrollIntoViewIfNeeded();
    await shot(page, 'rendering-light');
    // A new conversation: nothing shows the picture any more, so its URL is revoked.
    await page.getByLabel('打开菜单').click();
    await page.locator('.m-drawer').getByRole('button', { name: '新会话' }).click();
    await page.getByRole('dialog', { name: '新会话' }).last().getByRole('button', { name: '开始' }).click();
    await page.locator('.m-empty').waitFor();
    const revoked = await page.evaluate(async (u) => {
      try {
        await fetch(u);
        return false;
      } catch {
        return true;
      }
    }, srcs[0]);
    check(revoked, 'the object URL is revoked with the last picture');
    return { files: files.length };
  },

  // No relay configured: the hint says so and is not used; the page offers the LAN alone and, when the LAN
  // goes, has nowhere to move and stays, saying it is disconnected.
  async no_relay(b) {
    const lan = forwarder(cfg.port);
    const lanPort = await lan.listen();
    const origin = `http://127.0.0.1:${lanPort}`;
    const ctx = await phone(b, { host: `127.0.0.1:${lanPort}`, token: cfg.token });
    const page = await ctx.newPage();
    current = page;
    // The watchdog's limit (10 s offline) passes on the page's own clock.
    await page.clock.install();
    const hints = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/relay-hint') hints.push(r.json().catch(() => null));
    });
    await page.goto(origin + '/');
    await until('online', async () => (await pillText(page)).includes('局域网 · 已连接'));
    await until('the relay hint read', async () => hints.length > 0);
    const hint = await hints[0];
    check(hint && hint.enabled === false && !('url' in hint) && !('caller_token' in hint), 'the hint says no relay: ' + JSON.stringify(hint));
    check((await page.evaluate(() => localStorage.getItem('velkor_relay_cfg'))) === null, 'nothing cached from it');
    await pill(page).click();
    const net = page.getByRole('dialog', { name: '网络与连接' });
    await net.waitFor();
    const text = await net.innerText();
    check(text.includes('直连') && text.includes('局域网直连'), 'the direct row without an address');
    check(!text.includes('中继'), 'no relay row');
    check((await net.getByText('切换到本地网络').count()) === 0, 'no switch to the LAN offered');
    await shot(page, 'network-no-relay');
    await net.getByRole('button', { name: '关闭' }).click();
    // The LAN goes: once the socket has been offline 10 s the watchdog probes the server, finds nothing and,
    // with no relay entry, stays.
    const probes = [];
    page.on('requestfailed', (r) => {
      if (new URL(r.url()).pathname === '/identity') probes.push(r.url());
    });
    await lan.stop();
    await until('offline', async () => (await pillText(page)).includes('局域网 · 已断开'));
    await untilAhead(page, 'the watchdog probing the LAN', async () => probes.length > 0, 40_000);
    const view = await page.evaluate(() => window.__velkorMobile.get());
    check(view.route === 'lan' && view.base === null, 'stays on the LAN: ' + view.route + ' ' + view.base);
    check(!(await page.getByText('局域网已断开，已切换至中继通道').count()), 'no move announced');
    check((await page.getByLabel('消息输入').getAttribute('placeholder')) === '连接断开后可继续输入，恢复后发送', 'the composer says it is offline');
    await shot(page, 'lan-lost-no-relay');
    return { probes: probes.length };
  },

  async cards(b) {
    const { page, approval } = await approvalCard(b);
    check((await approval.innerText()).includes('高风险'), 'the risk label');
    check((await approval.innerText()).includes('rm -rf build'), 'the parameters');
    await shot(page, 'approval-card');
    await approval.getByRole('button', { name: '允许一次' }).click();
    await page.getByText('已允许，继续执行').waitFor();
    const question = page.getByRole('region', { name: 'question' });
    await question.waitFor();
    check(await question.getByRole('button', { name: '提交' }).isDisabled(), 'nothing typed: disabled');
    await question.getByPlaceholder('请输入内容…').fill('1234');
    await shot(page, 'question-card');
    await question.getByRole('button', { name: '提交' }).click();
    await page.getByText('已提交').waitFor();
    return {};
  },

  // A private page's approval: the card says how far "此对话允许" reaches (that tool's pages at one
  // address), and the answer for the conversation goes with the tool it was shown.
  async scoped_card(b) {
    const { page, approval } = await approvalCard(b);
    const confirms = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/confirm') confirms.push(JSON.parse(r.postData() ?? '{}'));
    });
    const scope = approval.locator('.m-scope');
    await scope.waitFor();
    const said = await scope.innerText();
    const session = approval.getByRole('button', { name: '此对话允许' });
    check((await session.getAttribute('aria-describedby')) === (await scope.getAttribute('id')), 'the button names its reach');
    const kept = await page.evaluate(() => window.__velkorMobile.get().conv.pendingConfirm);
    await shot(page, 'approval-card-scoped');
    await session.click();
    await page.getByText('已允许，继续执行').waitFor();
    await until('the answer sent', async () => confirms.length === 1);
    return { said, kept, confirm: confirms[0] };
  },

  // A conversation of the other mode, chosen in the drawer: the desktop goes into its mode with it, and
  // the phone shows it, where the desktop's mode was not that conversation's.
  async switch_other_mode(b) {
    const { page } = await onlineOnTheLan(b);
    const switches = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/session/switch') switches.push(JSON.parse(r.postData() ?? '{}'));
    });
    check((await page.evaluate(() => window.__velkorMobile.get().conv.activity.mode)) === 'leader', 'leader at first');
    await page.getByLabel('打开菜单').click();
    const drawer = page.locator('.m-drawer');
    const row = drawer.locator('.m-session:not(.m-active)', { hasText: 'WORKFLOW' });
    await row.waitFor();
    await drawer.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await row.click();
    await until('the switch answered', async () => switches.length === 1);
    check(switches[0].mode === 'workflow', 'asked in its own mode: ' + JSON.stringify(switches[0]));
    await until('the workflow mode', () => page.evaluate(() => window.__velkorMobile.get().conv.activity.mode === 'workflow'));
    await page.locator('.m-msg-user', { hasText: cfg.text }).waitFor();
    check(!(await page.getByText('该会话不属于当前模式').count()), 'no refusal shown');
    return { mode: switches[0].mode };
  },

  // A risky action and a question the desktop's window answered while the phone showed their cards: the
  // cards go, with nothing tapped on the phone.
  async desktop_answered(b) {
    const { page, approval } = await approvalCard(b);
    const question = page.getByRole('region', { name: 'question' });
    await question.waitFor();
    // The test answers at the desktop once the phone shows both.
    fs.writeFileSync(cfg.shown, 'shown');
    await approval.waitFor({ state: 'detached' });
    await question.waitFor({ state: 'detached' });
    const conv = await page.evaluate(() => window.__velkorMobile.get().conv);
    check(conv.pendingConfirm === null && conv.pendingUserInput === null, 'nothing left pending on the phone');
    return {};
  },

  async last_second(b) {
    const ctx = await phone(b);
    const page = await ctx.newPage();
    current = page;
    await page.goto(DIRECT + '/');
    const button = page.locator('button[type=submit]');
    await page.fill('#m-pair-password', cfg.password);
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/pair');
    await button.click();
    const response = await answered;
    check(response.status() === 429, 'still locked: ' + response.status());
    const answer = (await response.json()).error;
    const shown = await until('the countdown', async () => /(\d+)秒后重试/.exec(await button.innerText()));
    await until('the button free again', async () => !(await button.isDisabled()), 5000);
    return { answer, countdown: Number(shown[1]) };
  },

  async answered_first(b) {
    const { page, approval } = await approvalCard(b);
    await approval.getByRole('button', { name: '允许一次' }).click();
    const error = approval.locator('.m-error');
    await error.waitFor();
    const text = await error.innerText();
    check(!/failed: \d+/.test(text), 'the refusal is told in words, not a status: ' + text);
    await shot(page, 'approval-answered-first');
    return { error: text };
  },

  async long_history(b) {
    const ctx = await phone(b, { host: `127.0.0.1:${cfg.port}`, token: cfg.token });
    const page = await ctx.newPage();
    current = page;
    await page.goto(DIRECT + '/');
    await page.getByText('回答 2499').waitFor();
    const rows = () => page.locator('.m-msg').count();
    check((await rows()) === 50, 'fifty rows of 5,000: ' + (await rows()));
    const earlier = page.getByRole('button', { name: '查看更早的 4950 条消息' });
    await earlier.waitFor();
    await page.locator('.m-list').evaluate((el) => el.scrollTo(0, 0));
    await earlier.click();
    await until('a hundred rows', async () => (await rows()) === 100);
    check(await page.getByText('回答 2450').isVisible().catch(() => false) || (await page.getByText('问题 2450').count()) === 1, 'the earlier ones show');
    await shot(page, 'long-history');
    return { rows: await rows() };
  },

  async images(b) {
    const ctx = await phone(b, { host: `127.0.0.1:${cfg.port}`, token: cfg.token });
    const page = await ctx.newPage();
    current = page;
    const bodies = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/message') bodies.push(JSON.parse(r.postData() ?? '{}'));
    });
    await page.goto(DIRECT + '/');
    await until('online', async () => (await pillText(page)).includes('局域网 · 已连接'));
    // A 4000 by 3000 photo (a smooth picture, as a PNG) and a file over 20 MB.
    const photo = Buffer.from(
      await page.evaluate(async () => {
        const c = new OffscreenCanvas(4000, 3000);
        const g = c.getContext('2d');
        const grad = g.createLinearGradient(0, 0, 4000, 3000);
        grad.addColorStop(0, '#204080');
        grad.addColorStop(1, '#f0b429');
        g.fillStyle = grad;
        g.fillRect(0, 0, 4000, 3000);
        for (let i = 0; i < 400; i++) {
          g.fillStyle = `hsl(${i * 7}, 60%, 50%)`;
          g.fillRect((i * 97) % 4000, (i * 61) % 3000, 120, 80);
        }
        const blob = await c.convertToBlob({ type: 'image/png' });
        // As base64 text: a list of numbers this long crosses the protocol one value at a time.
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(text);
      }),
      'base64',
    );
    // Given to the page as files on disk: the browser reads them itself, while buffers would cross the
    // protocol as base64 (seconds for 30 MB).
    const files = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-page-'));
    opened.folders.add(files);
    fs.writeFileSync(path.join(files, 'huge.jpg'), Buffer.alloc(30 * 1024 * 1024, 1));
    fs.writeFileSync(path.join(files, 'photo.png'), photo);
    const album = page.getByTestId('album');
    await album.setInputFiles(path.join(files, 'huge.jpg'));
    await page.getByText('图片处理失败: 图片过大（>20MB）').waitFor();
    await album.setInputFiles(path.join(files, 'photo.png'));
    await page.locator('.m-thumb img').waitFor();
    const input = page.getByLabel('消息输入');
    await input.fill('看这张图');
    await input.press('Enter');
    await page.locator('.m-msg-assistant', { hasText: '收到图片' }).first().waitFor();
    const sent = bodies.find((x) => x.message === '看这张图');
    check(sent && Array.isArray(sent.images) && sent.images.length === 1, 'one image was sent');
    const url = sent.images[0];
    check(url.startsWith('data:image/jpeg;base64,'), 'as a JPEG data URL');
    const bytes = Buffer.from(url.slice(url.indexOf(',') + 1), 'base64').length;
    // The page's policy lets images, not requests, read data: addresses.
    const dims = await page.evaluate(
      (u) =>
        new Promise((resolve, reject) => {
          const img = new Image();
          img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
          img.onerror = () => reject(new Error('the sent image does not decode'));
          img.src = u;
        }),
      url,
    );
    check(dims[0] === 1920 && dims[1] === 1440, 'shrunk to 1920 wide: ' + dims);
    check(bytes <= 512_000, 'at most 512,000 bytes: ' + bytes);
    await shot(page, 'image-sent');
    return { bytes, dims };
  },

  async screens(b) {
    const ctx = await phone(b, { host: `127.0.0.1:${cfg.port}`, token: cfg.token });
    const page = await ctx.newPage();
    current = page;
    await page.goto(DIRECT + '/');
    await until('online', async () => (await pillText(page)).includes('局域网 · 已连接'));
    await shot(page, 'empty-dark');
    const input = page.getByLabel('消息输入');
    await input.fill('写一段介绍');
    await input.press('Enter');
    await page.locator('.m-msg-assistant', { hasText: '表格' }).first().waitFor();
    await page.locator('.m-msg-user', { hasText: '我' }).first().waitFor();
    // Rating the answer: five stars save it as a strategy.
    await page.locator('.m-msg-assistant').first().getByRole('button', { name: '点评' }).click();
    const rating = page.getByRole('dialog', { name: '点评本次执行' });
    await rating.getByText('介绍').first().waitFor();
    check(await rating.getByRole('button', { name: '提交点评' }).isDisabled(), 'no star yet: disabled');
    await rating.getByRole('button', { name: '优秀' }).click();
    await rating.locator('textarea').fill('很好');
    await rating.getByRole('button', { name: '保存为策略' }).click();
    await page.getByText('点评已保存').waitFor();
    check((await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === 'dark', 'dark at first');
    await shot(page, 'conversation-dark');
    await page.getByLabel('切换到亮色主题').click();
    check((await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === null, 'light after the toggle');
    check((await page.evaluate(() => localStorage.getItem('velkor_mobile_theme'))) === 'light', 'the theme is kept');
    check((await page.evaluate(() => document.querySelector('meta[name=theme-color]').content)) === '#ffffff', 'the theme colour follows');
    await shot(page, 'conversation-light');
    await page.getByLabel('文字大小').click();
    await page.getByRole('menuitemradio', { name: /特大/ }).click();
    check((await page.evaluate(() => getComputedStyle(document.documentElement).fontSize)) === '18px', 'extra large text is 18 px');
    await page.reload();
    await pill(page).waitFor();
    check((await page.evaluate(() => document.documentElement.getAttribute('data-fontsize'))) === 'xlarge', 'the text size is kept');
    await page.getByLabel('文字大小').click();
    await page.getByRole('menuitemradio', { name: /标准/ }).click();

    // The drawer: the conversation listed as the current one, the mode switched on the desktop.
    await page.getByLabel('打开菜单').click();
    const drawer = page.locator('.m-drawer');
    await drawer.waitFor();
    await drawer.locator('.m-session.m-active', { hasText: '写一段介绍' }).waitFor();
    await drawer.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    const model = drawer.locator('.m-model-card');
    check(/step \d+/.test(await model.innerText()) && /time \d\d:\d\d/.test(await model.innerText()), 'the model figures: ' + (await model.innerText()));
    check((await model.locator('.m-cell').count()) === 5, 'the five-cell gauge');
    check((await model.innerText()).includes('mock-model') && (await model.innerText()).includes('128.0k'), 'the model and its window');
    // The picker: the models by provider, the current one's open; choosing and confirming switches.
    const switches = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/switch-model') switches.push(JSON.parse(r.postData() ?? '{}'));
    });
    await model.getByRole('button', { name: '切换' }).click();
    const picker = model.locator('.m-picker');
    await picker.locator('.m-group-head[aria-expanded=true]', { hasText: 'local' }).waitFor();
    await picker.getByRole('button', { name: 'mock-model' }).click();
    await picker.getByRole('button', { name: '确定' }).click();
    await picker.waitFor({ state: 'detached' });
    check(switches.length === 1 && switches[0].model === 'mock-model' && switches[0].provider === 'local', 'switched: ' + JSON.stringify(switches));
    check((await drawer.locator('.m-group').count()) >= 1, 'the conversations by folder');
    await shot(page, 'drawer-light');
    await drawer.locator('.m-mode-current').click();
    await drawer.getByRole('button', { name: /^工作流/ }).click();
    await until('the workflow mode', () => page.evaluate(() => window.__velkorMobile.get().conv.activity.mode === 'workflow'));
    await drawer.getByRole('button', { name: /^主控/ }).click();
    await until('the leader mode', () => page.evaluate(() => window.__velkorMobile.get().conv.activity.mode === 'leader'));
    // Swiped away to the right, and in again from the right edge.
    await swipe(page, [150, 420], [330, 424]);
    await drawer.waitFor({ state: 'detached' });
    await swipe(page, [PHONE.viewport.width - 4, 420], [PHONE.viewport.width - 150, 424]);
    await drawer.waitFor();
    await page.mouse.click(10, 300);
    await drawer.waitFor({ state: 'detached' });
    await page.getByLabel('切换到深色主题').click();
    await page.getByLabel('打开菜单').click();
    await drawer.waitFor();
    await drawer.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await shot(page, 'drawer-dark');
    // A new conversation from the drawer's dialog empties the list.
    await drawer.getByRole('button', { name: '新会话' }).click();
    const dialog = page.getByRole('dialog', { name: '新会话' }).last();
    await dialog.getByText('选择模式开始新对话').waitFor();
    await dialog.getByRole('button', { name: '开始' }).click();
    await page.locator('.m-empty').waitFor();
    await page.mouse.click(10, 300);
    await drawer.waitFor({ state: 'detached' });
    await page.locator('.m-pill').click();
    await page.getByRole('dialog', { name: '网络与连接' }).waitFor();
    await shot(page, 'network-dialog');
    return {};
  },

  // The desktop road's pairing: a fresh phone enters the password the desktop's page set, and keeps the
  // token the server gave it.
  async road_pair(b) {
    const ctx = await phone(b);
    const page = await ctx.newPage();
    current = page;
    await page.goto(DIRECT + '/');
    await page.locator('#m-pair-password').waitFor();
    await page.fill('#m-pair-password', cfg.password);
    await page.click('button[type=submit]');
    await until('online', async () => (await pillText(page)).includes('局域网 · 已连接'));
    return { token: await page.evaluate(() => localStorage.getItem('velkor_mobile_token')) };
  },

  // The phone off the local network as a new user meets it, through velkor-relay: the link of the desktop's
  // code opened in a fresh browser (the relay keeps the caller token in a cookie and moves the page to an
  // address without it), the pairing password, and one message whose answer streams over the tunnel.
  async relay_road(b) {
    const ctx = await phone(b);
    const page = await ctx.newPage();
    current = page;
    const frames = heardFrames(page);
    const seen = watchAddresses(page);
    await page.goto(cfg.link);
    await page.locator('#m-pair-password').waitFor();
    check(!page.url().includes('caller_token'), 'the page stays at an address without the caller token: ' + page.url());
    const kept = (await ctx.cookies()).filter((c) => c.name.startsWith('velkor_caller_'));
    check(kept.length === 1 && kept[0].httpOnly, 'the relay keeps the token in one HttpOnly cookie');
    await page.fill('#m-pair-password', cfg.password);
    await page.click('button[type=submit]');
    await until('the relay route online', async () => (await pillText(page)).includes('中继 · 已连接'));
    const input = page.getByLabel('消息输入');
    await input.fill(cfg.text);
    await input.press('Enter');
    const answer = page.locator('.m-msg-assistant', { hasText: cfg.answer });
    await until('the answer streamed to the page', async () =>
      frames.some((f) => f.type === 'execution_completed') && (await answer.count()) > 0, 90_000);
    await until('the run over on the page', () => page.evaluate(() => !window.__velkorMobile.get().conv.activity.running));
    await shot(page, cfg.prefix);
    // The first address carried the token; none after it.
    const later = seen.slice(1).filter((u) => u.includes('caller_token'));
    return { frames: frames.map((f) => f.type), later };
  },

  // One turn of the desktop road sent from the phone: the kinds of the /ws frames it heard, whether the
  // answer showed on the page without a reload, where the home hint and the first message lie (in both
  // themes), and after a reload who the page says sent the message.
  async road_turn(b) {
    const { page, frames } = await onlineOnTheLan(b);
    const input = page.getByLabel('消息输入');
    await input.fill(cfg.text);
    await input.press('Enter');
    const answer = page.locator('.m-msg-assistant', { hasText: cfg.answer });
    // Without a live stream the answer never comes to this page: the bound is the verdict then.
    const live = await until('the answer streamed to the page', async () => frames.some((f) => f.type === 'execution_completed') && (await answer.count()) > 0, 30_000)
      .then(() => true, () => false);
    if (live) await until('the run over on the page', () => page.evaluate(() => !window.__velkorMobile.get().conv.activity.running));
    const layout = async (theme) => {
      await page.locator('.m-list').evaluate((el) => el.scrollTo(0, 0));
      await shot(page, `${cfg.prefix}-${theme}`);
      return page.evaluate(() => {
        const box = (e) => (e ? e.getBoundingClientRect().toJSON() : null);
        const first = document.querySelector('.m-msg');
        const hint = document.querySelector('.m-hint');
        const f = first?.getBoundingClientRect();
        // What a finger on the first message's head would touch.
        const under = f ? document.elementFromPoint(f.left + 8, f.top + 4) : null;
        return { hint: box(hint), first: box(first), firstOnTop: !!(under && first.contains(under)) };
      });
    };
    const dark = await layout('dark');
    await page.getByLabel('切换到亮色主题').click();
    const light = await layout('light');
    await page.reload();
    await until('online again', async () => (await pillText(page)).includes('局域网 · 已连接'));
    const mine = page.locator('.m-msg-user', { hasText: cfg.text }).last();
    await mine.waitFor();
    // What follows the message in the list read back: its answer, and the history the page was given.
    const after = await mine.evaluate((el) => {
      const all = [...document.querySelectorAll('.m-msg')];
      const next = all[all.indexOf(el) + 1];
      return next ? { className: next.className, text: next.innerText } : null;
    });
    const history = await page.evaluate(async (token) => (await fetch('/history', { headers: { 'X-Mobile-Token': token } })).json(), cfg.token);
    return { frames: frames.map((f) => f.type), live, layout: { dark, light }, sender: await mine.locator('header').innerText(), after, history };
  },

  // A plain answer (no tool ran, nothing thought aloud) as it streams: every state the page draws, from the
  // question to the answer's end, shows the answer's first line once. The model server holds the answer's
  // second piece until this has seen the first one drawn (it writes cfg.release then), so a state with the
  // answer half there is always among those read.
  async plain_stream(b) {
    const { page, frames } = await onlineOnTheLan(b);
    await page.evaluate(([first, second]) => {
      const shown = (t) => document.body.innerText.split(t).length - 1;
      const seen = (window.__plainSeen = []);
      const look = () => seen.push({ first: shown(first), second: shown(second) });
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    }, [cfg.first, cfg.second]);
    const input = page.getByLabel('消息输入');
    await input.fill(cfg.text);
    await input.press('Enter');
    await until('the first line drawn while the answer streams', () =>
      page.evaluate(() => window.__plainSeen.some((s) => s.first > 0 && s.second === 0)));
    fs.writeFileSync(cfg.release, 'go');
    await until('the answer streamed to its end', async () => frames.some((f) => f.type === 'execution_completed'));
    await until('the run over on the page', () => page.evaluate(() => !window.__velkorMobile.get().conv.activity.running));
    await until('the second piece drawn', () => page.evaluate((t) => document.body.innerText.includes(t), cfg.second));
    await shot(page, 'plain-stream');
    const seen = await page.evaluate(() => window.__plainSeen);
    const twice = seen.filter((s) => s.first > 1 || s.second > 1);
    check(twice.length === 0, 'a state of the page shows the answer more than once: ' + JSON.stringify(twice.slice(0, 5)));
    const halfway = seen.filter((s) => s.first === 1 && s.second === 0).length;
    check(halfway > 0, 'no state of the page showed the answer half there');
    const end = await page.evaluate(([a, c]) => [a, c].map((t) => document.body.innerText.split(t).length - 1), [cfg.first, cfg.second]);
    check(end[0] === 1 && end[1] === 1, 'the finished answer shows ' + JSON.stringify(end) + ' times');
    return { states: seen.length, halfway, frames: frames.map((f) => f.type) };
  },

  // A message that names one of the user's annotations: the desktop's turn leads with the annotation's line,
  // and the page still takes the echo for its own message (one bubble, no longer waiting for delivery).
  async annotated_send(b) {
    const { page, frames } = await onlineOnTheLan(b);
    const input = page.getByLabel('消息输入');
    await input.fill(cfg.text);
    await input.press('Enter');
    await until('the answer', async () => frames.some((f) => f.type === 'execution_completed'));
    await until('the run over on the page', () => page.evaluate(() => !window.__velkorMobile.get().conv.activity.running));
    const users = () =>
      page.evaluate(() => [...document.querySelectorAll('.m-msg-user')].map((el) => ({ text: el.innerText, pending: el.classList.contains('m-pending') })));
    const settled = (list) => list.length === 1 && !list[0].pending;
    await until('one delivered message', async () => settled(await users()), 20_000).catch(() => undefined);
    const shown = await users();
    check(settled(shown), 'the message shows as ' + JSON.stringify(shown));
    check(!(await page.evaluate(() => document.body.innerText.includes('有消息未送达'))), 'the page says the message was not delivered');
    const echo = frames.find((f) => f.type === 'user_message_received');
    return { echo: echo ? echo.content : null, users: shown };
  },

  // Two conversations begun on the phone. The second one's reply is rated while it shows, then the first
  // one's after the drawer switched back to it; then the desktop switches to the second. After each switch
  // the texts the page shows; the native side reads what was stored.
  async rating(b) {
    const { page } = await onlineOnTheLan(b);
    const drawer = page.locator('.m-drawer');
    const openDrawer = async () => {
      await page.getByLabel('打开菜单').click();
      await drawer.waitFor();
      await drawer.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    };
    const closeDrawer = async () => {
      if (!(await drawer.count())) return;
      await page.mouse.click(10, 300);
      await drawer.waitFor({ state: 'detached' });
    };
    const idle = () =>
      until('the desktop idle on the page', () =>
        page.evaluate(() => !window.__velkorMobile.get().conv.activity.running && window.__velkorMobile.get().sessions?.stage === 'idle'));
    const turn = async (text, answer) => {
      const input = page.getByLabel('消息输入');
      await input.fill(text);
      await input.press('Enter');
      await page.locator('.m-msg-assistant', { hasText: answer }).first().waitFor();
      await idle();
    };
    const rate = async (reply, stars, comment) => {
      await page.locator('.m-msg-assistant', { hasText: reply }).first().getByRole('button', { name: '点评' }).click();
      const dialog = page.getByRole('dialog', { name: '点评本次执行' });
      await dialog.getByRole('button', { name: stars }).click();
      await dialog.locator('textarea').fill(comment);
      await dialog.locator('.m-primary').click();
      await dialog.waitFor({ state: 'detached' });
    };
    // What the list shows once the reply of the conversation switched to is there and the history is read.
    const shownAfterSwitch = async (answer) => {
      await page.locator('.m-msg-assistant', { hasText: answer }).first().waitFor();
      await until('the history read', () => page.evaluate(() => window.__velkorMobile.get().historyLoaded && !window.__velkorMobile.get().historyError));
      await idle();
      return (await page.locator('.m-msg .m-body').allInnerTexts()).map((t) => t.trim());
    };
    await turn(cfg.first, cfg.firstAnswer);
    await openDrawer();
    await drawer.getByRole('button', { name: '新会话' }).click();
    await page.getByRole('dialog', { name: '新会话' }).last().getByRole('button', { name: '开始' }).click();
    await page.locator('.m-empty').waitFor();
    await closeDrawer();
    await turn(cfg.second, cfg.secondAnswer);
    await rate(cfg.secondAnswer, '优秀', '很好');
    await openDrawer();
    await drawer.locator('.m-session', { hasText: cfg.first }).click();
    await closeDrawer();
    const onFirst = await shownAfterSwitch(cfg.firstAnswer);
    await rate(cfg.firstAnswer, '一般', '还行');
    // A switch on the desktop, through the shelf's switch its window takes too: the phone hears of it.
    const secondId = await page.evaluate((title) => window.__velkorMobile.get().sessions?.items.find((i) => i.title === title)?.id, cfg.second);
    check(secondId, 'the second conversation listed');
    const switched = await page.evaluate(
      async ({ token, id }) =>
        (await fetch('/session/switch', { method: 'POST', headers: { 'X-Mobile-Token': token, 'Content-Type': 'application/json' }, body: JSON.stringify({ id }) })).status,
      { token: cfg.token, id: secondId },
    );
    check(switched === 200, 'the desktop switched: ' + switched);
    const onSecond = await shownAfterSwitch(cfg.secondAnswer);
    return { onFirst, onSecond };
  },

  async record(b) {
    const { page, frames } = await onlineOnTheLan(b);
    const input = page.getByLabel('消息输入');
    const turns = [
      ['打个招呼', '这是'],
      ['用 echo 说 hello', '工具返回了'],
      ['say something', 'done'],
    ];
    for (const [text, answer] of turns) {
      const done = frames.filter((f) => f.type === 'execution_completed').length;
      await input.fill(text);
      await input.press('Enter');
      await until('the answer to ' + text, async () => frames.filter((f) => f.type === 'execution_completed').length > done);
      await page.locator('.m-msg-assistant', { hasText: answer }).first().waitFor();
      // The frame reaches this listener before the page has taken it in: the next message is typed once the
      // page itself no longer counts the run as running (a message sent before would be refused).
      await until('the run over on the page', () => page.evaluate(() => !window.__velkorMobile.get().conv.activity.running));
      // The desktop may still be saving the turn (its stage "finalizing", which refuses a message): the page
      // reads the listing again until the stage settles, and the next message waits for that.
      await until('the desktop idle on the page', () => page.evaluate(() => window.__velkorMobile.get().sessions?.stage === 'idle'));
    }
    check(!(await page.evaluate(() => window.__pwned)), 'nothing of the hostile answer ran');
    const history = await page.evaluate(async (token) => (await fetch('/history', { headers: { 'X-Mobile-Token': token } })).json(), cfg.token);
    await shot(page, 'conversation-dark');
    return { frames, history };
  },

  async pairing(b) {
    const ctx = await phone(b);
    const page = await ctx.newPage();
    current = page;
    const seen = watchAddresses(page);
    await page.goto(DIRECT + '/');
    await page.locator('#m-pair-password').waitFor();
    await shot(page, 'pairing');
    await page.fill('#m-pair-password', 'wrong123');
    await page.click('button[type=submit]');
    await page.getByText('密码错误，请重试').waitFor();
    await page.fill('#m-pair-password', cfg.password);
    await page.click('button[type=submit]');
    await pill(page).waitFor();
    check((await page.evaluate(() => localStorage.getItem('velkor_mobile_token'))) === cfg.token, 'the token is stored');
    await page.reload();
    await pill(page).waitFor();
    check(!(await page.locator('#m-pair-password').count()), 'a reload keeps the pairing');

    // A token in the address is taken and removed from it; so is a one-time code.
    const ctx2 = await phone(b);
    const p2 = await ctx2.newPage();
    await p2.goto(DIRECT + '/?token=' + cfg.token + '&x=1');
    await pill(p2).waitFor();
    check(!p2.url().includes('token='), 'the token left the address bar: ' + p2.url());
    check(p2.url().includes('x=1'), 'other parameters stay');
    await p2.reload();
    await pill(p2).waitFor();
    const code = await (await fetch(DIRECT + '/pair-code', { method: 'POST', headers: { 'X-Mobile-Token': cfg.token } })).json();
    const ctx3 = await phone(b);
    const p3 = await ctx3.newPage();
    await p3.goto(DIRECT + '/?code=' + code.code);
    await pill(p3).waitFor();
    check(!p3.url().includes('code='), 'the code left the address bar');
    check((await p3.evaluate(() => localStorage.getItem('velkor_mobile_token'))) === cfg.token, 'the code was exchanged for the token');
    check(!seen.some((u) => u.includes(cfg.token)), 'no address the first page used holds the token');

    // Five wrong passwords lock this address out; the button counts down.
    const ctx4 = await phone(b);
    const p4 = await ctx4.newPage();
    await p4.goto(DIRECT + '/');
    const button = p4.locator('button[type=submit]');
    let locked = null;
    for (let i = 0; i < 8 && !locked; i++) {
      await p4.fill('#m-pair-password', 'wrong' + i + 'x');
      // The server's answer says what the page is to show: a refusal, or the lock-out with its countdown.
      const answered = p4.waitForResponse((r) => new URL(r.url()).pathname === '/pair');
      await button.click();
      const status = (await answered).status();
      await until('an answer', async () => (await p4.locator('.m-pair-error').count()) > 0);
      if (status === 429) locked = await until('the lock-out shown', async () => /(\d+)秒后重试/.exec(await button.innerText()));
      else check(status === 401, 'a wrong password is refused: ' + status);
    }
    check(locked, 'the lock-out shows a countdown');
    check(await button.isDisabled(), 'the button is disabled while locked');
    const first = Number(locked[1]);
    check(first > 50 && first <= 60, 'the wait comes from the server: ' + first);
    const later = await until('the countdown', async () => {
      const m = /(\d+)秒后重试/.exec(await button.innerText());
      return m && Number(m[1]) < first ? Number(m[1]) : null;
    }, 5000);
    check(later === first - 1 || later === first - 2, 'counts down once a second');
    await p4.getByText(/尝试过多，请\d+秒后重试/).waitFor();
    await shot(p4, 'pairing-locked');
    return { first, later };
  },

  async routes(b) {
    const lan = forwarder(cfg.port);
    const lanPort = await lan.listen();
    const lanUrl = `http://127.0.0.1:${lanPort}`;
    const ctx = await phone(b, { host: `relay.test:${cfg.relay}`, token: cfg.token, relayCfg: { lan_url: lanUrl } });
    const page = await ctx.newPage();
    current = page;
    const seen = watchAddresses(page);
    const devices = [];
    page.on('request', (r) => {
      if (r.url().startsWith(`http://relay.test:${cfg.relay}/history`)) devices.push(r.headers()['x-tunnel-device']);
    });
    // The page's periods (a probe every 8 s, no switch within 20 s of the last) pass on its own clock.
    await page.clock.install();
    const pageNow = () => page.evaluate(() => Date.now());
    await page.goto(RELAY + '/');
    const t0 = await pageNow();
    await until('the relay route online', async () => (await pillText(page)).includes('中继 · 已连接'));
    check((await page.evaluate(() => location.pathname)).startsWith('/d/' + 'dev-phone'), 'the page stays on the relay path');
    await shot(page, 'route-relay');
    await untilAhead(page, 'the move to the LAN', async () => (await route(page)) === 'lan');
    const t1 = await pageNow();
    const switchedAt = () => page.evaluate(() => window.__velkorMobile.routeInfo().lastSwitch);
    const lanAt = await switchedAt();
    check(t1 - t0 >= 7000, 'two probes 8 s apart before the move: ' + (t1 - t0));
    await page.getByText('已切回局域网直连').waitFor();
    check((await page.evaluate(() => window.__velkorMobile.get().base)) === lanUrl, 'the LAN address is the base');
    await until('the LAN socket online', async () => (await pillText(page)).includes('局域网 · 已连接'));
    check(devices.length > 0 && devices.every((d) => d === cfg.device), 'relay requests carry the device');

    // The LAN goes: back to the relay once the socket has been offline 10 s, not within 20 s of the move.
    await lan.stop();
    await untilAhead(page, 'the move back to the relay', async () => (await route(page)) === 'wan', 90_000);
    const t2 = await pageNow();
    const wanAt = await switchedAt();
    check(wanAt - lanAt >= 20_000, 'no second switch within 20 s: ' + (wanAt - lanAt));
    await page.getByText('局域网已断开，已切换至中继通道').waitFor();
    await until('the relay socket online again', async () => (await pillText(page)).includes('中继 · 已连接'));
    check(!seen.some((u) => u.includes(cfg.token)), 'the token never went into an address');
    return { toLanMs: t1 - t0, backMs: t2 - t1 };
  },

  async failed_send(b) {
    const lan = forwarder(cfg.port);
    const lanPort = await lan.listen();
    const ctx = await phone(b, { host: `127.0.0.1:${lanPort}`, token: cfg.token, relayCfg: { relay_url: RELAY } });
    const page = await ctx.newPage();
    current = page;
    await page.goto(`http://127.0.0.1:${lanPort}/`);
    await until('the LAN socket online', async () => (await pillText(page)).includes('局域网 · 已连接'));
    await lan.refuse({ keepSockets: true });
    const input = page.getByLabel('消息输入');
    await input.fill('第一条');
    await input.press('Enter');
    await page.getByText('局域网已断开，已切换至中继通道，请重发').waitFor();
    await page.getByText('发送失败，请检查网络后重试').waitFor();
    check((await route(page)) === 'wan', 'on the relay now');
    check((await page.evaluate(() => window.__velkorMobile.get().base)) === new URL(RELAY).origin, "the relay origin is the base");
    await until('the relay socket online', async () => (await pillText(page)).includes('中继 · 已连接'));
    await input.fill('你好');
    await input.press('Enter');
    await page.locator('.m-msg-assistant', { hasText: '好的' }).waitFor();
    await shot(page, 'failed-send');
    return {};
  },

  async socket(b) {
    const lan = forwarder(cfg.port);
    const lanPort = await lan.listen();
    const ctx = await phone(b, { host: `127.0.0.1:${lanPort}`, token: cfg.token });
    await ctx.addInitScript(() => {
      const Native = window.WebSocket;
      window.__wsAt = [];
      window.WebSocket = class extends Native {
        constructor(url, protocols) {
          super(url, protocols);
          window.__wsAt.push({ at: Date.now(), url: String(url), protocols });
        }
      };
    });
    const page = await ctx.newPage();
    current = page;
    await page.clock.install();
    await page.goto(`http://127.0.0.1:${lanPort}/`);
    await until('online', async () => (await pillText(page)).includes('已连接'));
    const sockets = () => page.evaluate(() => window.__wsAt);
    const first = (await sockets())[0];
    check(!first.url.includes('token') && first.protocols[0] === 'auth.' + cfg.token, 'the token goes as sub-protocol only');
    await page.clock.pauseAt(new Date(Date.now() + 1000));
    const status = () => page.evaluate(() => window.__velkorMobile.get().socket);
    await lan.stop();
    await until('offline', async () => (await status()) === 'offline');
    const delays = [1000, 2000, 4000, 8000, 16000, 30000, 30000];
    for (const d of delays) {
      const n = (await sockets()).length;
      await page.clock.runFor(d - 1);
      check((await sockets()).length === n, 'no attempt before ' + d + ' ms');
      await page.clock.runFor(1);
      await until('attempt after ' + d, async () => (await sockets()).length === n + 1);
      await until('the attempt failing', async () => (await status()) === 'offline');
    }
    const at = (await sockets()).map((s) => s.at);
    const gaps = at.slice(2).map((t, i) => t - at[i + 1]);
    check(JSON.stringify(gaps) === JSON.stringify(delays.slice(1)), 'back-off ' + JSON.stringify(gaps));

    // Online again, then silent: replaced after 45 s without a frame.
    await lan.listen();
    await page.clock.runFor(30000);
    await until('online again', async () => (await status()) === 'online');
    const n = (await sockets()).length;
    await page.clock.runFor(40000);
    check((await sockets()).length === n, 'a socket silent for 40 s stays');
    await page.clock.runFor(11000);
    await until('the watchdog replacing the silent socket', async () => (await sockets()).length === n + 1, 10_000);
    return { gaps };
  },

  async guard(b) {
    // Relay origin, entry script withheld: one reload, then the panel; a load that mounts late removes it.
    const ctx = await phone(b, { host: `relay.test:${cfg.relay}`, token: cfg.token });
    const page = await ctx.newPage();
    current = page;
    // The stall limit (8 s, before the reload and after it) passes on the page's own clock.
    await page.clock.install();
    const held = [];
    await page.route('**/assets/mobile.html-*.js', (r) => held.push(r));
    let loads = 0;
    page.on('load', () => loads++);
    await page.goto(RELAY + '/', { waitUntil: 'commit' });
    const panel = page.locator('#velkor-load-guard');
    const entry = (r) => /\/assets\/mobile\.html-[^/]*\.js$/.test(new URL(r.url()).pathname);
    await untilAhead(page, 'the stall panel', async () => (await panel.count()) > 0, 40_000, entry);
    check((await panel.innerText()).includes('网络不稳定，页面加载较慢'), 'the stall panel');
    check((await page.evaluate(() => sessionStorage.getItem('velkor_lg_retry'))) === '1', 'one automatic reload was made');
    await shot(page, 'guard-panel');
    await page.unroute('**/assets/mobile.html-*.js');
    for (const r of held) await r.continue().catch(() => undefined);
    await until('the panel gone once the page mounts', async () => (await panel.count()) === 0, 5000);
    await pill(page).waitFor();
    check((await page.evaluate(() => sessionStorage.getItem('velkor_lg_retry'))) === null, 'the counter is cleared');

    // LAN page whose entry script fails every time: at most two reloads, then the panel.
    const ctx2 = await phone(b, { host: `127.0.0.1:${cfg.port}`, token: cfg.token });
    const p2 = await ctx2.newPage();
    await p2.route('**/assets/mobile.html-*.js', (r) => r.abort());
    let navs = 0;
    p2.on('framenavigated', (f) => {
      if (f === p2.mainFrame()) navs++;
    });
    await p2.goto(DIRECT + '/', { waitUntil: 'commit' });
    const panel2 = p2.locator('#velkor-load-guard');
    await panel2.waitFor({ timeout: 30_000 });
    check((await panel2.innerText()).includes('网络不稳定，页面资源加载失败'), 'the resource panel');
    check(navs <= 3, 'at most two automatic reloads: ' + navs);

    // LAN page, nothing answers /health and no relay entry: the panel says so.
    const lan = forwarder(cfg.port);
    const lanPort = await lan.listen();
    const ctx3 = await phone(b, { host: `127.0.0.1:${lanPort}`, token: cfg.token });
    const p3 = await ctx3.newPage();
    await p3.route('**/assets/mobile.html-*.js', (r) => r.abort());
    await p3.route('**/health', (r) => r.abort());
    await p3.goto(`http://127.0.0.1:${lanPort}/`, { waitUntil: 'commit' });
    await p3.getByText('局域网不可达且无中继入口，请确认电脑端 Velkor 已开启「中继转发」').waitFor({ timeout: 30_000 });
    await shot(p3, 'guard-no-relay');
    return { loads };
  },

  async service_worker(b) {
    const lan = forwarder(cfg.port);
    const lanPort = await lan.listen();
    const origin = `http://127.0.0.1:${lanPort}`;
    const ctx = await phone(b, { host: `127.0.0.1:${lanPort}`, token: cfg.token, serviceWorkers: 'allow' });
    const page = await ctx.newPage();
    current = page;
    await page.goto(origin + '/');
    await pill(page).waitFor();
    await until('the worker in control', () => page.evaluate(() => !!navigator.serviceWorker.controller));
    await page.reload();
    await until('online', async () => (await pillText(page)).includes('已连接'));
    await page.evaluate(async (token) => {
      await fetch('/history', { headers: { 'X-Mobile-Token': token } });
      await fetch('/sessions', { headers: { 'X-Mobile-Token': token } });
    }, cfg.token);
    const keys = await page.evaluate(async () => (await (await caches.open('velkor-mobile-v3')).keys()).map((r) => new URL(r.url).pathname));
    check(keys.includes('/mobile.html') && keys.includes('/manifest.json'), 'the pre-cache list: ' + keys);
    check(keys.some((k) => /\/assets\/mobile\.html-/.test(k)), 'the hashed files are kept: ' + keys);
    const routes = ['/history', '/sessions', '/agent-status', '/model-config', '/relay-hint', '/custom-agents', '/file', '/identity'];
    check(!keys.some((k) => routes.some((r) => k.startsWith(r))), 'no route in the cache: ' + keys);

    await lan.stop();
    await page.reload();
    await pill(page).waitFor();
    check(await page.evaluate(() => window.__velkorMounted === true), 'the shell mounts from the cache');
    const history = await page.evaluate(async (token) => {
      try {
        const r = await fetch('/history', { headers: { 'X-Mobile-Token': token } });
        return 'answered ' + r.status;
      } catch {
        return 'failed';
      }
    }, cfg.token);
    check(history === 'failed', 'the history is never answered from the cache: ' + history);
    await shot(page, 'service-worker-offline');
    return { keys: keys.length };
  },
};

// Every scenario is bounded as a whole; the driver's own bound is longer. A scenario that runs out of time
// ends the driver (with its browser), so nothing of it runs on into the next one.
let stage = 'start';
const step = (name) => {
  stage = name;
  process.stderr.write('[' + new Date().toISOString() + '] ' + name + '\n');
};

// Runs the scenario `config` names; its line of JSON ({"ok": false, "error": ..} when a check failed).
async function run(b, config) {
  cfg = config;
  DIRECT = `http://127.0.0.1:${cfg.port}`;
  RELAY = `http://relay.test:${cfg.relay}/d/${cfg.device}`;
  current = null;
  stage = 'start';
  const deadline = setTimeout(() => {
    process.stderr.write('scenario ' + cfg.scenario + ' ran out of time at: ' + stage + '\n');
    process.exit(2);
  }, 240_000);
  let answer;
  try {
    const fn = scenarios[cfg.scenario];
    if (!fn) throw new Error('no scenario ' + cfg.scenario);
    answer = { ok: true, ...(await fn(b)) };
  } catch (e) {
    const error = String(e && e.stack ? e.stack : e);
    process.stderr.write(error + '\n');
    if (current) {
      await within(shot(current, 'failure-' + cfg.scenario), 5000, 'screenshot').catch((x) => process.stderr.write(String(x) + '\n'));
      const state = await within(current.evaluate(() => JSON.stringify({ view: window.__velkorMobile?.get(), text: document.body.innerText.slice(0, 2000) })), 5000, 'state')
        .catch((x) => String(x));
      process.stderr.write('page: ' + current.url() + '\n' + state + '\n');
    }
    answer = { ok: false, error };
  } finally {
    for (const f of opened.forwarders) await f.stop();
    for (const ctx of opened.contexts) await within(ctx.close(), 20_000, 'closing a context').catch(() => undefined);
    for (const folder of opened.folders) fs.rmSync(folder, { recursive: true, force: true });
    opened.forwarders.clear();
    opened.contexts.clear();
    opened.folders.clear();
    clearTimeout(deadline);
  }
  return JSON.stringify(answer) + '\n';
}

let b = await browser();
try {
  if (process.argv[2] === '--serve') {
    for await (const line of readline.createInterface({ input: process.stdin })) {
      if (!b.isConnected()) b = await browser();
      process.stdout.write(await run(b, JSON.parse(line)));
    }
  } else {
    const answer = await run(b, JSON.parse(process.argv[2]));
    process.stdout.write(answer);
    if (!JSON.parse(answer).ok) process.exitCode = 1;
  }
} finally {
  await within(b.close(), 20_000, 'closing the browser').catch(() => undefined);
}
process.exit(process.exitCode ?? 0);
