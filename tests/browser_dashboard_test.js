// The listener dashboard in real Chromium: signs in, opens /listener, sends a
// node request through the node API from outside the browser, and checks that
// the open page shows it within a second (pushed as a server-sent event), with
// the per-node figures and the time chart; then that a page whose event stream
// is refused falls back to polling; that a node's failure is counted and shown
// with its reason, the table fits a phone's screen, the clock ticks, the
// badges follow the checks, and a missing page links home. Exit status 0 on success.
// Usage: node browser_dashboard_test.js --node-host BIN --platform-sim BIN --source DIR
"use strict";
const { startNodeHost, launchChromium, run } = require("./browser_support");

async function main() {
  const base = await startNodeHost("dash-user", "open-sesame",
    (simUrl) => ({ OPENAI_BASE_URL: simUrl + "/openai/v1", OPENAI_API_KEY: "sim-openai-key" }));

  const browser = await launchChromium();
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    await page.goto(base + "/login");
    await page.fill("#username", "dash-user");
    await page.fill("#access_code", "open-sesame");
    await Promise.all([page.waitForURL(base + "/listener"), page.click("#sign-in")]);

    // The live figures arrive over the event stream.
    await page.waitForSelector('#live-figures[data-source="stream"]');
    const before = await page.getAttribute("#live-figures", "data-requests");
    if (before !== "0") throw new Error("a fresh node host shows " + before + " requests");

    const res = await fetch(base + "/api/node/use_node", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ node_referenced_id: "dashboard-test-node", prompt: "hello dashboard" }),
    });
    if (res.status !== 200) throw new Error("use_node answered " + res.status + ": " + await res.text());
    const answered = Date.now();
    await page.waitForFunction(() => document.querySelector("#live-figures").dataset.requests === "1",
      null, { timeout: 1000 });
    console.log("the request appeared on the open page " + (Date.now() - answered) + " ms after its answer");

    const row = await page.textContent('#node-figures tr[data-node="dashboard-test-node"]');
    if (!row.includes("Primary node")) throw new Error("per-node row: " + row);
    const median = await page.textContent("#fig-median");
    if (!/\d/.test(median)) throw new Error("median time shows " + median);
    const uptime = await page.textContent("#fig-uptime");
    if (!/\d+[smhd]/.test(uptime)) throw new Error("uptime shows " + uptime);
    const painted = await page.evaluate(() => {
      const c = document.getElementById("request-chart");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let bar = 0;
      for (let i = 0; i < d.length; i += 4) {
        const green = d[i + 1] > 150 && d[i] < 120, red = d[i] > 200 && d[i + 1] < 130;
        if ((green || red) && d[i + 3] > 0) bar++;  // the success or error colour of a bar
      }
      return bar;
    });
    if (painted === 0) throw new Error("the chart shows no bar for the request");

    // The per-node table is whole (its p95 column inside its card), at a
    // desktop's width and at a phone's, where nothing is wider than the screen.
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 844 });
      const fit = await page.evaluate(() => {
        const card = document.querySelector("#node-figures").closest(".card").getBoundingClientRect();
        const p95 = [...document.querySelectorAll("#node-figures tr > :nth-child(5)")].map((c) => c.getBoundingClientRect().right);
        const doc = document.documentElement;
        return { scroll: doc.scrollWidth, width: doc.clientWidth, card: card.right, p95: Math.max(...p95) };
      });
      if (fit.scroll > fit.width) throw new Error(width + " px: the page is " + fit.scroll + " px wide");
      if (!(fit.p95 <= fit.card)) throw new Error(width + " px: the p95 column ends at " + fit.p95 + ", its card at " + fit.card);
    }
    await page.setViewportSize({ width: 1280, height: 844 });

    // A node's failure text counts as an error (its record says "success"),
    // and its row in the recent requests says why.
    const mcp = await fetch(base + "/api/node/use_node", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ node_referenced_id: "daede182-3abc-44fa-88e0-7238ab283945", prompt: "list the files" }),
    });
    const mcpRecord = await mcp.json();
    if (!String(mcpRecord.result).startsWith("Error")) throw new Error("the MCP node answered " + JSON.stringify(mcpRecord));
    await page.waitForFunction(() => document.querySelector("#live-figures").dataset.requests === "2", null, { timeout: 2000 });
    const reason = await page.textContent("#recent-requests tr.failed td.reason >> text=MCP server configuration", { timeout: 10000 });
    if (!reason.includes("Error: MCP server configuration not loaded")) throw new Error("the error row reads " + reason);
    const rate = await page.textContent("#fig-success");
    if (rate !== "0% succeeded") throw new Error("the figures read " + rate);

    // The header clock ticks, in the server's form of the time.
    const first = await page.textContent("#current-time");
    await page.waitForFunction((t) => document.querySelector("#current-time").textContent !== t, first, { timeout: 2500 });
    const ticked = await page.textContent("#current-time");
    if (!/^\d{2}:\d{2}:\d{2} (AM|PM) \u2022 [A-Z][a-z]+day, [A-Z][a-z]+ \d{2}, \d{4}$/.test(ticked))
      throw new Error("the clock reads " + ticked);

    // The badges come from the checks: no model key in this node host's settings.
    await page.waitForFunction(() => /System Degraded/.test(document.querySelector("#system-badge").textContent));
    await page.waitForFunction(() => /No model key/.test(document.querySelector("#node-status-badge").textContent));

    // A browser asking for a missing page gets a page with a way home.
    const missing = await page.goto(base + "/no/such/page");
    if (missing.status() !== 404 || !(await page.isVisible("#home"))) throw new Error("the missing page answered " + missing.status());
    await Promise.all([page.waitForURL(base + "/listener"), page.click("#home")]);

    // A page whose stream is refused polls instead, and still shows the figures.
    const fallback = await context.newPage();
    await fallback.route("**/api/dashboard/stream", (route) =>
      route.fulfill({ status: 503, contentType: "application/json", body: '{"status":"error","message":"busy"}' }));
    await fallback.goto(base + "/listener");
    await fallback.waitForSelector('#live-figures[data-source="polling"]');
    const polled = await fallback.getAttribute("#live-figures", "data-requests");
    if (polled !== "2") throw new Error("the polling page shows " + polled + " requests");

    // The figures are for signed-in users only.
    const anonymous = await fetch(base + "/api/dashboard/stats");
    if (anonymous.status !== 401) throw new Error("anonymous stats answered " + anonymous.status);
    console.log("the dashboard shows live figures, a chart, and polls when the stream is refused");
  } finally {
    await browser.close();
  }
}

run(main);
