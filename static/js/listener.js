// Listener dashboard: polls the node API for the node status and the ring of
// recent requests. Keeps working (and says so) while the API is unavailable.
"use strict";

const POLL_MS = 3000;

function renderStatus(result) {
  const box = document.getElementById("node-status");
  const badge = document.getElementById("node-status-badge");
  box.replaceChildren();
  if (!result.ok) {
    badge.className = "badge warn";
    badge.replaceChildren(el("span", { class: "dot" }), result.status === 501 ? "Unavailable" : "No answer");
    box.appendChild(el("p", { class: "notice" }, unavailableText(result, "The node API")));
    return;
  }
  const data = result.data || {};
  const healthy = data.status === undefined || ["success", "ok", "online", "active", "running"].includes(String(data.status).toLowerCase());
  badge.className = healthy ? "badge" : "badge err";
  badge.replaceChildren(el("span", { class: "dot" }), healthy ? "Online" : asText(data.status));
  const list = el("dl", { class: "kv" });
  const entries = typeof data === "object" && data !== null ? Object.entries(data) : [["status", data]];
  for (const [k, v] of entries) list.append(el("dt", {}, k), el("dd", { class: typeof v === "object" ? "mono" : "" }, asText(v)));
  if (!entries.length) list.append(el("dt", {}, "status"), el("dd", {}, "no details"));
  box.appendChild(list);
}

// Browser-node records carry the prompt and the (cut) result instead of a status.
function detailText(r) {
  const text = r.prompt || r.result || "";
  const s = typeof text === "string" ? text : JSON.stringify(text);
  return s.length > 120 ? s.slice(0, 120) + "…" : s;
}

function renderRequests(result) {
  const box = document.getElementById("recent-requests");
  const count = document.getElementById("request-count");
  box.replaceChildren();
  if (!result.ok) {
    count.textContent = "";
    box.appendChild(el("p", { class: "notice" }, unavailableText(result, "The ring of recent requests")));
    return;
  }
  const rows = (result.data && Array.isArray(result.data.requests)) ? result.data.requests.slice().reverse() : [];
  count.textContent = rows.length ? rows.length + " shown" : "";
  if (!rows.length) {
    box.appendChild(el("p", { class: "muted" }, "No node requests yet. They appear here as they arrive."));
    return;
  }
  const body = el("tbody", {});
  for (const r of rows) {
    const status = asText(r.status);
    body.appendChild(el("tr", {},
      el("td", { class: "mono" }, asText(r.timestamp)),
      el("td", { class: "mono" }, asText(r.node_id)),
      el("td", {}, el("span", { class: "pill " + (status === "success" ? "success" : status === "error" ? "error" : "") }, status)),
      el("td", {}, asText(r.request_type)),
      el("td", { class: "muted" }, detailText(r))));
  }
  box.appendChild(el("table", {},
    el("thead", {}, el("tr", {}, el("th", {}, "Time"), el("th", {}, "Node"), el("th", {}, "Status"), el("th", {}, "Type"), el("th", {}, "Details"))),
    body));
}

async function poll() {
  const [status, recent] = await Promise.all([fetchJson("/api/node/status"), fetchJson("/api/node/recent-requests")]);
  renderStatus(status);
  renderRequests(recent);
  const stamp = "Updated " + new Date().toLocaleTimeString();
  setStatus("node-status-updated", stamp);
  setStatus("recent-updated", stamp);
  // Poll more slowly while the API is not there, to keep the log quiet.
  const delay = status.status === 501 && recent.status === 501 ? POLL_MS * 5 : POLL_MS;
  setTimeout(poll, delay);
}

document.addEventListener("DOMContentLoaded", poll);
