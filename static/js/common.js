// Shared helpers of the node host's pages.
"use strict";

// Fetches JSON; never throws. Resolves to {ok, status, data, error}.
async function fetchJson(url, options) {
  const opts = Object.assign({ headers: {}, credentials: "same-origin" }, options || {});
  if (opts.body !== undefined && typeof opts.body !== "string") {
    opts.body = JSON.stringify(opts.body);
    opts.headers["Content-Type"] = "application/json";
  }
  try {
    const res = await fetch(url, opts);
    let data = null;
    try { data = await res.json(); } catch (_) { data = null; }
    if (res.redirected && res.url.endsWith("/login")) {
      return { ok: false, status: 401, data: null, error: "Your sign-in has ended. Please sign in again." };
    }
    const message = data && typeof data === "object" && data.message ? data.message : res.statusText;
    return { ok: res.ok, status: res.status, data, error: res.ok ? "" : message };
  } catch (e) {
    return { ok: false, status: 0, data: null, error: "The node host cannot be reached." };
  }
}

// Builds an element: el("td", {class: "x"}, "text" or children...). Text is never parsed as HTML.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined) continue;
    node.appendChild(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
  }
  return node;
}

function setStatus(id, text, kind) {
  const node = document.getElementById(id);
  if (!node) return;
  node.textContent = text;
  node.className = "status-line" + (kind ? " " + kind : "");
}

function asText(value) {
  if (value === null || value === undefined) return "–";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

// The text shown in place of an answer that did not come.
function failureText(result) {
  return result.error || "Request failed (" + result.status + ")";
}

// ---- the header clock ---------------------------------------------------

const DAY_NAMES = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTH_NAMES = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
  "October", "November", "December"];

// The server's text for a time: the hour in 24-hour form followed by AM or PM,
// e.g. "14:05:09 PM • Tuesday, January 07, 2025". `localMs` is the time
// already shifted to the server's offset, read with the UTC getters.
function clockText(localMs) {
  const d = new Date(localMs);
  const two = (n) => String(n).padStart(2, "0");
  const h = d.getUTCHours();
  return two(h) + ":" + two(d.getUTCMinutes()) + ":" + two(d.getUTCSeconds()) + " " + (h < 12 ? "AM" : "PM") +
    " \u2022 " + DAY_NAMES[d.getUTCDay()] + ", " + MONTH_NAMES[d.getUTCMonth()] + " " + two(d.getUTCDate()) + ", " +
    d.getUTCFullYear();
}

// Ticks the page's time on from the server's, each second as it turns.
function startClock() {
  const node = document.getElementById("current-time");
  if (!node) return;
  const serverMs = Number(node.dataset.nowMs), offsetS = Number(node.dataset.offsetS);
  if (!Number.isFinite(serverMs) || !Number.isFinite(offsetS)) return;
  const started = performance.now();
  const nowLocal = () => serverMs + offsetS * 1000 + (performance.now() - started);
  const tick = () => {
    const now = nowLocal();
    node.textContent = clockText(now);
    setTimeout(tick, 1000 - (now % 1000) + 5);
  };
  tick();
}

// ---- the system badge -----------------------------------------------------

const CHECKS_MS = 30000;
let lastChecks = null;  // the newest answer of /api/dashboard/checks

// Shows the system checks (model key, state store) in the page's badge and,
// where the page has one, its list of checks; pages may listen for "checks".
async function followChecks() {
  const badge = document.getElementById("system-badge");
  if (!badge) return;
  const result = await fetchJson("/api/dashboard/checks");
  if (result.ok && result.data && Array.isArray(result.data.checks)) {
    lastChecks = result.data;
    const healthy = result.data.status === "Operational";
    badge.className = healthy ? "badge" : "badge err";
    badge.replaceChildren(el("span", { class: "dot" }), "System " + asText(result.data.status));
    badge.title = result.data.checks.map((c) => c.name + ": " + c.text).join("\n");
    const list = document.getElementById("system-checks");
    if (list) {
      list.replaceChildren(...result.data.checks.map((c) =>
        el("li", { class: c.ok === true ? "good" : c.ok === false ? "bad" : "", "data-check": c.name },
          (c.ok === true ? "✓ " : c.ok === false ? "✗ " : "– ") + c.name + ": " + c.text)));
    }
    document.dispatchEvent(new CustomEvent("checks", { detail: result.data }));
  } else {
    badge.className = "badge warn";
    badge.replaceChildren(el("span", { class: "dot" }), "System: " + failureText(result));
  }
  setTimeout(followChecks, CHECKS_MS);
}

document.addEventListener("DOMContentLoaded", () => {
  startClock();
  followChecks();
  document.querySelectorAll(".avatar[data-initial]").forEach((a) => {
    a.textContent = (a.getAttribute("data-initial") || "?").trim().charAt(0).toUpperCase() || "?";
  });
});
