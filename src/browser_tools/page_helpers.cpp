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
  // A text of the page cut before it is cleaned: an attribute of megabytes costs no more than a short one.
  const short = (s, n) => clean(String(s || '').slice(0, n * 4 + 64));
  // Elements with click listeners of their own, as the page map last read them through the debugger.
  let listened = new WeakSet();
  // Per root (document or shadow root) of the current map: each control's labels, read in one pass.
  let labelIndexes = null;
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
  // Fields whose value is the user's secret: it is filled, never read back into an answer.
  const SECRET_COMPLETION = /^(current-password|new-password|one-time-code|cc-.+)$/;
  function secretField(el) {
    if (!el || (el.localName !== 'input' && el.localName !== 'textarea')) return false;
    if (el.localName === 'input' && inputType(el) === 'password') return true;
    return (el.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/).some((t) => SECRET_COMPLETION.test(t));
  }
  const charCount = (s) => { let n = 0; for (const _ of String(s)) n++; return n; };
  // The text under `root` in document order, as textContent gives it but with elements apart ("Reply" and
  // "Forward" side by side read as two words), read only as far as a name of `limit` characters needs: a
  // subtree of megabytes costs what its first lines cost. `skip` leaves out the subtrees it names.
  function textOf(root, limit, skip) {
    if (root.nodeType === 3) return short(root.data, limit);
    const want = limit * 4 + 64;
    let out = '';
    let visits = 0;
    let node = root.firstChild;
    while (node && out.length < want && visits++ < 4000) {
      const skipped = node.nodeType === 1 && skip && skip(node);
      if (node.nodeType === 3 || node.nodeType === 4) out += node.data.slice(0, want - out.length);
      else if (node.nodeType === 1) out += ' ';
      if (node.nodeType === 1 && node.firstChild && !skipped) { node = node.firstChild; continue; }
      while (node && node !== root && !node.nextSibling) node = node.parentNode;
      if (!node || node === root) break;
      node = node.nextSibling;
    }
    return clean(out);
  }
  // The labels of each control of a root, from one pass over its labels; `el.labels` walks the whole
  // document for every control it is asked about.
  function labelIndex(root) {
    const index = new Map();
    for (const label of root.querySelectorAll('label')) {
      const control = label.control;
      if (!control) continue;
      if (!index.has(control)) index.set(control, []);
      index.get(control).push(label);
    }
    return index;
  }
  function labelsOf(el) {
    const root = el.getRootNode();
    if (!root.querySelectorAll) return [];
    let index = labelIndexes && labelIndexes.get(root);
    if (!index) {
      index = labelIndex(root);
      if (labelIndexes) labelIndexes.set(root, index);
    }
    return index.get(el) || [];
  }
  // What leaves out the items nested in `el` when it is an item of a list or tree that holds further
  // items (a folder with its subfolders); none when it holds none.
  function nestedItems(el) {
    if (!el.firstElementChild) return null;
    const kind = kindOf(el);
    const group = (n) => n.localName === 'ul' || n.localName === 'ol' || n.getAttribute('role') === 'group' ||
      n.getAttribute('role') === 'tree' || n.getAttribute('role') === 'treeitem' || kindOf(n) === kind;
    if ((el.localName === 'li' || el.getAttribute('role') === 'treeitem') &&
        el.querySelector('ul, ol, li, [role=group], [role=treeitem]')) return group;
    for (const child of el.children) {
      if (kindOf(child) === kind) return group;
      for (const grandchild of child.children) if (kindOf(grandchild) === kind) return group;
    }
    return null;
  }
  const FIELDS = new Set(['input', 'textarea', 'select']);
  const CONTROLS = 'input:not([type=hidden]), textarea, select, button';
  // The text beside a field that has no label: the header cell of its row (or of its column) in a table,
  // else the text right before it (right after it, for a check box or a radio button), looked for up to two
  // levels up while each level holds no other control. Short texts only: a paragraph is no label.
  function besideText(el, n) {
    const t = inputType(el);
    if (el.localName === 'input' && (t === 'hidden' || t === 'submit' || t === 'button' || t === 'reset' || t === 'image')) return '';
    const fits = (s) => (s && s.length <= 80 ? s : '');
    const cell = el.parentElement && el.parentElement.closest('td, th');
    if (cell && cell.querySelectorAll(CONTROLS).length === 1) {
      for (let c = cell.previousElementSibling; c; c = c.previousElementSibling) {
        if (c.querySelector(CONTROLS)) break;
        const text = fits(textOf(c, n));
        if (text) return text;
      }
      const table = cell.closest('table');
      const row = cell.parentElement;
      const head = table && (table.tHead && table.tHead.rows[0] || table.rows[0]);
      if (head && head !== row && cell.cellIndex >= 0) {
        const over = head.cells[cell.cellIndex];
        const text = over && over.localName === 'th' ? fits(textOf(over, n)) : '';
        if (text) return text;
      }
    }
    const after = el.localName === 'input' && (t === 'checkbox' || t === 'radio');
    for (let node = el, level = 0; node && level < 3; node = node.parentElement, level++) {
      if (level > 0 && (node === node.ownerDocument.body || node.querySelectorAll(CONTROLS).length > 1)) break;
      for (let s = after ? node.nextSibling : node.previousSibling; s; s = after ? s.nextSibling : s.previousSibling) {
        if (s.nodeType === 3) {
          const text = clean(s.data);
          if (text) return fits(short(text, n));
          continue;
        }
        if (s.nodeType !== 1) continue;
        if (s.matches(CONTROLS) || s.querySelector(CONTROLS)) return '';
        if (s.localName === 'script' || s.localName === 'style' || !visible(s)) continue;
        const text = textOf(s, n);
        if (text) return fits(text);
      }
    }
    return '';
  }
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
  // The element's name, at most about `limit` characters of it read; `from.text` is set when the name is
  // the element's own text.
  function nameOf(el, role, limit, from) {
    const n = limit || 100;
    const doc = el.ownerDocument;
    const by = el.getAttribute('aria-labelledby');
    if (by) {
      const t = clean(by.slice(0, 2000).split(/\s+/).slice(0, 20).map((id) => id && doc.getElementById(id)).filter(Boolean)
        .map((e) => textOf(e, n)).join(' '));
      if (t) return t;
    }
    const aria = short(el.getAttribute('aria-label'), n);
    if (aria) return aria;
    if (el.localName === 'input' || el.localName === 'textarea' || el.localName === 'select' || el.localName === 'button' ||
        el.localName === 'meter' || el.localName === 'output' || el.localName === 'progress') {
      const t = clean(labelsOf(el).slice(0, 5).map((l) => textOf(l, n)).join(' '));
      if (t) return t;
    }
    if (el.localName === 'input') {
      const t = inputType(el);
      if (t === 'submit' || t === 'button' || t === 'reset') return short(el.value, n) || (t === 'submit' ? 'Submit' : '');
      if (t === 'image') return short(el.getAttribute('alt'), n);
    }
    if (el.localName === 'img') return short(el.getAttribute('alt'), n);
    if (role === null || NAMED_BY_TEXT.has(role)) {
      // An item that holds items of its own (a tree's folder) is named by its own text, not theirs.
      const nested = nestedItems(el);
      const t = (nested && textOf(el, n, nested)) || textOf(el, n);
      if (t) {
        if (from) from.text = true;
        return t;
      }
    }
    if (FIELDS.has(el.localName)) {
      const t = besideText(el, n);
      if (t) return t;
    }
    const hint = short(el.getAttribute('placeholder'), n) || short(el.getAttribute('title'), n);
    if (hint) return hint;
    if (el.localName === 'iframe') return short(el.getAttribute('name') || el.getAttribute('src'), n);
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
  // The kind of an element for telling an item nested in an item of its own kind (a tree's li in an li, a
  // node's div in a div of the same class) from the parts of one target.
  const kindOf = (el) => el.localName === 'li' ? 'li' : el.localName + '.' + (typeof el.className === 'string' ? el.className : '');
  // `cursor` is the element's computed cursor and `chain` the kinds of the pointer-cursor ancestors right
  // above it (null when its parent has another cursor). The cursor is inherited, so inside a pointer
  // element only what has a reason of its own counts: a listener, a nested item of its kind.
  function clickable(el, cursor, chain) {
    if (el.hasAttribute('onclick') || labelForHidden(el)) return true;
    const tab = el.getAttribute('tabindex');
    if (tab !== null && Number(tab) >= 0) return true;
    if (listened.has(el) && el !== el.ownerDocument.documentElement && el !== el.ownerDocument.body &&
        (cursor === 'pointer' || !el.firstElementChild)) return true;
    if (cursor !== 'pointer') return false;
    if (!chain) return true;
    const kind = kindOf(el);
    for (let c = chain; c; c = c.up) if (c.kind === kind) return true;
    return false;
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
    const name = cut(nameOf(el, roleOf(el), 60), 60);
    const id = el.id ? '#' + cut(el.id, 60) : '';
    const cls = typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).slice(0, 4).join('.') : '';
    return (known ? refText(known.n) + ' ' : '') + '[' + role + '] <' + el.localName + id + cls + '>' + (name ? ' "' + name + '"' : '');
  }
  function extras(el, role) {
    let out = '';
    if (secretField(el)) {
      if (inputType(el) === 'password' && el.localName === 'input') out += ' type=password';
      else out += ' autocomplete=' + cut(clean(el.getAttribute('autocomplete')), 40);
      if (el.value) out += ' value not shown (' + charCount(el.value) + ' characters)';
    } else if (el.localName === 'input' || el.localName === 'textarea') {
      const t = inputType(el);
      if (t === 'file') out += ' type=file' + (el.files && el.files.length ? ' files=' + el.files.length : '');
      else if (t !== 'checkbox' && t !== 'radio' && t !== 'submit' && t !== 'button' && el.value) out += ' value="' + cut(short(el.value, 80), 80) + '"';
      if (t !== 'text' && t !== 'password' && t !== 'file' && el.localName === 'input' && role === 'textbox') out += ' type=' + t;
    } else if (el.localName === 'select') {
      if (el.multiple) out += ' multiple';
      const chosen = el.selectedOptions ? Array.from(el.selectedOptions).slice(0, 20).map((o) => textOf(o, 80)) : [];
      if (chosen.length) out += ' value="' + cut(chosen.join(', '), 160) + '"';
    } else if (el.localName === 'option' && el.selected && el.closest('select') && el.closest('select').multiple) {
      out += ' selected';
    } else if (role === 'textbox' && el.isContentEditable) {
      const t = textOf(el, 80);
      if (t) out += ' value="' + cut(t, 80) + '"';
    }
    if (el.checked === true || el.getAttribute('aria-checked') === 'true') out += ' checked';
    if (el.getAttribute('aria-expanded') === 'true') out += ' expanded';
    if (el.getAttribute('aria-selected') === 'true') out += ' selected';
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
  // of each owned element (the first that names it; never one that sits, through the DOM or through what
  // it is owned by, inside it: a loop would take them all out of the map) and the owned ones of each
  // owner, in the order it names them.
  function ownership(doc) {
    const ownerOf = new Map();
    const owned = new Map();
    const above = (node) => ownerOf.get(node) || node.parentNode || node.host || null;
    // Whether `owner` sits inside `el` in the map as it stands; a chain too long to follow counts as a loop.
    const within = (owner, el) => {
      let steps = 0;
      for (let up = owner; up; up = above(up)) {
        if (up === el || ++steps > 1000) return true;
      }
      return false;
    };
    let names = 0;
    for (const owner of doc.querySelectorAll('[aria-owns]')) {
      for (const id of (owner.getAttribute('aria-owns') || '').slice(0, 4000).trim().split(/\s+/)) {
        if (++names > 5000) break;
        const el = id && doc.getElementById(id);
        if (!el || el === owner || ownerOf.has(el) || within(owner, el)) continue;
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
    // The name of each line that lists an element, for telling a container from the targets it holds.
    const named = [];
    const unreadable = [];
    let used = 0;
    let hidden = 0;
    let left = 0;
    const full = () => left > 0 || used >= budget;
    const push = (line, name) => {
      if (used + line.length + 1 > budget) { left++; return; }
      lines.push(line);
      named.push(name === undefined ? null : name);
      used += line.length + 1;
    };
    const visit = (el, depth, chain) => {
      if (depth > 400 || seen.has(el)) return;
      seen.add(el);
      const role = roleOf(el);
      const tag = el.localName;
      if (tag === 'script' || tag === 'style' || tag === 'template' || tag === 'noscript') return;
      if (tag === 'iframe' || tag === 'frame') {
        let doc = null;
        try { doc = el.contentDocument; } catch (e) {}
        if (!(opts.full || visible(el))) return;
        if (full()) { left++; return; }
        const label = cut(nameOf(el, 'iframe', 100) || short(el.getAttribute('src'), 100) || 'iframe', 100);
        if (doc && doc.documentElement) {
          push('── 嵌套 frame：' + label + ' ──');
          visit(doc.documentElement, depth + 1, null);
          push('── frame 结束 ──');
        } else if (opts.remote) {
          push('\u0000frame:' + remote.length);
          remote.push(label);
          state.remoteFrames.push(el);
        } else {
          unreadable.push(label);
        }
        return;
      }
      // A control's cursor matters only to what it holds.
      const active = role !== null && ACTIVE.has(role);
      const cursor = role === 'heading' || active && !el.firstElementChild ? '' : win(el).getComputedStyle(el).cursor;
      const below = cursor === 'pointer' ? { kind: kindOf(el), up: chain } : null;
      let mine = -1;
      let ownName = null;
      if (role === 'heading' && visible(el)) {
        if (full()) left++;
        else {
          const t = cut(textOf(el, 100), 100);
          if (t) push('# ' + t);
        }
      } else if (active || clickable(el, cursor, chain)) {
        const shown = visible(el) && takesPointer(el);
        const viaLabel = labelForHidden(el);
        if (shown || opts.full) {
          if (full()) { left++; }
          else {
            const r = viaLabel ? (viaLabel.type === 'file' ? 'button' : roleOf(viaLabel) || 'button') : (role || 'clickable');
            const from = {};
            const name = cut(nameOf(el, role, 100, from), 100);
            const n = numberFor(el, r, name);
            const before = lines.length;
            push(refText(n) + ' [' + r + '] "' + name + '"' + extras(viaLabel || el, r) +
              (viaLabel && viaLabel.type === 'file' ? ' (file input)' : '') + (shown ? '' : ' hidden'), name);
            if (lines.length > before && role === null && from.text && name) { mine = before; ownName = name; }
          }
        } else {
          hidden++;
        }
        if (role === 'button' || role === 'link' || role === 'option' || role === 'textbox' && !el.isContentEditable) {
          // Their own content is their name; what they own elsewhere is still theirs to list.
          for (const child of ownershipOf(el.ownerDocument).owned.get(el) || []) visit(child, depth + 1, below);
          return;
        }
      }
      const first = lines.length;
      for (const child of kidsOf(el)) visit(child, depth + 1, below);
      // A container named only by the targets it holds (a focusable menu of one suggestion) is no target of
      // its own: its line would repeat theirs and do nothing.
      if (mine >= 0 && lines.length > first) {
        const inner = named.slice(first).filter((x) => x !== null && x !== '');
        const joined = clean(inner.join(' '));
        // Names cut short say too little to tell (nested boxes of one long text): those stay.
        if (inner.length && joined === ownName && !ownName.endsWith('…')) {
          used -= lines[mine].length + 1;
          lines[mine] = null;
          named[mine] = null;
        }
      }
    };
    let root = document.documentElement;
    if (opts.selector) {
      root = query(opts.selector);
      if (!root) throw new Error('NOTFOUND:no element matches selector ' + opts.selector);
    }
    labelIndexes = new Map();
    try {
      visit(root, 0, null);
    } finally {
      labelIndexes = null;
    }
    const kept = lines.filter((l) => l !== null);
    let text = 'Page: ' + cut(short(document.title, 200), 200) + ' — ' + cut(location.href, 300) + '\n' + kept.join('\n');
    if (!kept.length) text += '(no interactable elements' + (hidden ? '; ' + hidden + ' hidden ones: full=true shows them' : '') + ')';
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
        if (visible(el) || labelForHidden(el) || isOption(el) || Date.now() >= end) return el;
      } catch (e) {
        if (!String(e.message).startsWith('NOTFOUND:') || Date.now() >= end) throw e;
      }
      await later(50);
    }
  }

  // Whether a listener of the page's own sits on the path of an event. The window, the document, the root,
  // the body and an application's mount point (a large box right under the body, where a framework takes
  // every event of the page) aside: those hear every click, landed or not.
  function heardOnPath(path) {
    for (const node of path) {
      if (node.nodeType !== 1 || !listened.has(node)) continue;
      const doc = node.ownerDocument;
      if (node === doc.documentElement || node === doc.body) continue;
      const top = node.parentNode === doc.body || node.parentNode === doc.documentElement;
      if (top && node.getElementsByTagName('*').length > 200) continue;
      return true;
    }
    return false;
  }
  // How long an action the page took without a visible change yet waits for one: its handler may change
  // the page a moment later.
  const GRACE_MS = 250;
  // Watches for what an action on `target` changed: DOM mutations, the address, a navigation that began,
  // and what the page's script took without showing it: a click its handler heard or whose default it
  // prevented, a drop it accepted, a value or a check that changed, the focus moved elsewhere.
  function watch(target) {
    const doc = document;
    const before = location.href;
    let mutations = 0;
    let took = null;
    let wake = null;
    const observer = new MutationObserver((records) => { mutations += records.length; if (wake) wake(); });
    observer.observe(doc, { subtree: true, childList: true, attributes: true, characterData: true });
    const own = target && target.ownerDocument !== doc ? target.ownerDocument : null;
    if (own) observer.observe(own, { subtree: true, childList: true, attributes: true, characterData: true });
    const taken = (why) => { if (!took) took = why; if (wake) wake(); };
    // Listened for on the window, after the page's own listeners of the same phase.
    const handlers = {
      click: (e) => {
        if (e.defaultPrevented || heardOnPath(e.composedPath())) taken('click');
        // A link that opens another tab or downloads changes nothing here: what it did is told apart.
        else if (e.composedPath().some((n) => n.localName === 'a' && n.hasAttribute('href') &&
                 (n.hasAttribute('download') || /^_(blank)$|^[^_]/.test(n.getAttribute('target') || '_self')))) taken('link');
      },
      drop: (e) => { if (e.defaultPrevented) taken('drop'); },
      input: () => taken('value'),
      change: () => taken('value'),
      focusin: (e) => { if (target && e.target !== target) taken('focus'); },
    };
    const views = [win(target || doc.documentElement)];
    if (own && doc.defaultView && !views.includes(doc.defaultView)) views.push(doc.defaultView);
    for (const v of views) for (const [type, fn] of Object.entries(handlers)) v.addEventListener(type, fn);
    state.navigating = null;
    let shownNow = false;
    return {
      // Something became visible or hidden that no mutation tells of (a submenu under a resting pointer).
      shown() { shownNow = true; if (!took) took = 'hover'; },
      async settle(ms) {
        const end = Date.now() + ms;
        let until = end;
        while (!mutations && !shownNow && location.href === before && !state.navigating && Date.now() < until) {
          if (took) until = Math.min(until, (this.tookAt = this.tookAt || Date.now()) + GRACE_MS);
          await new Promise((r) => { wake = r; setTimeout(r, Math.min(50, Math.max(0, until - Date.now()))); });
        }
        observer.disconnect();
        for (const v of views) for (const [type, fn] of Object.entries(handlers)) v.removeEventListener(type, fn);
        return { mutations, urlChanged: location.href !== before, url: location.href, navigating: state.navigating, took };
      },
    };
  }
  function focusScroll(el) {
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  }
  // Scrolls the element into view only when it is not wholly there: a page moved under a resting pointer
  // would take the hover from the menu it opened.
  function intoView(el) {
    const r = el.getBoundingClientRect();
    const w = win(el);
    if (r.top < 0 || r.left < 0 || r.bottom > w.innerHeight || r.right > w.innerWidth) focusScroll(el);
  }
  // The element that takes a press at (x, y) of the element's document instead of it; null when it is the
  // element itself or one inside it.
  function coveredBy(el, x, y) {
    const hit = el.ownerDocument.elementFromPoint(x, y);
    let on = hit;
    while (on && on !== el) on = on.parentNode || on.host;
    if (on || !hit) return null;
    let deep = hit;
    while (deep && deep.shadowRoot) {
      const inner = deep.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === deep) break;
      deep = inner;
    }
    let up = deep;
    while (up && up !== el) up = up.parentNode || up.host;
    return up ? null : deep || hit;
  }
  // A point of the element's document as a point of the top document this world reaches (the frames of its
  // own process that hold it, added up).
  function pageOffset(el, x, y) {
    let wv = win(el);
    while (wv.frameElement) {
      const fr = wv.frameElement.getBoundingClientRect();
      x += fr.left + wv.frameElement.clientLeft;
      y += fr.top + wv.frameElement.clientTop;
      wv = wv.parent;
    }
    return { x, y };
  }
  const centre = (el) => { const r = el.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; };

  // A person's mouse, as the page hears it: on its way onto `el` the elements it leaves hear out and leave,
  // those it comes into over and enter, then move; a press is down, up and click. `state.hovered` is where
  // the pointer last rested in this document.
  function mouseInit(el, x, y, extra) {
    return Object.assign({ bubbles: true, cancelable: true, composed: true, view: win(el), clientX: x, clientY: y,
      screenX: x, screenY: y, button: 0, buttons: 0, pointerId: 1, pointerType: 'mouse', isPrimary: true }, extra);
  }
  function fire(el, type, init) {
    const w = win(el);
    const Made = type.startsWith('pointer') ? w.PointerEvent : w.MouseEvent;
    return el.dispatchEvent(new Made(type, init));
  }
  function moveOnto(el, x, y) {
    const from = state.hovered ? state.hovered.deref() : null;
    state.hovered = new WeakRef(el);
    if (from !== el) {
      const above = (n) => { const out = []; for (; n; n = n.parentNode || n.host) if (n.nodeType === 1) out.push(n); return out; };
      const into = above(el);
      const left = from && from.isConnected ? above(from) : [];
      const kept = new Set(into.filter((n) => left.includes(n)));
      const quiet = (init) => Object.assign({}, init, { bubbles: false, cancelable: false });
      if (left.length) {
        const out = mouseInit(from, x, y, { relatedTarget: el });
        for (const [over, leave] of [['pointerout', 'pointerleave'], ['mouseout', 'mouseleave']]) {
          fire(from, over, out);
          for (const n of left) if (!kept.has(n)) fire(n, leave, quiet(out));
        }
      }
      const init = mouseInit(el, x, y, { relatedTarget: from || null });
      for (const [over, enter] of [['pointerover', 'pointerenter'], ['mouseover', 'mouseenter']]) {
        fire(el, over, init);
        for (let i = into.length - 1; i >= 0; i--) if (!kept.has(into[i])) fire(into[i], enter, quiet(init));
      }
    }
    fire(el, 'pointermove', mouseInit(el, x, y));
    fire(el, 'mousemove', mouseInit(el, x, y));
  }
  function pressOn(el, x, y) {
    const down = mouseInit(el, x, y, { buttons: 1, detail: 1 });
    // A pointer press the page cancels has no mouse press after it; a mouse press it cancels moves no focus.
    if (fire(el, 'pointerdown', down) && fire(el, 'mousedown', down) && typeof el.focus === 'function') {
      el.focus({ preventScroll: true });
    }
    const up = mouseInit(el, x, y, { detail: 1 });
    if (fire(el, 'pointerup', up)) fire(el, 'mouseup', up);
    fire(el, 'click', up);
  }
  // An option of a list: a click chooses it, and in a list of several choices adds it to them (or takes
  // it out), as a click with Control held does.
  function chooseOption(el) {
    const select = el.closest('select');
    const before = chosenOf(select).join('\u0000');
    if (select.multiple) el.selected = !el.selected;
    else el.selected = true;
    const changed = chosenOf(select).join('\u0000') !== before;
    if (changed) {
      select.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }
    return { option: true, chosen: chosenOf(select), several: select.multiple, changed, target: describe(el),
      list: describe(select), mutations: 0, urlChanged: false, url: location.href, navigating: null, took: changed ? 'value' : null };
  }
  const isOption = (el) => el.localName === 'option' && !!el.closest('select');
  // The visibility of the elements around `el` (two levels up, the first 300): what a resting pointer
  // shows there (a submenu, a hover card) changes no DOM.
  function around(el) {
    const scope = (el.parentElement && el.parentElement.parentElement) || el.parentElement || el;
    const all = [scope, ...Array.from(scope.querySelectorAll('*')).slice(0, 300)];
    return all.map((n) => visible(n)).join('');
  }
  // The in-page click: the pointer's way onto the element and its press, as events.
  async function jsClick(target, expected, verifyMs, waitMs) {
    const el = await find(target, expected, waitMs);
    if (isOption(el)) return chooseOption(el);
    intoView(el);
    const { x, y } = centre(el);
    const w = watch(el);
    moveOnto(el, x, y);
    pressOn(el, x, y);
    const result = await w.settle(verifyMs);
    result.target = describe(el);
    return result;
  }
  // What a style rule changes that a person sees open or close under a resting pointer (a submenu, a hover
  // card); a colour or an underline is no such change.
  const SHOWING = /(^|;)\s*(display|visibility|opacity|pointer-events|height|max-height|width|max-width|transform|clip|clip-path|left|right|top|bottom|position|z-index|overflow)\s*:/;
  // Per document: the selectors, each without its :hover, under which a resting pointer shows or hides
  // something; read again when the document's rules change in number.
  const hoverRules = new WeakMap();
  function hoverSelectors(doc) {
    let count = 0;
    const sheets = Array.from(doc.styleSheets || []);
    for (const sheet of sheets) { try { count += sheet.cssRules.length; } catch (e) {} }
    const known = hoverRules.get(doc);
    if (known && known.count === count) return known.selectors;
    const selectors = [];
    const read = (rules, depth) => {
      for (const rule of rules) {
        if (selectors.length >= 500) return;
        if (rule.selectorText && rule.selectorText.includes(':hover') && rule.style && SHOWING.test(rule.style.cssText)) {
          for (const part of rule.selectorText.split(',')) {
            const at = part.indexOf(':hover');
            if (at < 0) continue;
            // The compound that holds :hover and all before it: the element the pointer rests on.
            const rest = part.slice(at + 6);
            const end = rest.search(/[\s>+~]/);
            const head = (part.slice(0, at) + (end < 0 ? rest : rest.slice(0, end))).trim();
            selectors.push(head === '' || /[\s>+~]$/.test(head) ? head + '*' : head);
          }
        }
        if (rule.cssRules && depth < 4) read(rule.cssRules, depth + 1);
      }
    };
    for (const sheet of sheets) { try { read(sheet.cssRules, 0); } catch (e) {} }
    hoverRules.set(doc, { count, selectors });
    return selectors;
  }
  // Whether a pointer resting on `el` shows or hides something by the page's styles alone.
  function hoverMatters(el) {
    for (const selector of hoverSelectors(el.ownerDocument)) {
      try { if (el.closest(selector)) return true; } catch (e) {}
    }
    return false;
  }
  // The default click's first half: the element found and brought into view and its changes watched from
  // here. When a resting pointer changes what the page shows there (a style of :hover) and nothing covers
  // the element, the point where the pointer is to rest on it (in the top document this world reaches);
  // otherwise the way onto it and the press made here as events, and what they changed (`pressed`).
  async function aim(target, expected, waitMs, verifyMs) {
    const el = await find(target, expected, waitMs);
    if (isOption(el)) return chooseOption(el);
    intoView(el);
    const { x, y } = centre(el);
    const over = visible(el) ? coveredBy(el, x, y) : el;
    // A tab in the background takes no pointer (its input waits for a frame it does not draw).
    const shown = el.ownerDocument.visibilityState !== 'hidden';
    if (over || !shown || !hoverMatters(el)) {
      const w = watch(el);
      moveOnto(el, x, y);
      pressOn(el, x, y);
      const result = await w.settle(verifyMs);
      result.target = describe(el);
      result.epoch = epoch;
      result.pressed = true;
      return result;
    }
    state.aimed = { el, around: around(el) };
    state.pending = watch(el);
    const at = pageOffset(el, x, y);
    return { x: at.x, y: at.y, target: describe(el), epoch };
  }
  // Its second half, once the pointer rests on the element (`rested`; else its way there is made here):
  // the press, and what it changed.
  async function press(verifyMs, rested) {
    const aimed = state.aimed;
    state.aimed = null;
    const w = state.pending;
    state.pending = null;
    if (!aimed || !aimed.el.isConnected || !w) return { gone: true, epoch };
    const el = aimed.el;
    const { x, y } = centre(el);
    if (rested) state.hovered = new WeakRef(el);
    else moveOnto(el, x, y);
    // What the resting pointer showed counts as what the click did.
    if (around(el) !== aimed.around) w.shown();
    pressOn(el, x, y);
    const result = await w.settle(verifyMs);
    result.target = describe(el);
    result.epoch = epoch;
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
        const cx = r.left + r.width / 2;
        const cy = r.top + r.height / 2;
        const over = coveredBy(el, cx, cy);
        if (over) return { intercepted: describe(over), target: describe(el) };
        const { x, y } = pageOffset(el, cx, cy);
        state.pending = watch(el);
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
  const chosenOf = (select) => Array.from(select.selectedOptions).map((o) => clean(o.textContent));
  function valueOf(el) {
    if (el.localName === 'select') return chosenOf(el).join(', ');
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
    // What the answer may say of the field's value: a secret field's only by its length.
    const reading = (extra) => Object.assign(secretField(el)
      ? { secret: true, chars: charCount(el.value), changed: el.value !== before }
      : { before, after: valueOf(el), changed: valueOf(el) !== before }, { done: true, target: described }, extra);
    if (disabled(el)) return { error: 'disabled: ' + described };
    focusScroll(el);
    if (el.localName === 'select') {
      const options = Array.from(el.options);
      const optionFor = (name) => {
        const want = clean(name).toLowerCase();
        return options.find((o) => clean(o.textContent).toLowerCase() === want || o.value.toLowerCase() === want);
      };
      // Several choices come one per line; a list of them in one line, by commas, when no option is named so.
      let wants = String(text).split('\n').map(clean).filter(Boolean);
      if (wants.length === 1 && !optionFor(wants[0]) && wants[0].includes(',')) {
        const parts = wants[0].split(',').map(clean).filter(Boolean);
        if (parts.length > 1 && parts.every(optionFor)) wants = parts;
      }
      if (!wants.length) wants = [clean(text)];
      const listed = () => options.slice(0, 50).map((o) => clean(o.textContent)).join(', ');
      const missing = wants.filter((w) => !optionFor(w));
      if (missing.length) return { error: 'no option "' + missing.join('", "') + '" in ' + described + '; options: ' + listed() };
      if (!el.multiple && wants.length > 1) {
        return { error: described + ' takes one choice, and ' + wants.length + ' were given (' + wants.join(', ') +
          '); give one of its options: ' + listed() };
      }
      const chosen = new Set(wants.map(optionFor));
      let changed = false;
      for (const o of options) {
        if (o.selected !== chosen.has(o)) { o.selected = chosen.has(o); changed = true; }
      }
      if (changed) {
        el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }
      return reading(el.multiple ? { several: true } : {});
    }
    if (el.localName === 'input' && (inputType(el) === 'checkbox' || inputType(el) === 'radio')) {
      const want = /^(true|1|yes|on|checked)$/i.test(clean(text));
      const was = el.checked;
      if (el.checked !== want) el.click();
      return { done: true, before: String(was), after: String(el.checked), changed: was !== el.checked, target: described };
    }
    if (el.localName === 'input' && VALUE_TYPES.has(inputType(el))) {
      el.focus();
      if (el.value !== text) setNative(el, text);
      return reading();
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
    state.typing = { el, before };
    if (text === '') {
      el.ownerDocument.execCommand('delete');
      if (field && el.value !== '') setNative(el, '');
      return reading();
    }
    return { insert: true, target: described, secret: secretField(el) };
  }
  // The field typed into, after the insertion: whether it holds the text, and what it reads (a secret
  // field's length only).
  function readTyped(text) {
    const typing = state.typing;
    const el = typing && typing.el;
    if (!el || !el.isConnected) return { gone: true };
    const value = valueOf(el);
    const out = { holds: value.includes(text), changed: value !== typing.before, focused: el.ownerDocument.activeElement === el };
    if (secretField(el)) return Object.assign(out, { secret: true, chars: charCount(value) });
    return Object.assign(out, { value });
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
    return secretField(el) ? 'filled (' + charCount(el.value) + ' characters)' : valueOf(el);
  }
  // What the model reads of an element: the text a user sees there, nothing of a hidden one.
  function visibleText(el) {
    if (!el || !el.isConnected) return '';
    if (el !== el.ownerDocument.body && el !== el.ownerDocument.documentElement && !visible(el)) return '';
    return clean(el.innerText);
  }
  // The page's reading part: the first article, main or content-classed element a user sees with more
  // text than a link's ("Skip to content", an empty hidden tab panel), else the body.
  function readingPart() {
    let bodyChars = null;
    for (const selector of ['article', 'main', '[class*=content]']) {
      let tried = 0;
      for (const el of document.querySelectorAll(selector)) {
        if (++tried > 20) break;
        if (!visible(el)) continue;
        const r = el.getBoundingClientRect();
        if (r.width < 40 || r.height < 16) continue;
        const chars = visibleText(el).length;
        if (chars >= 200) return el;
        if (bodyChars === null) bodyChars = visibleText(document.body).length;
        if (chars > 0 && chars * 2 >= bodyChars) return el;
      }
    }
    return document.body;
  }
  // What a field shows: its value, a list's choices, a button's label; a secret field's length only.
  function fieldText(el) {
    if (secretField(el)) return el.value ? '[value not shown (' + charCount(el.value) + ' characters)]' : '';
    if (el.localName === 'select') return chosenOf(el).join(', ');
    if (el.localName === 'textarea') return el.value;
    const t = inputType(el);
    if (t === 'hidden' || t === 'file' || t === 'image' || t === 'checkbox' || t === 'radio') return '';
    return String(el.value || '');
  }
  const BLOCKISH = /^(block|flex|grid|table|table-row|table-cell|list-item|flow-root)/;
  // The text a user reads in `el`, the values its fields show in their places; read only as far as
  // `limit` characters need.
  function readableText(el, limit) {
    if (FIELDS.has(el.localName)) return clean(fieldText(el));
    if (!el.querySelector('input, textarea, select')) return clean(el.innerText);
    const parts = [];
    let size = 0;
    const add = (t) => { if (t) { parts.push(t); size += t.length; } };
    const walk = (node) => {
      for (let c = node.firstChild; c && size < limit * 2 + 256; c = c.nextSibling) {
        if (c.nodeType === 3) { add(c.data); continue; }
        if (c.nodeType !== 1) continue;
        const tag = c.localName;
        if (tag === 'script' || tag === 'style' || tag === 'template' || tag === 'noscript' || tag === 'option') continue;
        if (typeof c.checkVisibility === 'function' && !c.checkVisibility({ checkVisibilityCSS: true })) continue;
        if (FIELDS.has(tag)) { add(' ' + fieldText(c) + ' '); continue; }
        if (tag === 'br') { add(' '); continue; }
        const block = BLOCKISH.test(win(c).getComputedStyle(c).display);
        if (block) add(' ');
        walk(c.shadowRoot || c);
        if (block) add(' ');
      }
    };
    walk(el);
    return clean(parts.join(''));
  }
  // The text of what `target` names (a ref or a selector; none: the reading part), cut to `maxChars`.
  function extract(target, maxChars, expected) {
    const named = target ? String(target).trim() : '';
    const el = !named ? readingPart() : REF.test(named) ? resolve(named, expected) : query(named);
    if (!el || !el.isConnected) return '';
    if (el !== el.ownerDocument.body && el !== el.ownerDocument.documentElement && !visible(el)) return '';
    const text = readableText(el, maxChars);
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
  // The steps as the caller reads them now: those run, and the rest skipped when the script was stopped.
  function execSteps(log) {
    if (!state.execStopped) return log;
    return log.concat([{ op: 'skipped', ref: null, success: false, detail: 'remaining steps not run: ' + state.execStopped }]);
  }
  // The caller's answer for the script's run so far: its end, or a pause (below).
  function execNext() {
    return new Promise((answer) => {
      state.execAnswer = answer;
      state.execDone.then(answer);
    });
  }
  // Whether the page goes or stays (its navigation became a download) only the browser tells: the script waits
  // for the caller's word (execResume), and is answered as stopped here should the page go meanwhile.
  function pause() {
    return new Promise((resume) => {
      state.execResume = resume;
      state.execAnswer({ paused: true, steps: execSteps(state.execLog) });
    });
  }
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
        state.execStopped = 'the page navigated after step ' + (log ? log.length : 0);
        const download = log && state.execAnswer ? await pause() : null;
        if (typeof download !== 'string') throw new Stop(state.execStopped);
        // The page stayed: the script goes on.
        state.execStopped = null;
        entry.detail = 'started a download: ' + download;
        return detail;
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
    v: 1, epoch, mapPage: snapshot, resolve, jsClick, aim, press, pointFor, settlePending, prepareType, readTyped, extractText: extract, waitFor,
    describe, valueOf,
    markListened(...els) { listened = new WeakSet(els); return els.length; },
    // Whether what `target` names, or an element it sits in, has a click listener of its own.
    heard(target, expected) {
      const el = resolve(target, expected);
      const path = [];
      for (let n = el; n; n = n.parentNode || n.host) path.push(n);
      return heardOnPath(path);
    },
    remoteFrame(i) { return state.remoteFrames[i] || null; },
    // What an action in one of its frames changed in the page itself (a frame that tells its page by a
    // message): watched from before the action, read after it.
    watchTop() { state.topWatch = watch(null); return epoch; },
    async settleTop() {
      const w = state.topWatch;
      state.topWatch = null;
      return w ? w.settle(0) : null;
    },
    // Runs `script` (a function of the helpers) as browser_exec's: answers its steps at its end, or a pause
    // with the steps so far after a step that set the page navigating.
    execRun(expected, script) {
      state.execLog = []; state.execStopped = null; state.execEpoch = expected; state.execResume = null;
      state.execDone = (async () => {
        let error = null;
        try { await script(api); } catch (e) { if (!(e instanceof Stop)) error = e; }
        const log = state.execLog || [];
        if (!state.execStopped && error) log.push({ op: 'script', ref: null, success: false, detail: String(error && error.message || error) });
        const steps = execSteps(log);
        state.execLog = null;
        state.execAnswer = null;
        return { steps };
      })();
      return execNext();
    },
    // Goes on with a paused script: `download` names the download the step's navigation became (the page
    // stayed); anything else stops it there. Answers as execRun does.
    execResume(download) {
      const resume = state.execResume;
      state.execResume = null;
      if (!resume) return null;
      const next = execNext();
      resume(download);
      return next;
    },
    click(target) { return step('click', target, async () => { const r = await jsClick(target, state.execEpoch, 0, 5000); return r.target; }); },
    fill(target, text) { return step('fill', target, async () => { const el = await find(target, state.execEpoch, 5000); return fillNow(el, String(text)); }); },
    scroll(px) { return step('scroll', null, async () => { scrollBy(0, Number(px) || 0); return scrollY; }); },
    wait(ms) { return step('wait', null, async () => { await later(Math.min(Number(ms) || 0, 30000)); return ms; }); },
    extract(target) { return step('extract', target, async () => extract(target, 8000, state.execEpoch)); },
    snapshot() { return step('snapshot', null, async () => snapshot({ budget: 8000 }).text); },
  };
  Object.defineProperty(g, '__velkor', { value: api, configurable: false, enumerable: false });
  return epoch;
})())JS";

}  // namespace velkor::browser_tools
