// Listener dashboard: live figures of this node host, pushed by the server as
// server-sent events (/api/dashboard/stream) with polling of
// /api/dashboard/stats as the fallback; plus the node status and the ring of
// recent requests, polled from the node API. Keeps working (and says so) while
// an answer is missing.
"use strict";

const POLL_MS = 3000;
const CHART_SPAN_MS = 5 * 60 * 1000;
const CHART_BUCKET_MS = 10 * 1000;

let lastStatus = null, lastRequests = null;  // the newest answers, drawn again when the checks or figures change
const reasons = new Map();  // ring timestamp -> why that request failed (from the figures)

// The primary node answers its status even without a model key; the badge
// says "Online" only when the checks find the key.
function modelCheck() {
  return lastChecks ? lastChecks.checks.find((c) => c.name === "Model") : undefined;
}

function renderStatus(result) {
  lastStatus = result;
  const box = document.getElementById("node-status");
  const badge = document.getElementById("node-status-badge");
  box.replaceChildren();
  if (!result.ok) {
    badge.className = "badge warn";
    badge.replaceChildren(el("span", { class: "dot" }), "No answer");
    box.appendChild(el("p", { class: "notice" }, failureText(result)));
    return;
  }
  const data = result.data || {};
  const healthy = data.status === undefined || ["success", "ok", "online", "active", "running", "operational"].includes(String(data.status).toLowerCase());
  const model = modelCheck();
  if (!healthy) {
    badge.className = "badge err";
    badge.replaceChildren(el("span", { class: "dot" }), asText(data.status));
  } else if (!model) {
    badge.className = "badge warn";
    badge.replaceChildren(el("span", { class: "dot" }), "Checking…");
  } else if (model.ok === false) {
    badge.className = "badge err";
    badge.replaceChildren(el("span", { class: "dot" }), "No model key");
    badge.title = model.text;
  } else {
    badge.className = "badge";
    badge.replaceChildren(el("span", { class: "dot" }), "Online");
    badge.title = model.text;
  }
  const list = el("dl", { class: "kv" });
  const entries = typeof data === "object" && data !== null ? Object.entries(data) : [["status", data]];
  for (const [k, v] of entries) list.append(el("dt", {}, k), el("dd", { class: typeof v === "object" ? "mono" : "" }, asText(v)));
  if (!entries.length) list.append(el("dt", {}, "status"), el("dd", {}, "no details"));
  box.appendChild(list);
}

function cut(text, n) {
  const s = typeof text === "string" ? text : JSON.stringify(text);
  return s.length > n ? s.slice(0, n) + "…" : s;
}

// Browser-node records carry the prompt and the (cut) result instead of a status.
function detailText(r) {
  return cut(r.prompt || r.result || "", 120);
}

// Why a ring record's request failed, or "" when it did not: the reason the
// figures counted it with (a node's "Error..." text in a record that says
// "success" included), else the record's own error text.
function failureOf(r) {
  const known = reasons.get(asText(r.timestamp));
  if (known) return known;
  if (r.status === "error") return asText(r.error || r.message || "no reason recorded");
  return "";
}

function renderRequests(result) {
  lastRequests = result;
  const box = document.getElementById("recent-requests");
  const count = document.getElementById("request-count");
  box.replaceChildren();
  if (!result.ok) {
    count.textContent = "";
    box.appendChild(el("p", { class: "notice" }, failureText(result)));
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
    const failure = failureOf(r);
    // A node's failure text is an error, whatever the record's status says.
    const status = failure ? "error" : r.status === undefined ? "success" : asText(r.status);
    const pill = el("span", { class: "pill " + (status === "success" ? "success" : status === "error" ? "error" : "") }, status);
    if (failure && r.status === "success") pill.title = "recorded as \"success\" around the node's error text";
    body.appendChild(el("tr", { class: failure ? "failed" : "" },
      el("td", { class: "mono", "data-label": "Time" }, asText(r.timestamp)),
      el("td", { class: "mono", "data-label": "Node" }, asText(r.node_id)),
      el("td", { "data-label": "Status" }, pill),
      el("td", { "data-label": "Type" }, asText(r.request_type)),
      failure ? el("td", { class: "reason", "data-label": "Reason" }, cut(failure, 300))
              : el("td", { class: "muted", "data-label": "Details" }, detailText(r))));
  }
  box.appendChild(el("div", { class: "table-wrap" }, el("table", { class: "stacks" },
    el("thead", {}, el("tr", {}, el("th", {}, "Time"), el("th", {}, "Node"), el("th", {}, "Status"), el("th", {}, "Type"), el("th", {}, "Details"))),
    body)));
}

async function poll() {
  const [status, recent] = await Promise.all([fetchJson("/api/node/status"), fetchJson("/api/node/recent-requests")]);
  renderStatus(status);
  renderRequests(recent);
  const stamp = "Updated " + new Date().toLocaleTimeString();
  setStatus("node-status-updated", stamp);
  setStatus("recent-updated", stamp);
  setTimeout(poll, POLL_MS);
}

// ---- live figures ---------------------------------------------------------

function setText(id, text) {
  const node = document.getElementById(id);
  if (node) node.textContent = text;
}

function msText(ms) {
  if (ms === null || ms === undefined) return "–";
  if (ms >= 10000) return (ms / 1000).toFixed(1) + " s";
  if (ms >= 1000) return (ms / 1000).toFixed(2) + " s";
  return (ms < 10 ? ms.toFixed(1) : Math.round(ms)) + " ms";
}

function uptimeText(seconds) {
  const d = Math.floor(seconds / 86400), h = Math.floor(seconds / 3600) % 24;
  const m = Math.floor(seconds / 60) % 60, s = seconds % 60;
  if (d) return d + "d " + h + "h";
  if (h) return h + "h " + m + "m";
  if (m) return m + "m " + s + "s";
  return s + "s";
}

// The median and p95 over all nodes, from the chart's recent requests.
function overallTimes(recent) {
  const times = recent.map((e) => e.ms).filter((v) => typeof v === "number").sort((a, b) => a - b);
  const rank = (p) => times.length ? times[Math.max(0, Math.ceil(p / 100 * times.length) - 1)] : null;
  return { median: rank(50), p95: rank(95) };
}

function renderFigures(stats, source) {
  const figures = document.getElementById("live-figures");
  figures.dataset.source = source;
  figures.dataset.requests = String(stats.requests);
  setText("fig-requests", String(stats.requests));
  setText("fig-success", stats.success_rate === null ? "no requests yet" : stats.success_rate + "% succeeded");
  setText("fig-running", String(stats.running));
  const bg = stats.background || {};
  setText("fig-queued", (bg.running || 0) + " running, " + (bg.queued || 0) + " queued in the background (" +
    (bg.workers || 0) + " workers)");
  const times = overallTimes(stats.recent || []);
  setText("fig-median", msText(times.median));
  setText("fig-p95", "p95 " + msText(times.p95) + " (recent requests)");
  setText("fig-uptime", uptimeText(stats.uptime_seconds));
  setText("fig-live", source === "stream" ? "live" : "updated every " + POLL_MS / 1000 + " s");

  const box = document.getElementById("node-figures");
  box.replaceChildren();
  if (!stats.nodes.length) {
    box.appendChild(el("p", { class: "muted" }, "No node requests yet."));
  } else {
    const body = el("tbody", {});
    for (const n of stats.nodes) {
      body.appendChild(el("tr", { "data-node": n.node_id, class: n.last_error ? "has-error" : "" },
        el("td", { title: n.node_id }, n.name),
        el("td", { class: "mono num" }, String(n.requests)),
        el("td", { class: "num" }, n.success_rate === null ? "–" : n.success_rate + "%"),
        el("td", { class: "mono num" }, msText(n.median_ms)),
        el("td", { class: "mono num" }, msText(n.p95_ms))));
      // The newest failure's reason on a line of its own, under its node.
      if (n.last_error) {
        body.appendChild(el("tr", { class: "error-line", "data-error-of": n.node_id },
          el("td", { colspan: "5", class: "reason", title: n.last_error }, "Last error: " + cut(n.last_error, 200))));
      }
    }
    box.appendChild(el("div", { class: "table-wrap" }, el("table", {},
      el("thead", {}, el("tr", {}, el("th", {}, "Node"), el("th", { class: "num" }, "Requests"),
        el("th", { class: "num" }, "Success"), el("th", { class: "num" }, "Median"), el("th", { class: "num" }, "p95"))),
      body)));
  }
  drawChart(stats.recent || [], stats.now_ms);
  // The reasons of the newest failures, for the rows of the recent requests.
  let changed = false;
  for (const e of stats.recent || []) {
    if (e.reason && e.timestamp && reasons.get(e.timestamp) !== e.reason) {
      reasons.set(e.timestamp, e.reason);
      changed = true;
    }
  }
  while (reasons.size > 200) reasons.delete(reasons.keys().next().value);
  if (changed && lastRequests) renderRequests(lastRequests);
}

// Bars of requests per 10 seconds over the last 5 minutes, errors stacked on
// top of successes, drawn on the page's canvas (no outside library).
function drawChart(recent, nowMs) {
  const canvas = document.getElementById("request-chart");
  if (!canvas || !canvas.getContext) return;
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width, height = canvas.clientHeight || canvas.height;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  const buckets = CHART_SPAN_MS / CHART_BUCKET_MS;
  const ok = new Array(buckets).fill(0), bad = new Array(buckets).fill(0);
  const end = nowMs || Date.now();
  for (const e of recent) {
    const age = end - e.at_ms;
    if (age < 0 || age >= CHART_SPAN_MS) continue;
    const i = buckets - 1 - Math.floor(age / CHART_BUCKET_MS);
    (e.ok ? ok : bad)[i] += 1;
  }
  const top = Math.max(1, ...ok.map((v, i) => v + bad[i]));
  const styles = getComputedStyle(document.documentElement);
  const color = (name, fallback) => (styles.getPropertyValue(name) || fallback).trim();
  const axis = 18, barWidth = (width - 4) / buckets;
  g.strokeStyle = color("--line", "#2a3356");
  g.beginPath(); g.moveTo(0, height - axis + 0.5); g.lineTo(width, height - axis + 0.5); g.stroke();
  g.fillStyle = color("--muted", "#98a0c0");
  g.font = "11px sans-serif";
  g.fillText("-5 min", 2, height - 4);
  g.fillText("now", width - 24, height - 4);
  g.fillText(String(top), 2, 11);
  const usable = height - axis - 14;
  for (let i = 0; i < buckets; i++) {
    const x = 2 + i * barWidth, okH = usable * ok[i] / top, badH = usable * bad[i] / top;
    g.fillStyle = color("--ok", "#34d399");
    g.fillRect(x, height - axis - okH, Math.max(1, barWidth - 2), okH);
    g.fillStyle = color("--err", "#f87171");
    g.fillRect(x, height - axis - okH - badH, Math.max(1, barWidth - 2), badH);
  }
}

let pollingFigures = false;

async function pollFigures() {
  const result = await fetchJson("/api/dashboard/stats");
  if (result.ok && result.data) renderFigures(result.data, "polling");
  else setText("fig-live", failureText(result));
  setTimeout(pollFigures, POLL_MS);
}

function startPollingFigures() {
  if (pollingFigures) return;
  pollingFigures = true;
  pollFigures();
}

// Server-sent events when the browser has them; polling when it has not, or
// when the stream cannot be opened (refused, or broken before its first event).
function followFigures() {
  if (!window.EventSource) { startPollingFigures(); return; }
  const source = new EventSource("/api/dashboard/stream");
  let received = false;
  source.addEventListener("stats", (event) => {
    received = true;
    try { renderFigures(JSON.parse(event.data), "stream"); } catch (_) { /* keep the last figures */ }
  });
  source.onerror = () => {
    if (!received || source.readyState === EventSource.CLOSED) {
      source.close();
      startPollingFigures();
    } else {
      setText("fig-live", "reconnecting…");
    }
  };
}

document.addEventListener("checks", () => { if (lastStatus) renderStatus(lastStatus); });

document.addEventListener("DOMContentLoaded", () => {
  followFigures();
  poll();
});
