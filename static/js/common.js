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

document.addEventListener("DOMContentLoaded", () => {
  document.querySelectorAll(".avatar[data-initial]").forEach((a) => {
    a.textContent = (a.getAttribute("data-initial") || "?").trim().charAt(0).toUpperCase() || "?";
  });
});
