// The page renderer: draws the element tree a page run returns and sends
// widget changes back. It knows element kinds, never pages.
//
// Sections: transport · patching · elements · widgets · containers ·
// dialog, toasts, fragments · start.
//
// Patching keeps DOM nodes whose element did not change, so focus, typing,
// open expanders, chosen tabs and scroll survive a page run. A node is
// rebuilt only when its element changed and it does not hold the focus.
import uPlot from "uplot";
import uplotCss from "uplot/dist/uPlot.min.css";
import { escapeHtml, inline, markdown } from "./markdown";

// The chart library's own style, bundled as text.
document.head.appendChild(Object.assign(document.createElement("style"), { textContent: uplotCss }));

type El = { k: string; id?: string; children?: El[]; [prop: string]: any };
type Reply = {
  session: string;
  tree?: { main: El; sidebar: El; dialog: El | null };
  fragment?: string;
  node?: El;
  toasts?: { text: string; icon: string }[];
  page?: { title: string; icon: string; layout: string } | null;
  session_expired?: boolean;
  error?: string;
};
type Request = { event?: any; fragment?: string };

const app = document.getElementById("bx-app")!;
app.innerHTML =
  '<aside class="bx-sidebar" hidden></aside><main class="bx-main"></main>' +
  '<div class="bx-status" hidden></div><div class="bx-banner" hidden></div><div class="bx-toasts"></div>';
const sidebarEl = app.querySelector(".bx-sidebar") as HTMLElement;
const mainEl = app.querySelector(".bx-main") as HTMLElement;
const statusEl = app.querySelector(".bx-status") as HTMLElement;
const bannerEl = app.querySelector(".bx-banner") as HTMLElement;
const toastsEl = app.querySelector(".bx-toasts") as HTMLElement;
let dialogEl: HTMLElement | null = null;

// ---------------------------------------------------------------- transport

let session = "";
let running = false;
let serverGone = false;
const queue: Request[] = [];
(window as any).__bx = { runs: 0, fragmentRuns: 0, lastApplyMs: 0 };

function enqueue(req: Request) {
  if (req.fragment !== undefined) {
    // A timer tick waits for nothing: skipped while anything else is pending.
    if (running || queue.length) return;
  } else if (req.event && req.event.id !== undefined) {
    // A newer value of the same widget replaces one not yet sent.
    const i = queue.findIndex((q) => q.event && q.event.id === req.event.id && req.event.value !== true);
    if (i >= 0) queue.splice(i, 1);
  }
  queue.push(req);
  pump();
}

function send(id: string, value: any) {
  enqueue({ event: { id, value } });
}

async function pump() {
  if (running || serverGone || !queue.length) return;
  const req = queue.shift()!;
  running = true;
  const indicator = window.setTimeout(() => {
    statusEl.textContent = "⏳ Menjalankan…";
    statusEl.hidden = false;
  }, 150);
  try {
    const res = await fetch("/_bx/run", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ session, ...req }),
    });
    let reply: Reply;
    try {
      reply = await res.json();
    } catch {
      throw new Error(`HTTP ${res.status}`);
    }
    if (!res.ok && (reply as any).stale) {
      if (!queue.length) queue.push({});
    } else if (!res.ok) {
      toast(reply.error || `Permintaan gagal (HTTP ${res.status}).`, "⚠️");
    } else {
      apply(reply);
    }
  } catch {
    lostServer();
  } finally {
    window.clearTimeout(indicator);
    statusEl.hidden = true;
    running = false;
    pump();
  }
}

function lostServer() {
  if (serverGone) return;
  serverGone = true;
  queue.length = 0;
  bannerEl.textContent = "⚠️ Koneksi ke server UI terputus. Mencoba menyambung kembali…";
  bannerEl.hidden = false;
  const probe = async () => {
    try {
      const r = await fetch("/_stcore/health", { cache: "no-store" });
      if (r.ok) {
        serverGone = false;
        bannerEl.hidden = true;
        enqueue({});
        return;
      }
    } catch {
      /* still gone */
    }
    window.setTimeout(probe, 2000);
  };
  window.setTimeout(probe, 1000);
}

function apply(reply: Reply) {
  const started = performance.now();
  session = reply.session;
  if (reply.session_expired) toast("Sesi sebelumnya berakhir; halaman dimuat dengan sesi baru.", "ℹ️");
  if (reply.tree) {
    (window as any).__bx.runs++;
    const page = reply.page;
    if (page) document.title = (page.icon ? page.icon + " " : "") + page.title;
    app.classList.toggle("bx-wide", !page || page.layout !== "centered");
    patchChildren(mainEl, reply.tree.main.children || []);
    const side = reply.tree.sidebar.children || [];
    patchChildren(sidebarEl, side);
    sidebarEl.hidden = side.length === 0;
    showDialog(reply.tree.dialog);
    syncTimers();
  } else if (reply.fragment && reply.node) {
    (window as any).__bx.fragmentRuns++;
    const host = findFragment(reply.fragment);
    if (host) patchChildren(bodyOf(host), reply.node.children || []);
    syncTimers();
  }
  for (const t of reply.toasts || []) toast(t.text, t.icon);
  (window as any).__bx.lastApplyMs = performance.now() - started;
}

// ---------------------------------------------------------------- patching

type Node = HTMLElement & { __sig?: string; __el?: El; __body?: HTMLElement };

function signature(el: El): string {
  const { children: _c, ...rest } = el;
  return JSON.stringify(rest);
}

function bodyOf(node: Node): HTMLElement {
  return node.__body || node;
}

function patchChildren(parent: HTMLElement, els: El[]) {
  for (let i = 0; i < els.length; i++) {
    const el = els[i];
    const existing = parent.children[i] as Node | undefined;
    if (existing && existing.dataset.k === el.k && (existing.dataset.id || "") === (el.id || "")) {
      patchNode(existing, el);
    } else {
      const node = create(el);
      if (existing) parent.insertBefore(node, existing);
      else parent.appendChild(node);
    }
  }
  while (parent.children.length > els.length) parent.lastElementChild!.remove();
}

function patchNode(node: Node, el: El) {
  const sig = signature(el);
  if (node.__sig !== sig) {
    const focused = node.contains(document.activeElement) && document.activeElement !== document.body;
    const updater = UPDATERS[el.k];
    if (updater && updater(node, el, focused)) {
      node.__sig = sig;
      node.__el = el;
    } else if (!focused || CONTAINERS.has(el.k) || !typingIn(node)) {
      const fresh = create(el, !CONTAINERS.has(el.k));
      if (CONTAINERS.has(el.k)) moveChildren(node, fresh);
      node.replaceWith(fresh);
      node = fresh;
    }
  }
  if (el.children) patchChildren(bodyOf(node), el.children);
}

// Only text being typed must survive a re-run; any other focused control
// (a select, a chip's remove button) is redrawn so its state and handlers
// follow the page.
function typingIn(node: Node): boolean {
  const a = document.activeElement as HTMLInputElement | null;
  if (!a || !node.contains(a)) return false;
  if (a.tagName === "TEXTAREA") return true;
  return a.tagName === "INPUT" && ["text", "number", "search", "password", "email", "url", ""].includes(a.type);
}

function moveChildren(from: Node, to: Node) {
  // Keep the children's DOM (and their focus) when only the container changed.
  if (from.dataset.k === "tabs" || from.dataset.k === "columns") return;
  const src = bodyOf(from);
  const dst = bodyOf(to);
  while (src.firstChild) dst.appendChild(src.firstChild);
}

function create(el: El, withChildren = true): Node {
  const maker = MAKERS[el.k] || unknownElement;
  const node = maker(el) as Node;
  node.dataset.k = el.k;
  if (el.id) node.dataset.id = el.id;
  node.__sig = signature(el);
  node.__el = el;
  if (el.children && withChildren) patchChildren(bodyOf(node), el.children);
  return node;
}

function h(tag: string, cls?: string, html?: string): HTMLElement {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (html !== undefined) e.innerHTML = html;
  return e;
}

// ---------------------------------------------------------------- elements

function unknownElement(el: El): HTMLElement {
  return h("div", "bx-alert bx-error", `Elemen tidak dikenal: ${escapeHtml(el.k)}`);
}

function withHelp(label: HTMLElement, el: El) {
  if (el.help) {
    const q = h("span", "bx-help", "?");
    q.title = el.help;
    label.appendChild(q);
  }
}

function inputId(el: El): string {
  return "bx-in-" + el.id;
}

function labelFor(el: El, text?: string): HTMLElement {
  const label = h("label", "bx-label", inline(text ?? el.label ?? "")) as HTMLLabelElement;
  label.htmlFor = inputId(el);
  if (el.lv === "hidden") label.classList.add("bx-hidden-label");
  if (el.lv === "collapsed") label.hidden = true;
  withHelp(label, el);
  return label;
}

const ICONS: Record<string, string> = { success: "✅", info: "ℹ️", warning: "⚠️", error: "⛔" };

const MAKERS: Record<string, (el: El) => HTMLElement> = {
  markdown: (el) => h("div", "bx-markdown", el.html ? el.text : markdown(el.text)),
  heading: (el) => h(`h${el.level}`, "bx-heading", inline(el.text)),
  caption: (el) => h("div", "bx-caption", markdown(el.text)),
  text: (el) => {
    const e = h("div", "bx-text");
    e.textContent = el.text;
    return e;
  },
  divider: () => h("hr", "bx-divider"),
  alert: (el) => {
    const e = h("div", `bx-alert bx-${el.level}`);
    e.innerHTML = `<span class="bx-alert-icon">${escapeHtml(el.icon || ICONS[el.level] || "")}</span><div>${markdown(el.text)}</div>`;
    return e;
  },
  exception: (el) => {
    const e = h("div", "bx-alert bx-error bx-exception");
    e.innerHTML = `<strong>Terjadi kesalahan:</strong><pre></pre>`;
    e.querySelector("pre")!.textContent = el.text;
    return e;
  },
  code: (el) => {
    const e = h("pre", "bx-code");
    const c = h("code");
    c.textContent = el.text;
    e.appendChild(c);
    const copy = h("button", "bx-copy", "📋");
    copy.title = "Salin";
    copy.onclick = () => navigator.clipboard?.writeText(el.text);
    e.appendChild(copy);
    return e;
  },
  json: (el) => {
    const e = h("details", "bx-json") as HTMLDetailsElement;
    e.open = el.expanded;
    e.innerHTML = "<summary>JSON</summary><pre></pre>";
    e.querySelector("pre")!.textContent = el.text;
    return e;
  },
  chart: (el) => chartElement(el),
  metric: (el) => {
    const e = h("div", "bx-metric");
    const neg = /^\s*-/.test(el.delta);
    e.innerHTML =
      `<div class="bx-metric-label">${inline(el.label)}</div><div class="bx-metric-value">${escapeHtml(el.value)}</div>` +
      (el.delta ? `<div class="bx-metric-delta ${neg ? "bx-down" : "bx-up"}">${neg ? "↓" : "↑"} ${escapeHtml(el.delta)}</div>` : "");
    return e;
  },
  progress: (el) => {
    const e = h("div", "bx-progress");
    e.innerHTML = `<div class="bx-progress-text">${inline(el.text || "")}</div><div class="bx-progress-bar"><div></div></div>`;
    (e.querySelector(".bx-progress-bar div") as HTMLElement).style.width = `${Math.round(el.value * 1000) / 10}%`;
    return e;
  },
  image: (el) => {
    const e = h("figure", "bx-image");
    const img = document.createElement("img");
    img.src = el.src;
    img.alt = el.caption || "";
    if (el.width > 0) img.width = el.width;
    e.appendChild(img);
    if (el.caption) e.appendChild(h("figcaption", "bx-caption", inline(el.caption)));
    return e;
  },
  table: (el) => tableElement(el, null),
  iframe: (el) => {
    const f = document.createElement("iframe");
    f.className = "bx-frame";
    f.setAttribute("sandbox", "allow-scripts allow-popups allow-forms allow-modals allow-downloads");
    f.setAttribute("allow", "clipboard-write");
    f.srcdoc = el.html;
    f.height = String(el.height);
    if (el.focusable === false) f.tabIndex = -1;
    if (el.stretch) f.style.width = "100%";
    else if (el.width > 0) f.width = String(el.width);
    return f;
  },
  link_button: (el) => {
    const a = h("a", buttonClass(el), inline(el.label)) as HTMLAnchorElement;
    const url = String(el.url);
    if (/^(https?:|mailto:|\/)/i.test(url)) a.href = url;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    if (el.help) a.title = el.help;
    if (el.disabled) a.classList.add("bx-disabled");
    return a;
  },
  download_button: (el) => {
    const a = h("a", buttonClass(el), "⬇️ " + inline(el.label)) as HTMLAnchorElement;
    a.href = el.url;
    a.download = el.file_name;
    if (el.help) a.title = el.help;
    if (el.disabled) a.classList.add("bx-disabled");
    return a;
  },
  button: (el) => {
    const b = h("button", buttonClass(el), (el.icon ? escapeHtml(el.icon) + " " : "") + inline(el.label)) as HTMLButtonElement;
    b.type = "button";
    b.disabled = !!el.disabled;
    if (el.help) b.title = el.help;
    b.onclick = () => send(el.id!, true);
    return b;
  },
  checkbox: (el) => checkboxElement(el, false),
  toggle: (el) => checkboxElement(el, true),
  radio: (el) => {
    const e = h("div", "bx-widget bx-radio");
    e.appendChild(labelFor(el));
    const group = h("div", el.horizontal ? "bx-radio-group bx-horizontal" : "bx-radio-group");
    (el.options as string[]).forEach((o, i) => {
      const l = h("label", "bx-radio-option");
      const input = document.createElement("input");
      input.type = "radio";
      input.name = el.id!;
      input.checked = o === el.value;
      input.disabled = !!el.disabled;
      input.onchange = () => send(el.id!, i);
      l.appendChild(input);
      l.appendChild(h("span", "", inline(o)));
      group.appendChild(l);
    });
    e.appendChild(group);
    return e;
  },
  selectbox: (el) => {
    const e = h("div", "bx-widget bx-selectbox");
    e.appendChild(labelFor(el));
    const s = document.createElement("select");
    s.id = inputId(el);
    s.disabled = !!el.disabled;
    if (el.value === "") {
      const ph = document.createElement("option");
      ph.textContent = el.placeholder || "Pilih salah satu";
      ph.value = "-1";
      ph.selected = true;
      s.appendChild(ph);
    }
    (el.options as string[]).forEach((o, i) => {
      const opt = document.createElement("option");
      opt.value = String(i);
      opt.textContent = o;
      opt.selected = o === el.value;
      s.appendChild(opt);
    });
    s.onchange = () => {
      const i = Number(s.value);
      if (i >= 0) send(el.id!, i);
    };
    e.appendChild(s);
    return e;
  },
  select_slider: (el) => {
    const e = h("div", "bx-widget bx-select-slider");
    e.appendChild(labelFor(el));
    const r = document.createElement("input");
    r.type = "range";
    r.id = inputId(el);
    r.min = "0";
    r.max = String(Math.max(0, el.options.length - 1));
    r.value = String(Math.max(0, el.options.indexOf(el.value)));
    r.disabled = !!el.disabled;
    const shown = h("div", "bx-slider-value");
    shown.textContent = el.value;
    r.oninput = () => (shown.textContent = el.options[Number(r.value)]);
    r.onchange = () => send(el.id!, Number(r.value));
    e.appendChild(r);
    e.appendChild(shown);
    return e;
  },
  multiselect: (el) => {
    const e = h("div", "bx-widget bx-multiselect");
    e.appendChild(labelFor(el));
    const box = h("div", "bx-chips");
    const chosen = (el.value as string[]).map((v) => el.options.indexOf(v));
    chosen.forEach((i, pos) => {
      const chip = h("span", "bx-chip", inline(el.options[i]));
      if (!el.disabled) {
        const x = h("button", "bx-chip-x", "×") as HTMLButtonElement;
        x.type = "button";
        x.title = "Hapus";
        x.onclick = () => send(el.id!, chosen.filter((_c, p) => p !== pos));
        chip.appendChild(x);
      }
      box.appendChild(chip);
    });
    const add = document.createElement("select");
    add.id = inputId(el);
    add.disabled = !!el.disabled;
    const ph = document.createElement("option");
    ph.textContent = el.placeholder || (chosen.length ? "Tambah…" : "Pilih opsi");
    ph.value = "-1";
    add.appendChild(ph);
    (el.options as string[]).forEach((o, i) => {
      if (chosen.includes(i)) return;
      const opt = document.createElement("option");
      opt.value = String(i);
      opt.textContent = o;
      add.appendChild(opt);
    });
    add.onchange = () => {
      const i = Number(add.value);
      if (i >= 0) send(el.id!, [...chosen, i]);
    };
    box.appendChild(add);
    e.appendChild(box);
    return e;
  },
  slider: (el) => sliderElement(el),
  slider_int: (el) => sliderElement(el),
  number: (el) => numberElement(el),
  number_int: (el) => numberElement(el),
  text_input: (el) => textElement(el, false),
  text_area: (el) => textElement(el, true),
  file_uploader: (el) => uploaderElement(el),
  data_editor: (el) => editorElement(el),
  dataframe: (el) => tableElement(el, el.value.rows as number[]),
  component: (el) => componentElement(el),
  // Containers: their children go into __body.
  container: (el) => h("div", el.border ? "bx-container bx-border" : "bx-container"),
  columns: (el) => {
    const e = h("div", `bx-columns bx-gap-${el.gap}`);
    return e;
  },
  column: (el) => {
    const e = h("div", "bx-column");
    e.style.flex = `${el.width} 1 0`;
    return e;
  },
  tabs: (el) => tabsElement(el),
  tab: () => h("div", "bx-tab-panel"),
  expander: (el) => {
    const d = h("details", "bx-expander") as HTMLDetailsElement & Node;
    d.open = !!el.expanded;
    d.appendChild(h("summary", "", inline(el.label)));
    const body = h("div", "bx-expander-body");
    d.appendChild(body);
    d.__body = body;
    return d;
  },
  fragment: (el) => {
    const e = h("div", "bx-fragment");
    e.dataset.frag = el.id;
    return e;
  },
};

const CONTAINERS = new Set(["container", "columns", "column", "tabs", "tab", "expander", "fragment"]);

// In-place updates where rebuilding would lose what the user is doing.
// Returning false falls back to a rebuild (skipped while focused).
const UPDATERS: Record<string, (node: Node, el: El, focused: boolean) => boolean> = {
  expander: (node, el) => {
    const old = node.__el!;
    (node.querySelector("summary") as HTMLElement).innerHTML = inline(el.label);
    if (old.expanded !== el.expanded) (node as any).open = el.expanded;
    return true;
  },
  column: (node, el) => {
    node.style.flex = `${el.width} 1 0`;
    return true;
  },
  tabs: (node, el) => {
    const labels = node.__el!.labels as string[];
    return JSON.stringify(labels) === JSON.stringify(el.labels);
  },
  tab: () => true,
  fragment: () => true,
  // A clicked button keeps the focus; its state still follows the page (Run
  // turns disabled once the job runs).
  button: (node, el) => {
    const b = node as unknown as HTMLButtonElement;
    b.className = buttonClass(el);
    b.innerHTML = (el.icon ? escapeHtml(el.icon) + " " : "") + inline(el.label);
    b.disabled = !!el.disabled;
    b.title = el.help || "";
    b.onclick = () => send(el.id!, true);
    return true;
  },
  container: (node, el) => {
    node.classList.toggle("bx-border", !!el.border);
    return true;
  },
  text_input: (node, el, focused) => textUpdate(node, el, focused),
  text_area: (node, el, focused) => textUpdate(node, el, focused),
  number: (node, el, focused) => textUpdate(node, el, focused),
  number_int: (node, el, focused) => textUpdate(node, el, focused),
};

function textUpdate(node: Node, el: El, focused: boolean): boolean {
  const old = node.__el!;
  const { value: _a, ...restOld } = old;
  const { value: _b, ...restNew } = el;
  if (JSON.stringify(restOld) !== JSON.stringify(restNew)) return false;
  const input = node.querySelector("input, textarea") as HTMLInputElement;
  // While the user types, the value in the box wins until it is sent.
  if (!focused || input.value === String(old.value)) input.value = formatValue(el);
  return true;
}

function formatValue(el: El): string {
  if (el.k.startsWith("number") || el.k.startsWith("slider")) {
    const v = Number(el.value);
    const m = /%\.(\d+)f/.exec(el.format || "");
    if (el.int) return String(Math.round(v));
    return m ? v.toFixed(Number(m[1])) : String(v);
  }
  return String(el.value ?? "");
}

function buttonClass(el: El): string {
  return "bx-button" + (el.primary ? " bx-primary" : "") + (el.full_width ? " bx-full" : "");
}

function checkboxElement(el: El, toggle: boolean): HTMLElement {
  const e = h("div", `bx-widget bx-checkbox${toggle ? " bx-toggle" : ""}`);
  const l = h("label", "bx-check-label");
  const input = document.createElement("input");
  input.type = "checkbox";
  input.checked = !!el.value;
  input.disabled = !!el.disabled;
  input.onchange = () => send(el.id!, input.checked);
  l.appendChild(input);
  const text = h("span", el.lv && el.lv !== "visible" ? "bx-hidden-label" : "", inline(el.label));
  l.appendChild(text);
  withHelp(l, el);
  e.appendChild(l);
  return e;
}

function numberElement(el: El): HTMLElement {
  const e = h("div", "bx-widget bx-number");
  e.appendChild(labelFor(el));
  const input = document.createElement("input");
  input.type = "number";
  input.id = inputId(el);
  input.step = String(el.step);
  if (el.min !== undefined) input.min = String(el.min);
  if (el.max !== undefined) input.max = String(el.max);
  input.value = formatValue(el);
  input.disabled = !!el.disabled;
  input.onchange = () => {
    let v = Number(input.value);
    if (input.value.trim() === "" || !Number.isFinite(v)) {
      input.value = formatValue(el);
      return;
    }
    if (el.int) v = Math.round(v);
    if (el.min !== undefined) v = Math.max(el.min, v);
    if (el.max !== undefined) v = Math.min(el.max, v);
    send(el.id!, v);
  };
  e.appendChild(input);
  return e;
}

function sliderElement(el: El): HTMLElement {
  const e = h("div", "bx-widget bx-select-slider");
  e.appendChild(labelFor(el));
  const r = document.createElement("input");
  r.type = "range";
  r.id = inputId(el);
  r.min = String(el.min);
  r.max = String(el.max);
  r.step = String(el.step);
  r.value = String(el.value);
  r.disabled = !!el.disabled;
  const shown = h("div", "bx-slider-value");
  const show = (v: number) => (shown.textContent = formatValue({ ...el, value: v }));
  show(Number(el.value));
  r.oninput = () => show(Number(r.value));
  r.onchange = () => send(el.id!, el.int ? Math.round(Number(r.value)) : Number(r.value));
  e.appendChild(r);
  e.appendChild(shown);
  return e;
}

function textElement(el: El, area: boolean): HTMLElement {
  const e = h("div", `bx-widget ${area ? "bx-text-area" : "bx-text-input"}`);
  e.appendChild(labelFor(el));
  const input = document.createElement(area ? "textarea" : "input") as HTMLInputElement;
  if (!area) input.type = el.password ? "password" : "text";
  input.id = inputId(el);
  if (area && el.height) input.style.height = `${el.height}px`;
  if (el.placeholder) input.placeholder = el.placeholder;
  if (el.max_chars) input.maxLength = el.max_chars;
  input.value = String(el.value ?? "");
  input.disabled = !!el.disabled;
  // Sent on blur or Enter (Ctrl+Enter in a text area), as such toolkits do.
  const commit = () => {
    const current = (input as any).__sent ?? String(el.value ?? "");
    if (input.value !== current) {
      (input as any).__sent = input.value;
      send(el.id!, input.value);
    }
  };
  input.addEventListener("change", commit);
  input.addEventListener("keydown", (ev: KeyboardEvent) => {
    if (ev.key === "Enter" && (!area || ev.ctrlKey || ev.metaKey)) commit();
  });
  e.appendChild(input);
  return e;
}

function tableElement(el: El, selected: number[] | null): HTMLElement {
  const wrap = h("div", "bx-table-wrap");
  if (el.height > 0) wrap.style.maxHeight = `${el.height}px`;
  const t = document.createElement("table");
  t.className = "bx-table" + (selected ? " bx-selectable" : "");
  const head = (el.columns as string[]).map((c) => `<th>${escapeHtml(c)}</th>`).join("");
  t.innerHTML = `<thead><tr>${selected ? "<th></th>" : ""}${head}</tr></thead><tbody></tbody>`;
  const body = t.querySelector("tbody")!;
  (el.rows as any[][]).forEach((row, r) => {
    const tr = document.createElement("tr");
    if (selected) {
      const on = selected.includes(r);
      tr.classList.toggle("bx-selected", on);
      tr.appendChild(h("td", "bx-select-cell", on ? "☑" : "☐"));
      tr.onclick = () => send(el.id!, { rows: on ? [] : [r] });
    }
    for (const cell of row) {
      const td = document.createElement("td");
      // false must read as false, not as a missing value.
      td.textContent = cell === null ? "" : typeof cell === "boolean" ? (cell ? "✔" : "✘") : String(cell);
      if (typeof cell === "number") td.className = "bx-num";
      tr.appendChild(td);
    }
    body.appendChild(tr);
  });
  wrap.appendChild(t);
  return wrap;
}

function editorElement(el: El): HTMLElement {
  const wrap = h("div", "bx-table-wrap bx-editor");
  const t = document.createElement("table");
  t.className = "bx-table";
  const cols = el.columns as any[];
  const order = el.columns_order as string[];
  const setting = (name: string) => cols.find((c) => c.name === name);
  t.innerHTML = `<thead><tr>${order
    .map((n) => `<th title="${escapeHtml(setting(n)?.help || "")}">${escapeHtml(setting(n)?.label || n)}</th>`)
    .join("")}</tr></thead><tbody></tbody>`;
  const body = t.querySelector("tbody")!;
  (el.rows as any[][]).forEach((row, r) => {
    const tr = document.createElement("tr");
    row.forEach((cell, c) => {
      const name = order[c];
      const s = setting(name) || { kind: "text" };
      const td = document.createElement("td");
      const input = document.createElement("input");
      input.disabled = !!s.disabled || !!el.disabled;
      input.dataset.row = String(r);
      input.dataset.column = name;
      if (s.kind === "checkbox") {
        input.type = "checkbox";
        input.checked = !!cell;
        input.onchange = () => send(el.id!, { row: r, column: name, value: input.checked });
      } else if (s.kind === "number") {
        input.type = "number";
        input.step = s.step ? String(s.step) : "any";
        if (s.min !== undefined) input.min = String(s.min);
        if (s.max !== undefined) input.max = String(s.max);
        input.value = cell === null ? "" : String(cell);
        input.onchange = () => {
          const v = Number(input.value);
          if (input.value.trim() === "" || !Number.isFinite(v)) return;
          send(el.id!, { row: r, column: name, value: s.step === 1 ? Math.round(v) : v });
        };
      } else {
        input.type = "text";
        input.value = cell === null ? "" : String(cell);
        input.onchange = () => send(el.id!, { row: r, column: name, value: input.value });
      }
      td.appendChild(input);
      tr.appendChild(td);
    });
    body.appendChild(tr);
  });
  wrap.appendChild(t);
  return wrap;
}

function uploaderElement(el: El): HTMLElement {
  const e = h("div", "bx-widget bx-uploader");
  e.appendChild(labelFor(el));
  const zone = h("div", "bx-dropzone");
  const input = document.createElement("input");
  input.type = "file";
  input.id = inputId(el);
  input.multiple = !!el.multiple;
  if (el.types.length) input.accept = (el.types as string[]).map((t) => "." + t).join(",");
  input.disabled = !!el.disabled;
  const note = h("div", "bx-caption", el.types.length ? `Jenis: ${escapeHtml(el.types.join(", ").toUpperCase())}` : "");
  const errors = h("div", "bx-upload-error");
  zone.appendChild(input);
  zone.appendChild(note);
  e.appendChild(zone);
  const current = (el.value as any[]).map((f) => f.file_id as string);
  const list = h("ul", "bx-files");
  for (const f of el.value as any[]) {
    const li = h("li", "", `📄 ${escapeHtml(f.name)} <span class="bx-caption">${formatSize(f.size)}</span>`);
    const x = h("button", "bx-chip-x", "×") as HTMLButtonElement;
    x.type = "button";
    x.title = "Hapus";
    x.disabled = !!el.disabled;
    x.onclick = () => send(el.id!, current.filter((id) => id !== f.file_id));
    li.appendChild(x);
    list.appendChild(li);
  }
  e.appendChild(list);
  e.appendChild(errors);
  const upload = async (files: File[]) => {
    errors.textContent = "";
    const ids: string[] = [];
    for (const file of files) {
      if (el.max_bytes && file.size > el.max_bytes) {
        errors.textContent = `Berkas '${file.name}' melebihi batas ${Math.floor(el.max_bytes / 1048576)} MB per berkas.`;
        continue;
      }
      const form = new FormData();
      form.append("session", session);
      form.append("widget", el.id!);
      form.append("file", file, file.name);
      try {
        const res = await fetch("/_bx/upload", { method: "POST", body: form });
        const reply = await res.json().catch(() => ({ error: `Upload gagal (HTTP ${res.status}).` }));
        if (!res.ok) {
          errors.textContent = reply.error || `Upload gagal (HTTP ${res.status}).`;
          continue;
        }
        ids.push(...reply.files.map((f: any) => f.file_id));
      } catch {
        errors.textContent = `Upload ${file.name} gagal: server tidak menjawab.`;
      }
    }
    if (ids.length) send(el.id!, el.multiple ? [...current, ...ids] : ids.slice(0, 1));
  };
  input.onchange = () => upload(Array.from(input.files || []));
  zone.addEventListener("dragover", (ev) => ev.preventDefault());
  zone.addEventListener("drop", (ev) => {
    ev.preventDefault();
    if (!el.disabled) upload(Array.from(ev.dataTransfer?.files || []));
  });
  return e;
}

function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function tabsElement(el: El): HTMLElement {
  const e = h("div", "bx-tabs") as Node;
  const bar = h("div", "bx-tab-bar");
  const body = h("div", "bx-tab-body");
  let active = 0;
  const select = (i: number) => {
    active = i;
    Array.from(bar.children).forEach((b, j) => b.classList.toggle("bx-active", j === i));
    Array.from(body.children).forEach((p, j) => ((p as HTMLElement).hidden = j !== i));
  };
  (el.labels as string[]).forEach((label, i) => {
    const b = h("button", "bx-tab-button", inline(label)) as HTMLButtonElement;
    b.type = "button";
    b.onclick = () => select(i);
    bar.appendChild(b);
  });
  e.appendChild(bar);
  e.appendChild(body);
  e.__body = body;
  // Panels arrive after creation; keep the chosen one shown.
  new MutationObserver(() => select(Math.min(active, body.children.length - 1))).observe(body, { childList: true });
  return e;
}

// ---------------------------------------------------------------- components

const componentFrames = new Map<Window, { id: string; el: El; frame: HTMLIFrameElement }>();

function componentElement(el: El): HTMLElement {
  const f = document.createElement("iframe");
  f.className = "bx-component";
  f.src = `/_bx/component/${encodeURIComponent(el.name)}/index.html`;
  f.style.width = "100%";
  f.height = String(el.height > 0 ? el.height : 150);
  f.addEventListener("load", () => {
    if (f.contentWindow) {
      componentFrames.set(f.contentWindow, { id: el.id!, el, frame: f });
      f.contentWindow.postMessage({ bx: "render", args: el.args }, window.location.origin);
    }
  });
  return f;
}

UPDATERS.component = (node, el) => {
  const f = node as unknown as HTMLIFrameElement;
  if (node.__el!.name !== el.name) return false;
  const entry = f.contentWindow && componentFrames.get(f.contentWindow);
  if (entry) {
    entry.el = el;
    f.contentWindow!.postMessage({ bx: "render", args: el.args }, window.location.origin);
  }
  return true;
};

window.addEventListener("message", (ev: MessageEvent) => {
  if (ev.origin !== window.location.origin || !ev.data || ev.data.bx !== true) return;
  const entry = componentFrames.get(ev.source as Window);
  if (!entry || !entry.frame.isConnected) return;
  if (ev.data.type === "value") send(entry.id, ev.data.value);
  else if (ev.data.type === "height" && !(entry.el.height > 0)) entry.frame.height = String(ev.data.height);
  else if (ev.data.type === "ready") entry.frame.contentWindow!.postMessage({ bx: "render", args: entry.el.args }, window.location.origin);
});

// ---------------------------------------------------------------- dialog, toasts, fragments

function showDialog(d: El | null) {
  if (!d) {
    dialogEl?.remove();
    dialogEl = null;
    return;
  }
  if (!dialogEl || dialogEl.dataset.id !== d.id) {
    dialogEl?.remove();
    const overlay = h("div", "bx-overlay");
    overlay.dataset.id = d.id;
    const box = h("div", `bx-dialog bx-dialog-${d.width}`) as Node;
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    const head = h("div", "bx-dialog-head", `<h2>${inline(d.title)}</h2>`);
    const close = h("button", "bx-dialog-close", "✕") as HTMLButtonElement;
    close.type = "button";
    close.title = "Tutup";
    close.onclick = () => dismiss(d.id!);
    head.appendChild(close);
    const body = h("div", "bx-dialog-body bx-fragment");
    body.dataset.frag = d.id;
    box.appendChild(head);
    box.appendChild(body);
    overlay.appendChild(box);
    overlay.addEventListener("mousedown", (ev) => {
      if (ev.target === overlay) dismiss(d.id!);
    });
    document.body.appendChild(overlay);
    dialogEl = overlay;
  }
  patchChildren(dialogEl.querySelector(".bx-dialog-body") as HTMLElement, d.children || []);
}

function dismiss(id: string) {
  dialogEl?.remove();
  dialogEl = null;
  enqueue({ event: { dismiss: id } });
}

document.addEventListener("keydown", (ev) => {
  if (ev.key === "Escape" && dialogEl) dismiss(dialogEl.dataset.id!);
});

function findFragment(id: string): Node | null {
  for (const n of Array.from(document.querySelectorAll<HTMLElement>("[data-frag]")))
    if (n.dataset.frag === id) return n as Node;
  return null;
}

const timers = new Map<string, { every: number; handle: number }>();

function syncTimers() {
  const wanted = new Map<string, number>();
  document.querySelectorAll<HTMLElement>(".bx-fragment[data-frag]").forEach((n) => {
    const every = (n as Node).__el?.run_every || 0;
    if (every > 0) wanted.set(n.dataset.frag!, every);
  });
  for (const [id, t] of timers) {
    if (wanted.get(id) !== t.every) {
      window.clearInterval(t.handle);
      timers.delete(id);
    }
  }
  for (const [id, every] of wanted) {
    if (timers.has(id)) continue;
    const handle = window.setInterval(() => enqueue({ fragment: id }), every * 1000);
    timers.set(id, { every, handle });
  }
}

function toast(text: string, icon: string) {
  const t = h("div", "bx-toast", `<span>${escapeHtml(icon || "")}</span><div>${inline(text)}</div>`);
  toastsEl.appendChild(t);
  window.setTimeout(() => t.remove(), 4500);
}

// ---------------------------------------------------------------- start

enqueue({});

// ---------------------------------------------------------------- charts

// Lines or sticks (a spectrum) drawn with uPlot once the element has a width.
function chartElement(el: El): HTMLElement {
  const e = h("div", "bx-chart");
  e.style.height = `${el.height || 240}px`;
  const draw = () => {
    if (!e.isConnected || e.clientWidth === 0) return false;
    e.innerHTML = "";
    const series = (el.series || []) as { label: string; x: number[]; y: number[] }[];
    // uPlot wants one ascending x axis shared by every series.
    const xs = Array.from(new Set(series.flatMap((s) => s.x))).sort((a, b) => a - b);
    const data: (number | null)[][] = [xs];
    for (const s of series) {
      const at = new Map<number, number>();
      s.x.forEach((x, i) => at.set(x, s.y[i]));
      data.push(xs.map((x) => (at.has(x) ? at.get(x)! : null)));
    }
    const stick = el.kind === "stick";
    const colors = ["#2563eb", "#dc2626", "#059669", "#7c3aed"];
    new uPlot(
      {
        width: e.clientWidth,
        height: (el.height || 240) - 10,
        legend: { show: series.length > 1 },
        // A margin around the data, and sticks standing on zero.
        scales: {
          x: { time: false, range: (_u, min, max) => { const pad = (max - min || Math.abs(max) || 1) * 0.05; return [min - pad, max + pad]; } },
          y: stick ? { range: (_u, _min, max) => [0, (max || 1) * 1.1] } : {},
        },
        axes: [{ label: el.x_label }, { label: el.y_label }],
        series: [
          {},
          ...series.map((s, i) => ({
            label: s.label,
            stroke: colors[i % colors.length],
            width: stick ? 2 : 1.5,
            spanGaps: !stick,
            points: { show: !stick && xs.length < 60 },
            paths: stick ? uPlot.paths.bars!({ size: [0.02, 3] }) : undefined,
          })),
        ],
      },
      data as uPlot.AlignedData,
      e,
    );
    return true;
  };
  const ro = new ResizeObserver(() => {
    if (draw()) ro.disconnect();
  });
  ro.observe(e);
  return e;
}
