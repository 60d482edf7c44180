#include "browser_tools/page_helpers.hpp"

namespace velkor::browser_tools {

// Refs are numbers kept on their elements (a WeakMap), so an element keeps its number while its role and
// name hold and a number never passes to another element; a ref is only honoured for the epoch of the
// document whose map gave it. Everything that waits here waits for an event or a frame, within a bound.
const std::string_view kPageHelpersScript = R"JS((() => {
  const g = globalThis;
  if (g.__velkor && g.__velkor.v === 1) return g.__velkor.epoch;
  const epoch = Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
  let counter = 0;
  const refOf = new WeakMap();
  const byNumber = new Map();
  // `frame`: the number the page map gave this document's frame when it is a frame in another process (its
  // refs read "@f<frame>:<n>"); null in the page's own document.
  const state = { navigating: null, execLog: null, execStopped: null, frame: null, remoteFrames: [], press: null };
  const ACTIVE = new Set(['button', 'link', 'checkbox', 'radio', 'textbox', 'searchbox', 'combobox', 'listbox',
    'option', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'tab', 'switch', 'slider', 'spinbutton', 'treeitem']);
  const NAMED_BY_TEXT = new Set(['button', 'link', 'tab', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'option',
    'heading', 'checkbox', 'radio', 'switch', 'treeitem', 'cell', 'gridcell']);
  const VALUE_TYPES = new Set(['date', 'time', 'datetime-local', 'month', 'week', 'range', 'color']);
  const clean = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const cut = (s, n) => (s.length > n ? s.slice(0, n - 1) + '…' : s);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const later = (ms) => new Promise((r) => setTimeout(r, ms));
  const win = (el) => el.ownerDocument.defaultView || window;

  try {
    if (g.navigation) g.navigation.addEventListener('navigate', (e) => {
      // A route change of a single-page app keeps the document and its refs: not a navigation.
      if (!e.hashChange && !(e.destination && e.destination.sameDocument)) state.navigating = e.destination ? e.destination.url : 'unknown';
    });
  } catch (e) {}
  addEventListener('beforeunload', () => { state.navigating = state.navigating || 'unload'; });

  function inputType(el) { return (el.getAttribute('type') || 'text').toLowerCase(); }
  function implicitRole(el) {
    switch (el.localName) {
      case 'a': case 'area': return el.hasAttribute('href') ? 'link' : null;
      case 'button': case 'summary': return 'button';
      case 'select': return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
      case 'textarea': return 'textbox';
      case 'option': return 'option';
      case 'h1': case 'h2': case 'h3': case 'h4': case 'h5': case 'h6': return 'heading';
      case 'iframe': case 'frame': return 'iframe';
      case 'input': {
        const t = inputType(el);
        if (t === 'hidden') return null;
        if (t === 'button' || t === 'submit' || t === 'reset' || t === 'image' || t === 'file') return 'button';
        if (t === 'checkbox' || t === 'radio') return t;
        if (t === 'range') return 'slider';
        if (t === 'number') return 'spinbutton';
        if (t === 'search') return 'searchbox';
        return 'textbox';
      }
    }
    if (el.isContentEditable && !(el.parentElement && el.parentElement.isContentEditable)) return 'textbox';
    return null;
  }
  function roleOf(el) {
    const explicit = (el.getAttribute('role') || '').trim().split(/\s+/)[0];
    if (explicit && explicit !== 'none' && explicit !== 'presentation') return explicit;
    return implicitRole(el);
  }
  function nameOf(el, role) {
    const doc = el.ownerDocument;
    const by = el.getAttribute('aria-labelledby');
    if (by) {
      const t = clean(by.split(/\s+/).map((id) => doc.getElementById(id)).filter(Boolean)
        .map((e) => e.textContent).join(' '));
      if (t) return t;
    }
    const aria = clean(el.getAttribute('aria-label'));
    if (aria) return aria;
    if (el.labels && el.labels.length) {
      const t = clean(Array.from(el.labels).map((l) => l.textContent).join(' '));
      if (t) return t;
    }
    if (el.localName === 'input') {
      const t = inputType(el);
      if (t === 'submit' || t === 'button' || t === 'reset') return clean(el.value) || (t === 'submit' ? 'Submit' : '');
      if (t === 'image') return clean(el.getAttribute('alt'));
    }
    if (el.localName === 'img') return clean(el.getAttribute('alt'));
    if (role === null || NAMED_BY_TEXT.has(role)) {
      const t = clean(el.textContent);
      if (t) return t;
    }
    const hint = clean(el.getAttribute('placeholder')) || clean(el.getAttribute('title'));
    if (hint) return hint;
    if (el.localName === 'iframe') return clean(el.getAttribute('name') || el.getAttribute('src'));
    return '';
  }
  function visible(el) {
    if (typeof el.checkVisibility === 'function' &&
        !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  function takesPointer(el) { return win(el).getComputedStyle(el).pointerEvents !== 'none'; }
  function disabled(el) {
    return el.disabled === true || el.getAttribute('aria-disabled') === 'true' || !!el.closest('fieldset:disabled');
  }
  // A label of a control that cannot be clicked itself (a hidden file input behind its label).
  function labelForHidden(el) {
    return el.localName === 'label' && el.control && !visible(el.control) ? el.control : null;
  }
  function clickable(el) {
    if (el.hasAttribute('onclick') || labelForHidden(el)) return true;
    const tab = el.getAttribute('tabindex');
    if (tab !== null && Number(tab) >= 0) return true;
    const cursor = win(el).getComputedStyle(el).cursor;
    return cursor === 'pointer' && !(el.parentElement && win(el).getComputedStyle(el.parentElement).cursor === 'pointer');
  }
  function numberFor(el, role, name) {
    const key = role + '\u0000' + name;
    const known = refOf.get(el);
    if (known && known.key === key) return known.n;
    if (known) byNumber.delete(known.n);
    const n = ++counter;
    refOf.set(el, { n, key });
    byNumber.set(n, new WeakRef(el));
    return n;
  }
  function refText(n) { return '@' + (state.frame === null ? '' : 'f' + state.frame + ':') + n; }
  function describe(el) {
    const known = refOf.get(el);
    const role = roleOf(el) || el.localName;
    const name = cut(nameOf(el, roleOf(el)), 60);
    const id = el.id ? '#' + el.id : '';
    const cls = typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : '';
    return (known ? refText(known.n) + ' ' : '') + '[' + role + '] <' + el.localName + id + cls + '>' + (name ? ' "' + name + '"' : '');
  }
  function extras(el, role) {
    let out = '';
    if (el.localName === 'input' || el.localName === 'textarea') {
      const t = inputType(el);
      if (t === 'password') out += ' type=password';
      else if (t === 'file') out += ' type=file' + (el.files && el.files.length ? ' files=' + el.files.length : '');
      else if (t !== 'checkbox' && t !== 'radio' && t !== 'submit' && t !== 'button' && el.value) out += ' value="' + cut(clean(el.value), 80) + '"';
      if (t !== 'text' && t !== 'password' && t !== 'file' && el.localName === 'input' && role === 'textbox') out += ' type=' + t;
    } else if (el.localName === 'select') {
      const o = el.selectedOptions && el.selectedOptions[0];
      if (o) out += ' value="' + cut(clean(o.textContent), 80) + '"';
    } else if (role === 'textbox' && el.isContentEditable) {
      const t = clean(el.innerText);
      if (t) out += ' value="' + cut(t, 80) + '"';
    }
    if (el.checked === true || el.getAttribute('aria-checked') === 'true') out += ' checked';
    if (el.getAttribute('aria-expanded') === 'true') out += ' expanded';
    if (disabled(el)) out += ' disabled';
    if (el.localName === 'a' && el.getAttribute('target') === '_blank') out += ' new-tab';
    return out;
  }
  // An element's children as the user sees them: the open shadow tree instead of the light children, the
  // nodes assigned to a slot in its place.
  function childrenOf(node) {
    if (node.shadowRoot) return node.shadowRoot.children;
    if (node.localName === 'slot' && node.assignedElements) {
      const assigned = node.assignedElements({ flatten: true });
      return assigned.length ? assigned : node.children;
    }
    return node.children;
  }

  // aria-owns makes elements children of their owner wherever they sit in the DOM: per document, the owner
  // of each owned element (the first that names it; never one inside it, which would make a loop) and the
  // owned ones of each owner, in the order it names them.
  function ownership(doc) {
    const ownerOf = new Map();
    const owned = new Map();
    for (const owner of doc.querySelectorAll('[aria-owns]')) {
      for (const id of (owner.getAttribute('aria-owns') || '').trim().split(/\s+/)) {
        const el = id && doc.getElementById(id);
        if (!el || el === owner || ownerOf.has(el) || el.contains(owner)) continue;
        ownerOf.set(el, owner);
        if (!owned.has(owner)) owned.set(owner, []);
        owned.get(owner).push(el);
      }
    }
    return { ownerOf, owned };
  }

  function snapshot(opts) {
    const budget = opts.budget || 12000;
    if (opts.frame !== undefined) state.frame = opts.frame === null ? null : String(opts.frame);
    // With `remote`, a frame this document cannot read leaves a marker line for the caller, who maps it
    // through the frame's own session, and is listed in `remote`; without, it is disclosed as unreadable.
    const remote = [];
    state.remoteFrames = [];
    const owners = new Map();
    const ownershipOf = (doc) => {
      if (!owners.has(doc)) owners.set(doc, ownership(doc));
      return owners.get(doc);
    };
    // Children in the map's order: the element's own, less those another element owns, then those it owns.
    const kidsOf = (el) => {
      const { ownerOf, owned } = ownershipOf(el.ownerDocument);
      if (!ownerOf.size) return childrenOf(el);
      const out = [];
      for (const child of childrenOf(el)) if (!ownerOf.has(child)) out.push(child);
      for (const child of owned.get(el) || []) out.push(child);
      return out;
    };
    const seen = new Set();
    const lines = [];
    const unreadable = [];
    let used = 0;
    let hidden = 0;
    let left = 0;
    const push = (line) => {
      if (used + line.length + 1 > budget) { left++; return; }
      lines.push(line);
      used += line.length + 1;
    };
    const visit = (el, depth) => {
      if (depth > 400 || seen.has(el)) return;
      seen.add(el);
      const role = roleOf(el);
      const tag = el.localName;
      if (tag === 'script' || tag === 'style' || tag === 'template' || tag === 'noscript') return;
      if (tag === 'iframe' || tag === 'frame') {
        let doc = null;
        try { doc = el.contentDocument; } catch (e) {}
        const label = cut(nameOf(el, 'iframe') || el.getAttribute('src') || 'iframe', 100);
        if (doc && doc.documentElement) {
          if (opts.full || visible(el)) {
            push('── 嵌套 frame：' + label + ' ──');
            visit(doc.documentElement, depth + 1);
            push('── frame 结束 ──');
          }
        } else if ((opts.full || visible(el)) && opts.remote) {
          push('\u0000frame:' + remote.length);
          remote.push(label);
          state.remoteFrames.push(el);
        } else if (opts.full || visible(el)) {
          unreadable.push(label);
        }
        return;
      }
      if (role === 'heading' && visible(el)) {
        const t = cut(clean(el.textContent), 100);
        if (t) push('# ' + t);
      } else if (role && (ACTIVE.has(role) || clickable(el)) || (!role && clickable(el))) {
        const shown = visible(el) && takesPointer(el);
        const viaLabel = labelForHidden(el);
        if (shown || opts.full) {
          const r = viaLabel ? (viaLabel.type === 'file' ? 'button' : roleOf(viaLabel) || 'button') : (role || 'clickable');
          const name = cut(nameOf(el, role), 100);
          if (left > 0 || used >= budget) { left++; }
          else {
            const n = numberFor(el, r, name);
            push(refText(n) + ' [' + r + '] "' + name + '"' + extras(viaLabel || el, r) +
              (viaLabel && viaLabel.type === 'file' ? ' (file input)' : '') + (shown ? '' : ' hidden'));
          }
        } else {
          hidden++;
        }
        if (role === 'button' || role === 'link' || role === 'option' || role === 'textbox' && !el.isContentEditable) {
          // Their own content is their name; what they own elsewhere is still theirs to list.
          for (const child of ownershipOf(el.ownerDocument).owned.get(el) || []) visit(child, depth + 1);
          return;
        }
      }
      for (const child of kidsOf(el)) visit(child, depth + 1);
    };
    let root = document.documentElement;
    if (opts.selector) {
      root = query(opts.selector);
      if (!root) throw new Error('NOTFOUND:no element matches selector ' + opts.selector);
    }
    visit(root, 0);
    let text = 'Page: ' + cut(document.title, 200) + ' — ' + location.href + '\n' + lines.join('\n');
    if (!lines.length) text += '(no interactable elements' + (hidden ? '; ' + hidden + ' hidden ones: full=true shows them' : '') + ')';
    if (left > 0) {
      text += '\n… [snapshot truncated at ' + budget + ' characters: ' + left + ' more entries not shown; the refs above ' +
        'stay valid. Narrow it with selector= (a CSS selector of the part you need), or scroll and snapshot again]';
    }
    if (unreadable.length) {
      text += '\n⚠ ' + unreadable.length + ' 个 iframe（跨域/跨进程）未包含在上方快照中：' + unreadable.join(', ');
    }
    return { text, epoch, remote };
  }

  function deepQuery(root, selector) {
    const found = root.querySelector(selector);
    if (found) return found;
    for (const el of root.querySelectorAll('*')) {
      if (el.shadowRoot) { const inner = deepQuery(el.shadowRoot, selector); if (inner) return inner; }
      if (el.localName === 'iframe') {
        let doc = null;
        try { doc = el.contentDocument; } catch (e) {}
        if (doc) { const inner = deepQuery(doc, selector); if (inner) return inner; }
      }
    }
    return null;
  }
  function query(selector) {
    try { return deepQuery(document, selector); } catch (e) { throw new Error('SELECTOR:' + e.message); }
  }
  const REF = /^@(?:f(\d+):)?e?(\d+)$/;
  // The element a target names; a ref of another document or another frame, or whose element is gone, is
  // refused.
  function resolve(target, expected) {
    const t = String(target || '').trim();
    const m = REF.exec(t);
    if (!m) {
      const el = query(t);
      if (!el) throw new Error('NOTFOUND:no element matches selector ' + t);
      return el;
    }
    // A ref of an earlier document is stale before it is anything else.
    if (expected !== epoch) throw new Error('STALE:' + t);
    if ((m[1] === undefined ? null : m[1]) !== state.frame) throw new Error('OTHERFRAME:' + t);
    const w = byNumber.get(Number(m[2]));
    const el = w && w.deref();
    if (!el || !el.isConnected || !el.ownerDocument.defaultView) throw new Error('STALE:' + t);
    return el;
  }
  async function find(target, expected, waitMs) {
    const end = Date.now() + (waitMs || 0);
    for (;;) {
      try {
        const el = resolve(target, expected);
        if (visible(el) || labelForHidden(el) || Date.now() >= end) return el;
      } catch (e) {
        if (!String(e.message).startsWith('NOTFOUND:') || Date.now() >= end) throw e;
      }
      await later(50);
    }
  }

  // Watches for what an action changed: DOM mutations, the address, a navigation that began.
  function watch() {
    const doc = document;
    const before = location.href;
    let mutations = 0;
    let wake = null;
    const observer = new MutationObserver((records) => { mutations += records.length; if (wake) wake(); });
    observer.observe(doc, { subtree: true, childList: true, attributes: true, characterData: true });
    state.navigating = null;
    return {
      async settle(ms) {
        const end = Date.now() + ms;
        while (!mutations && location.href === before && !state.navigating && Date.now() < end) {
          await new Promise((r) => { wake = r; setTimeout(r, Math.min(50, Math.max(0, end - Date.now()))); });
        }
        observer.disconnect();
        return { mutations, urlChanged: location.href !== before, url: location.href, navigating: state.navigating };
      },
    };
  }
  function focusScroll(el) {
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  }
  async function jsClick(target, expected, verifyMs, waitMs) {
    const el = await find(target, expected, waitMs);
    const w = watch();
    focusScroll(el);
    if (typeof el.focus === 'function') el.focus({ preventScroll: true });
    el.click();
    const result = await w.settle(verifyMs);
    result.target = describe(el);
    return result;
  }
  // Waits for the element to be visible, enabled and still, scrolls it into view and answers the point to
  // press, or the element that would take the press instead.
  async function pointFor(target, expected, waitMs) {
    const el = await find(target, expected, waitMs);
    const end = Date.now() + waitMs;
    let last = null;
    for (;;) {
      focusScroll(el);
      await frame();
      const r = el.getBoundingClientRect();
      const still = last && last.x === r.x && last.y === r.y && last.width === r.width && last.height === r.height;
      last = r;
      const ready = visible(el) && !disabled(el) && still;
      if (ready || Date.now() >= end) {
        if (!visible(el)) return { error: 'not visible: ' + describe(el) };
        if (disabled(el)) return { error: 'disabled: ' + describe(el) };
        let x = r.left + r.width / 2;
        let y = r.top + r.height / 2;
        const hit = el.ownerDocument.elementFromPoint(x, y);
        let on = hit;
        while (on && on !== el) on = on.parentNode || on.host;
        if (!on && hit) {
          let deep = hit;
          while (deep && deep.shadowRoot) {
            const inner = deep.shadowRoot.elementFromPoint(x, y);
            if (!inner || inner === deep) break;
            deep = inner;
          }
          let up = deep;
          while (up && up !== el) up = up.parentNode || up.host;
          if (!up) return { intercepted: describe(deep || hit), target: describe(el) };
        }
        let wv = win(el);
        while (wv.frameElement) {
          const fr = wv.frameElement.getBoundingClientRect();
          x += fr.left + wv.frameElement.clientLeft;
          y += fr.top + wv.frameElement.clientTop;
          wv = wv.parent;
        }
        state.pending = watch();
        // Whether the pointer's press reaches the element: the page's own hit test may send it elsewhere
        // (a frame of its own process not yet taking input, a box that moved since it was measured).
        if (state.press) state.press.off();
        const own = win(el), press = { reached: false };
        // Either of the press's two events counts: a page that stops one of them early still had the press.
        const heard = (e) => { if (e.isTrusted && e.composedPath().includes(el)) press.reached = true; };
        for (const type of ['pointerdown', 'mousedown']) own.addEventListener(type, heard, true);
        press.off = () => { for (const type of ['pointerdown', 'mousedown']) own.removeEventListener(type, heard, true); };
        state.press = press;
        return { x, y, target: describe(el), epoch };
      }
    }
  }
  async function settlePending(ms) {
    const w = state.pending, press = state.press;
    state.pending = null;
    state.press = null;
    if (press) press.off();
    const reached = press ? press.reached : null;
    if (!w) return { mutations: 0, urlChanged: false, url: location.href, navigating: null, epoch, reached };
    const result = await w.settle(ms);
    result.epoch = epoch;
    result.reached = reached;
    return result;
  }
  function valueOf(el) {
    if (el.localName === 'select') return el.selectedOptions[0] ? clean(el.selectedOptions[0].textContent) : '';
    if ('value' in el && el.localName !== 'button' && el.localName !== 'li') return String(el.value);
    return el.isContentEditable ? el.innerText.replace(/\n$/, '') : clean(el.textContent);
  }
  function setNative(el, value) {
    const proto = el.localName === 'textarea' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const setter = Object.getOwnPropertyDescriptor(proto, 'value').set;
    setter.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }
  // Gets a field ready for text: value-type inputs and selects are set here, text fields focused with their
  // content selected for the insertion that follows.
  async function prepareType(target, expected, text, waitMs) {
    let el = await find(target, expected, waitMs);
    if (labelForHidden(el)) el = el.control;
    else if (el.localName === 'label' && el.control) el = el.control;
    const before = valueOf(el);
    const described = describe(el);
    if (disabled(el)) return { error: 'disabled: ' + described };
    focusScroll(el);
    if (el.localName === 'select') {
      const want = clean(text).toLowerCase();
      const option = Array.from(el.options).find((o) => clean(o.textContent).toLowerCase() === want || o.value.toLowerCase() === want);
      if (!option) return { error: 'no option "' + text + '" in ' + described + '; options: ' + Array.from(el.options).map((o) => clean(o.textContent)).join(', ') };
      if (el.value !== option.value) {
        el.value = option.value;
        el.dispatchEvent(new Event('input', { bubbles: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }
      return { done: true, before, after: valueOf(el), target: described };
    }
    if (el.localName === 'input' && (inputType(el) === 'checkbox' || inputType(el) === 'radio')) {
      const want = /^(true|1|yes|on|checked)$/i.test(clean(text));
      if (el.checked !== want) el.click();
      return { done: true, before: String(!want), after: String(el.checked), target: described };
    }
    if (el.localName === 'input' && VALUE_TYPES.has(inputType(el))) {
      el.focus();
      if (el.value !== text) setNative(el, text);
      return { done: true, before, after: valueOf(el), target: described };
    }
    const editable = el.isContentEditable;
    const field = el.localName === 'input' || el.localName === 'textarea';
    if (!editable && !field) return { error: 'not a text field: ' + described + ' (type into an input, textarea or editor)' };
    el.focus();
    if (field) {
      try { el.select(); } catch (e) { el.setSelectionRange && el.setSelectionRange(0, el.value.length); }
    } else {
      const range = el.ownerDocument.createRange();
      range.selectNodeContents(el);
      const sel = win(el).getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    }
    state.typing = el;
    if (text === '') {
      el.ownerDocument.execCommand('delete');
      if (field && el.value !== '') setNative(el, '');
      return { done: true, before, after: valueOf(el), target: described };
    }
    return { insert: true, before, target: described };
  }
  function readTyped() {
    const el = state.typing;
    return el && el.isConnected ? { value: valueOf(el), focused: el.ownerDocument.activeElement === el } : { gone: true };
  }
  function fillNow(el, text) {
    if (el.localName === 'label' && el.control) el = el.control;
    el.focus();
    if (el.localName === 'select' || (el.localName === 'input' && VALUE_TYPES.has(inputType(el)))) {
      if (el.localName === 'select') {
        const o = Array.from(el.options).find((x) => clean(x.textContent) === clean(text) || x.value === text);
        if (o) el.value = o.value;
        el.dispatchEvent(new Event('change', { bubbles: true }));
      } else setNative(el, text);
      return valueOf(el);
    }
    if (el.localName === 'input' || el.localName === 'textarea') el.select();
    else {
      const range = el.ownerDocument.createRange();
      range.selectNodeContents(el);
      const sel = win(el).getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    }
    // execCommand goes through the editor like typing does, so React-controlled inputs and rich editors see it.
    const inserted = text === '' ? el.ownerDocument.execCommand('delete') : el.ownerDocument.execCommand('insertText', false, text);
    if (!inserted || ((el.localName === 'input' || el.localName === 'textarea') && el.value !== text)) setNative(el, text);
    return valueOf(el);
  }
  function extract(selector, maxChars) {
    let el = null;
    if (selector) el = query(selector);
    else el = document.querySelector('article') || document.querySelector('main') ||
      document.querySelector('[class*=content]') || document.body;
    if (!el) return '';
    const text = clean(el.innerText || el.textContent);
    const chars = Array.from(text);
    return chars.length > maxChars ? chars.slice(0, maxChars).join('') + ' … [truncated: ' + chars.length + ' characters in all]' : text;
  }
  async function waitFor(selector, want, ms) {
    const end = Date.now() + ms;
    const met = () => {
      const el = query(selector);
      if (want === 'attached') return !!el;
      if (want === 'visible') return !!el && visible(el);
      return !el || !visible(el);
    };
    while (!met()) {
      if (Date.now() >= end) return false;
      await new Promise((r) => {
        const o = new MutationObserver(() => { o.disconnect(); r(); });
        o.observe(document, { subtree: true, childList: true, attributes: true });
        setTimeout(() => { o.disconnect(); r(); }, 100);
      });
    }
    return true;
  }

  // browser_exec: each helper records its step; after a step that navigated or failed the script is stopped
  // and the rest is reported skipped, never run on the next page.
  class Stop extends Error {}
  async function step(op, ref, body) {
    const log = state.execLog;
    if (state.execStopped) throw new Stop(state.execStopped);
    const w = watch();
    try {
      const detail = await body();
      const settled = await w.settle(op === 'click' ? 300 : 0);
      const entry = { op, ref: ref === undefined ? null : String(ref), success: true, detail: detail === undefined ? null : detail };
      if (log) log.push(entry);
      if (settled.navigating) {
        entry.detail = 'navigated to ' + settled.navigating;
        state.execStopped = 'the page navigated after step ' + log.length;
        throw new Stop(state.execStopped);
      }
      return detail;
    } catch (e) {
      if (e instanceof Stop) throw e;
      const message = String(e && e.message || e).replace(/^(NOTFOUND|STALE|SELECTOR|OTHERFRAME):/, '');
      const stale = /^(STALE|OTHERFRAME):/.test(String(e && e.message));
      if (log) log.push({ op, ref: ref === undefined ? null : String(ref), success: false,
        detail: stale ? 'stale ref ' + message + ': take a new snapshot' : message });
      state.execStopped = 'step ' + (log ? log.length : 0) + ' failed';
      throw new Stop(state.execStopped);
    }
  }
  // A challenge or captcha page, by the marks the common ones leave.
  function challenge() {
    const title = document.title || '';
    if (/just a moment|attention required|are you a robot|verify you are human|captcha/i.test(title)) return title;
    const frame = document.querySelector('iframe[src*="recaptcha"], iframe[src*="hcaptcha"], iframe[src*="challenges.cloudflare.com"], iframe[title*="captcha" i]');
    return frame ? (frame.getAttribute('title') || 'captcha') : null;
  }
  const api = {
    challenge,
    v: 1, epoch, mapPage: snapshot, resolve, jsClick, pointFor, settlePending, prepareType, readTyped, extractText: extract, waitFor,
    describe, valueOf,
    remoteFrame(i) { return state.remoteFrames[i] || null; },
    execBegin(expected) { state.execLog = []; state.execStopped = null; state.execEpoch = expected; },
    execEnd(error) {
      const log = state.execLog || [];
      if (state.execStopped) log.push({ op: 'skipped', ref: null, success: false, detail: 'remaining steps not run: ' + state.execStopped });
      else if (error) log.push({ op: 'script', ref: null, success: false, detail: String(error && error.message || error) });
      state.execLog = null;
      return log;
    },
    isStop(e) { return e instanceof Stop; },
    click(target) { return step('click', target, async () => { const r = await jsClick(target, state.execEpoch, 0, 5000); return r.target; }); },
    fill(target, text) { return step('fill', target, async () => { const el = await find(target, state.execEpoch, 5000); return fillNow(el, String(text)); }); },
    scroll(px) { return step('scroll', null, async () => { scrollBy(0, Number(px) || 0); return scrollY; }); },
    wait(ms) { return step('wait', null, async () => { await later(Math.min(Number(ms) || 0, 30000)); return ms; }); },
    extract(selector) { return step('extract', selector, async () => extract(selector, 8000)); },
    snapshot() { return step('snapshot', null, async () => snapshot({ budget: 8000 }).text); },
  };
  Object.defineProperty(g, '__velkor', { value: api, configurable: false, enumerable: false });
  return epoch;
})())JS";

}  // namespace velkor::browser_tools
