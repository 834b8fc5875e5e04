#pragma once
// The scripts the browser agent runs in pages. Elements are found through open
// shadow roots and same-origin frames; frames of other origins cannot be read
// from their parent, so the collect script reports them and the agent runs it
// again inside each of them.

namespace vt::browser::scripts {

// Lists the page's interactive elements in document order, numbers them
// (data-vt-index, from `start`) and, when asked, draws the numbers over them.
// Arguments: max, start, frame path (window.frames indexes from the top),
// draw. Returns url, title, elements, frames (paths of frames of another
// origin), scroll_y, page_height and viewport_height in one answer.
inline constexpr const char* kCollect = R"JS(
const [max, start, basePath, draw] = arguments;
const SEL = 'a[href],button,input,select,textarea,summary,[role=button],[role=link],[role=checkbox],[role=radio],' +
  '[role=switch],[role=tab],[role=menuitem],[role=option],[role=combobox],[role=textbox],[aria-haspopup],' +
  '[onclick],[contenteditable=""],[contenteditable=true],[tabindex]:not([tabindex="-1"])';
const clean = (s, n) => (s || '').replace(/\s+/g, ' ').trim().slice(0, n || 80);
const rendered = n => n.nodeType === 3 || (n.nodeType === 1 && n.id !== 'vt-overlay' && n.getClientRects().length > 0);
// Listed elements speak for themselves: only the plain text between them counts.
const nodeText = n => !rendered(n) || (n.nodeType === 1 && n.matches(SEL)) ? '' :
    n.nodeType === 3 ? n.textContent : (n.innerText || '');
// A few words of visible text on either side, from the nearest level that has any.
function around(el) {
  let before = '', after = '';
  for (let node = el, depth = 0; node && depth < 3 && !before && !after; node = node.parentElement, depth++) {
    for (let s = node.previousSibling; s && before.length < 60; s = s.previousSibling) before = nodeText(s) + ' ' + before;
    for (let s = node.nextSibling; s && after.length < 60; s = s.nextSibling) after += ' ' + nodeText(s);
    before = clean(before, 400); after = clean(after, 400);
  }
  before = before.length > 50 ? '…' + before.slice(-50).replace(/^\S*\s/, '') : before;
  after = after.length > 50 ? after.slice(0, 50).replace(/\s\S*$/, '') + '…' : after;
  return clean([before, after].filter(Boolean).join(' | '), 120);
}
// The overlay is built aside and put in place only when its boxes differ from
// the one drawn last: an unchanged page then stays unchanged, and so does its
// frame.
const overlay = draw ? document.createElement('div') : null;
let signature = '';
if (overlay) {
  overlay.id = 'vt-overlay';
  overlay.style.cssText = 'position:fixed;left:0;top:0;width:0;height:0;z-index:2147483647;pointer-events:none';
}
const colours = ['#e6194b', '#3cb44b', '#4363d8', '#f58231', '#911eb4', '#008080', '#9a6324', '#800000'];
const out = [], frames = [];
let next = start;
function consider(el, path, ox, oy) {
  if (el.tagName === 'INPUT' && el.type === 'hidden') {
    el.removeAttribute('data-vt-index');
    return;
  }
  const isFile = el.tagName === 'INPUT' && el.type === 'file';
  const r = el.getBoundingClientRect();
  const st = getComputedStyle(el);
  const hidden = r.width === 0 || r.height === 0 || st.visibility === 'hidden' || st.display === 'none';
  if (hidden && !isFile) {  // a hidden file field still takes files
    el.removeAttribute('data-vt-index');
    return;
  }
  const i = next++;
  if (el.getAttribute('data-vt-index') !== String(i)) el.setAttribute('data-vt-index', String(i));
  const isField = el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT';
  const isButtonInput = el.tagName === 'INPUT' && ['submit', 'button', 'reset'].includes(el.type);
  const win = el.ownerDocument.defaultView;
  const inView = !hidden && r.bottom > 0 && r.top < win.innerHeight && r.right > 0 && r.left < win.innerWidth;
  let covered = '';
  if (inView) {
    const root = el.getRootNode();
    const cx = Math.min(Math.max(r.left + r.width / 2, 0), win.innerWidth - 1);
    const cy = Math.min(Math.max(r.top + r.height / 2, 0), win.innerHeight - 1);
    const hit = (root.elementFromPoint ? root : el.ownerDocument).elementFromPoint(cx, cy);
    const ownLabel = hit && el.labels && Array.from(el.labels).some(l => l.contains(hit));
    if (hit && hit !== el && !el.contains(hit) && !hit.contains(el) && !ownLabel)
      covered = clean(hit.innerText || hit.getAttribute('aria-label') || hit.tagName.toLowerCase(), 40);
  }
  let label = el.labels && el.labels.length ? clean(el.labels[0].innerText) : '';
  if (!label && el.getAttribute('aria-labelledby')) {
    const ref = el.ownerDocument.getElementById(el.getAttribute('aria-labelledby'));
    if (ref) label = clean(ref.innerText);
  }
  const text = isButtonInput ? clean(el.value) : (isField ? '' : clean(el.innerText || el.getAttribute('aria-label') ||
      el.getAttribute('title') || el.getAttribute('alt')));
  out.push({
    index: i, tag: el.tagName.toLowerCase(), type: el.getAttribute('type') || '', role: el.getAttribute('role') || '',
    name: el.getAttribute('name') || '', id: el.id || '', label: label,
    aria_label: isField || !text ? clean(el.getAttribute('aria-label')) : '',
    placeholder: el.getAttribute('placeholder') || '', href: el.getAttribute('href') || '',
    text: text,
    value: isField && !isButtonInput && !isFile && el.type !== 'password' && el.tagName !== 'SELECT' ? clean(el.value) : '',
    selected: el.tagName === 'SELECT' && el.selectedIndex >= 0 ? clean(el.options[el.selectedIndex].text, 40) : '',
    options: el.tagName === 'SELECT' ? Array.from(el.options).slice(0, 15).map(o => clean(o.text, 40)).join(' | ') : '',
    checked: (el.type === 'checkbox' || el.type === 'radio') ? el.checked : null,
    expanded: el.getAttribute('aria-expanded') || '',
    disabled: !!el.disabled || el.getAttribute('aria-disabled') === 'true',
    near: around(el), in_view: inView, hidden: hidden, covered: covered, frame: path
  });
  if (overlay && inView) {
    const c = colours[i % colours.length];
    const box = document.createElement('div');
    box.style.cssText = `position:fixed;box-sizing:border-box;left:${ox + r.left}px;top:${oy + r.top}px;` +
      `width:${r.width}px;height:${r.height}px;border:2px solid ${c};pointer-events:none`;
    const tag = document.createElement('span');
    tag.textContent = String(i);
    tag.style.cssText = `position:absolute;${oy + r.top >= 14 ? 'top:-14px' : 'top:0'};right:-2px;background:${c};` +
      'color:#fff;font:bold 11px/13px sans-serif;padding:0 3px;border-radius:2px';
    box.appendChild(tag);
    overlay.appendChild(box);
    signature += box.style.cssText + tag.style.cssText + i + ';';
  }
}
function walk(root, win, path, ox, oy) {
  const doc = root.ownerDocument || root;
  const it = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT,
      {acceptNode: n => n.id === 'vt-overlay' ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT});
  for (let el = it.nextNode(); el && out.length < max; el = it.nextNode()) {
    if (el.matches(SEL)) consider(el, path, ox, oy);
    else if (el.hasAttribute('data-vt-index')) el.removeAttribute('data-vt-index');
    if (el.shadowRoot) walk(el.shadowRoot, win, path, ox, oy);
    if (el.tagName === 'IFRAME' || el.tagName === 'FRAME') {
      let n = -1;
      for (let k = 0; k < win.frames.length; k++) if (win.frames[k] === el.contentWindow) n = k;
      if (n < 0) continue;
      let d = null;
      try { d = el.contentDocument; } catch (e) { d = null; }
      const r = el.getBoundingClientRect();
      if (d && d.documentElement) walk(d, el.contentWindow, path.concat([n]), ox + r.left + el.clientLeft, oy + r.top + el.clientTop);
      else if (r.width > 0 && r.height > 0) frames.push(path.concat([n]));
    }
  }
}
walk(document, window, basePath, 0, 0);
const drawn = Array.from(document.querySelectorAll('#vt-overlay'));
if (overlay) overlay.dataset.sig = signature;
const keep = overlay && drawn.length === 1 && drawn[0].dataset.sig === signature &&
    drawn[0].parentNode === document.documentElement;
if (!keep) {
  drawn.forEach(o => o.remove());
  if (overlay) document.documentElement.appendChild(overlay);
}
return {url: location.href, title: document.title, elements: out, frames: frames,
        scroll_y: Math.round(window.scrollY), page_height: document.documentElement.scrollHeight,
        viewport_height: window.innerHeight};
)JS";

// Finds the element numbered `index` in this frame (through shadow roots and
// same-origin frames), scrolls it into view and does `mode` to it:
//   point  - its centre in this frame's viewport, whether something covers it
//            and whether clicking it is likely to load a page
//   focus  - focuses it and selects its content, ready to be typed over
//   clear  - empties it as a user would
//   select - chooses the option whose text or value is arguments[2]
//   element- the element itself (for WebDriver commands)
inline constexpr const char* kFind = R"JS(
const [index, mode, arg] = arguments;
const clean = (s, n) => (s || '').replace(/\s+/g, ' ').trim().slice(0, n || 80);
function find(root) {
  const hit = root.querySelector('[data-vt-index="' + index + '"]');
  if (hit) return hit;
  const doc = root.ownerDocument || root;
  const it = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
  for (let el = it.nextNode(); el; el = it.nextNode()) {
    let f = null;
    if (el.shadowRoot) f = find(el.shadowRoot);
    if (!f && (el.tagName === 'IFRAME' || el.tagName === 'FRAME')) {
      let d = null;
      try { d = el.contentDocument; } catch (e) { d = null; }
      if (d && d.documentElement) f = find(d);
    }
    if (f) return f;
  }
  return null;
}
const el = find(document);
if (!el) return {found: false};
const win = el.ownerDocument.defaultView;
let r = el.getBoundingClientRect();
if (r.top < 0 || r.bottom > win.innerHeight || r.left < 0 || r.right > win.innerWidth) {
  el.scrollIntoView({block: 'center', inline: 'center'});
  r = el.getBoundingClientRect();
}
const info = {found: true, tag: el.tagName.toLowerCase(), type: (el.getAttribute('type') || '').toLowerCase(),
              disabled: !!el.disabled, top_level: el.ownerDocument === document && el.getRootNode() === document};
const fire = () => {
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
};
if (mode === 'point') {
  const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
  const root = el.getRootNode();
  const hit = (root.elementFromPoint ? root : el.ownerDocument).elementFromPoint(cx, cy);
  const ownLabel = hit && el.labels && Array.from(el.labels).some(l => l.contains(hit));
  if (hit && hit !== el && !el.contains(hit) && !hit.contains(el) && !ownLabel)
    info.covered = clean(hit.innerText || hit.getAttribute('aria-label') || hit.tagName.toLowerCase(), 60);
  let x = cx, y = cy;
  for (let w = win; w !== window && w.frameElement; w = w.parent) {
    const fr = w.frameElement.getBoundingClientRect();
    x += fr.left + w.frameElement.clientLeft;
    y += fr.top + w.frameElement.clientTop;
  }
  info.x = x;
  info.y = y;
  // Links and submit buttons usually load a page: the agent clicks those over
  // WebDriver, which waits for the load.
  const a = el.closest('a[href]');
  const href = a ? a.getAttribute('href') : '';
  info.navigates = (!!a && !href.startsWith('#') && !href.startsWith('javascript:')) ||
      (!!el.form && (el.type === 'submit' || (el.tagName === 'BUTTON' && !el.getAttribute('type'))));
  info.new_tab = !!a && a.target === '_blank';
  if (info.top_level) info.element = el;
} else if (mode === 'focus') {
  el.focus();
  if (typeof el.select === 'function' && el.tagName !== 'SELECT') el.select();
  else if (el.isContentEditable) {
    const range = el.ownerDocument.createRange();
    range.selectNodeContents(el);
    const s = win.getSelection();
    s.removeAllRanges();
    s.addRange(range);
  }
  info.focused = el.ownerDocument.activeElement === el || (el.getRootNode().activeElement === el);
} else if (mode === 'clear') {
  el.focus();
  if ('value' in el) el.value = ''; else el.textContent = '';
  fire();
} else if (mode === 'select') {
  if (el.tagName !== 'SELECT') return Object.assign(info, {error: 'not a select element'});
  const want = String(arg).trim().toLowerCase();
  const opts = Array.from(el.options);
  const o = opts.find(o => clean(o.text).toLowerCase() === want || o.value.toLowerCase() === want) ||
            opts.find(o => clean(o.text).toLowerCase().includes(want));
  info.options = opts.map(o => clean(o.text, 40));
  if (o) {
    el.focus();
    el.value = o.value;
    fire();
    info.chosen = clean(o.text);
  }
} else if (mode === 'element') {
  info.element = el;
}
return info;
)JS";

// The visible text of the page, with that of its same-origin frames.
inline constexpr const char* kText = R"JS(
function text(doc, depth) {
  let t = doc.body ? doc.body.innerText : '';
  if (depth > 3) return t;
  for (const f of doc.querySelectorAll('iframe,frame')) {
    let d = null;
    try { d = f.contentDocument; } catch (e) { d = null; }
    if (d) t += '\n[frame] ' + text(d, depth + 1);
  }
  return t;
}
return text(document, 0);
)JS";

// Scrolls the first visible text that contains arguments[0] (any case) into
// the middle of the view; searches shadow roots and same-origin frames.
inline constexpr const char* kScrollToText = R"JS(
const want = String(arguments[0]).toLowerCase();
function search(root) {
  const doc = root.ownerDocument || root;
  const it = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let n = it.nextNode(); n; n = it.nextNode()) {
    if (n.nodeType === 3) {
      const p = n.parentElement;
      if (p && p.id !== 'vt-overlay' && n.textContent.toLowerCase().includes(want) && p.getClientRects().length) return p;
      continue;
    }
    let f = null;
    if (n.shadowRoot) f = search(n.shadowRoot);
    if (!f && (n.tagName === 'IFRAME' || n.tagName === 'FRAME')) {
      let d = null;
      try { d = n.contentDocument; } catch (e) { d = null; }
      if (d && d.body) f = search(d.body);
    }
    if (f) return f;
  }
  return null;
}
const el = document.body ? search(document.body) : null;
if (!el) return false;
el.scrollIntoView({block: 'center'});
return true;
)JS";

}  // namespace vt::browser::scripts
